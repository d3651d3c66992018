// The cached host map: see foreign_maps.h. Callers hold the memory table's
// lock, which serialises every use of the cache.
#include "platform/foreign_maps.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace platform_memory {
namespace {

// Answers what lies at an address by parsing /proc/self/maps into an array and searching it.
// foreign_lookup tries the cached array through first_above and, when that is invalid or misses,
// has read_map refill it line by line through add_line and parse. The result is either the
// mapping, with its protection and type, or the free gap around the address.
struct Line {
  uintptr_t start, end;
  uint64_t dev, inode;
  DWORD protect;
  bool file;
  bool exec;
};

Line* lines = nullptr;
size_t line_count = 0, line_capacity = 0;
bool valid = false;
uint64_t reads = 0;

// Doubles the array on fresh anonymous pages, starting at 1024 entries. The old pages are released
// only after the copy, and on failure the old array stays as it was.
bool grow() {
  size_t capacity = line_capacity == 0 ? 1024 : line_capacity * 2;
  void* p = mmap(nullptr, capacity * sizeof(Line), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  if (lines != nullptr) {
    std::memcpy(p, lines, line_count * sizeof(Line));
    munmap(lines, line_capacity * sizeof(Line));
  }
  lines = static_cast<Line*>(p);
  line_capacity = capacity;
  return true;
}

// Stops at the first character that is not a lower-case hex digit and leaves p on it, so parse can
// check the separator; no digits give 0.
uint64_t hex(const char*& p, const char* end) {
  uint64_t v = 0;
  for (; p < end; ++p) {
    char c = *p;
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) break;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  return v;
}

uint64_t dec(const char*& p, const char* end) {
  uint64_t v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) v = v * 10 + static_cast<uint64_t>(*p - '0');
  return v;
}

void skip_spaces(const char*& p, const char* end) {
  while (p < end && *p == ' ') ++p;
}

DWORD protect_from_perms(const char* perms) {
  bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x';
  if (x) return w ? PAGE_EXECUTE_READWRITE : r ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
  // Windows has no write-only protection, so "-w-p" becomes PAGE_READWRITE.
  if (w) return PAGE_READWRITE;
  return r ? PAGE_READONLY : PAGE_NOACCESS;
}

// "start-end perms offset major:minor inode   path"
bool parse(const char* p, const char* end, Line* out) {
  out->start = hex(p, end);
  if (p >= end || *p++ != '-') return false;
  out->end = hex(p, end);
  skip_spaces(p, end);
  if (end - p < 4) return false;
  out->protect = protect_from_perms(p);
  out->exec = p[2] == 'x';
  p += 4;
  skip_spaces(p, end);
  hex(p, end);  // offset
  skip_spaces(p, end);
  uint64_t major = hex(p, end);
  if (p < end && *p == ':') ++p;
  uint64_t minor = hex(p, end);
  out->dev = major << 32 | minor;
  skip_spaces(p, end);
  out->inode = dec(p, end);
  skip_spaces(p, end);
  // Names such as [heap] do not start with a slash, so they do not count as files.
  out->file = out->inode != 0 && p < end && *p == '/';
  return out->end > out->start;
}

bool add_line(const char* begin, const char* end) {
  Line l;
  // A line that does not parse is dropped without failing the read; false means only that the
  // array could not grow.
  if (!parse(begin, end, &l)) return true;
  if (line_count == line_capacity && !grow()) return false;
  lines[line_count++] = l;
  return true;
}

bool read_map() {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ++reads;
  line_count = 0;
  char buf[8192];
  size_t have = 0;
  bool skipping = false;  // the rest of a line longer than buf (its path)
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buf + have, sizeof buf - have);
    if (n < 0) {
      ok = false;
      break;
    }
    have += static_cast<size_t>(n);
    size_t used = 0;
    while (ok && used < have) {
      char* nl = static_cast<char*>(std::memchr(buf + used, '\n', have - used));
      if (nl == nullptr) break;
      if (!skipping) ok = add_line(buf + used, nl);
      skipping = false;
      used = static_cast<size_t>(nl + 1 - buf);
    }
    if (!ok) break;
    if (n == 0) {
      if (used < have && !skipping) ok = add_line(buf + used, buf + have);
      break;
    }
    if (used == 0 && have == sizeof buf) {
      // One line fills the buffer: its fields are all in front, keep those.
      if (!skipping) ok = add_line(buf, buf + have);
      skipping = true;
      // Emptying the buffer gives the next read room; with none it would return 0 and look like
      // the end of the file.
      have = 0;
      continue;
    }
    std::memmove(buf, buf + used, have - used);
    have -= used;
  }
  close(fd);
  // After a failure the array may be partial, so it is marked unusable and the next lookup reads
  // again.
  valid = ok;
  return ok;
}

DWORD type_of(const Line& l) {
  if (!l.file) return MEM_PRIVATE;
  // Inode numbers are unique only within a device, so both are compared. A library's data mapping
  // becomes an image too when its text is mapped executable.
  for (size_t i = 0; i < line_count; ++i)
    if (lines[i].exec && lines[i].file && lines[i].dev == l.dev && lines[i].inode == l.inode) return MEM_IMAGE;
  return MEM_MAPPED;
}

// The first line ending above address.
const Line* first_above(uintptr_t address) {
  // Needs the array in address order, as the kernel lists it. With [10,20) and [30,40), address 20
  // finds the second, since ends are exclusive, and 40 finds none.
  const Line* it = std::upper_bound(lines, lines + line_count, address,
                                    [](uintptr_t a, const Line& l) { return a < l.end; });
  return it;
}

}  // namespace

bool foreign_lookup(uintptr_t address, uintptr_t user_end, ForeignHit* out) {
  const Line* l = valid ? first_above(address) : nullptr;
  if (!valid || l == lines + line_count || l->start > address) {
    if (!read_map()) return false;
    l = first_above(address);
  }
  *out = ForeignHit{};
  if (l != lines + line_count && l->start <= address) {
    out->mapped = true;
    out->lo = l->start;
    out->hi = l->end;
    out->protect = l->protect;
    out->type = type_of(*l);
    return true;
  }
  // With mappings [10,20) and [30,40), address 25 gives the gap 20 to 30. Below the first mapping
  // lo is 0; above the last hi is user_end.
  out->lo = l == lines ? 0 : (l - 1)->end;
  out->hi = l == lines + line_count ? user_end : std::min<uintptr_t>(l->start, user_end);
  return true;
}

// Needed after our own changes, since a cached mapping that still covers the address would
// otherwise be returned without a read.
void foreign_invalidate() { valid = false; }

uint64_t foreign_reads() { return reads; }

}  // namespace platform_memory
