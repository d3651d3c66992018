// The checking stage of an image restore (image_check.h).
//
// Invariants:
// - Nothing but *out is written; the file is only read.
// - An image passes only when: it starts with the magic (or a prefix digit
//   N and the magic at N x 8192); its version and flags are ours; its area
//   table and kernel data are whole; its checksum (when non-zero) agrees;
//   its two heap descriptors are ordered (start <= end of use <= desired
//   end <= reservation end, chunk-aligned starts) with the zylmalloc heap
//   above the Lisp heap; at most 4096 areas, each chunk-aligned in address,
//   size and absolute file position, in ascending order without overlap,
//   inside the saved heap's used range; and every byte the areas and the
//   zylmalloc data claim lies inside the file ("image file has been
//   truncated" otherwise, never a fault on a mapped page past the end); the
//   kernel data's anchors (nil, t, new space, the thread lists, the old
//   areas' chain) lie where the saved heaps do ("Error restoring C data").
#include "kernel/image/image_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

#include "gs_area.h"
#include "kernel/image/image_store.h"
#include "kernel/os/kernel_messages.h"
#include "platform/win32_memory.h"
#include "platform/win32_threads.h"

namespace {

using namespace image;

bool read_at(int fd, uint64_t at, void* into, uint64_t n) {
  auto* p = static_cast<uint8_t*>(into);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, off_t(at));
    if (r <= 0) return false;
    p += r;
    at += uint64_t(r);
    n -= uint64_t(r);
  }
  return true;
}

int refuse(const char* message) {
  zylfprintf(stderr, "%s", message);
  return 0;
}

constexpr const char* kCorrupted = "The image file's header is corrupted\n";
constexpr const char* kTruncated = "image file has been truncated\n";

bool ordered(const heap_descriptor& d) {
  return d.start % kChunk == 0 && d.start <= d.brk && d.brk <= d.desired_end &&
         d.desired_end <= d.reserved_end && d.reserved_end - d.start < (uint64_t{1} << 46) &&
         d.reserved_end < (uint64_t{1} << 47);
}

// [offset, offset + n) of the file, from the header, lies inside the file.
bool in_file(const checked_image& c, uint64_t offset, uint64_t n) {
  uint64_t at = c.prefix + offset;
  return at >= offset && at <= c.file_size && n <= c.file_size - at;
}

// The same for heap bytes, which lie in the page-file store when there is
// one (their offsets count from the prefix there too, and may wrap).
bool in_heap_bytes(const checked_image& c, uint64_t offset, uint64_t n) {
  if (!c.store) return in_file(c, offset, n);
  uint64_t at = c.prefix + offset;
  return at <= c.store_size && n <= c.store_size - at;
}

// Opens the store the map-name block names: 1, or 0 after the message.
int open_store(int fd, checked_image* c) {
  const map_name_block& b = c->name;
  if (b.length == 0 || b.length > kMaxMapName || !in_file(*c, b.offset, b.length))
    return refuse("The image file's header is corrupted\n");
  char name[kMaxMapName + 1];
  if (!read_at(fd, c->prefix + b.offset, name, b.length)) return refuse("Can't get to map name\n");
  name[b.length] = 0;
  c->store = OpenFileMappingA(FILE_MAP_READ, TRUE, name);
  if (!c->store) return refuse("Could not open mapping\n");
  c->store_size = platform_mapping_size(c->store);
  return 1;
}

int checks(int fd, const char* path, checked_image* c);

uint64_t kernel_word(const checked_image& c, uint32_t at) {
  uint64_t w;
  std::memcpy(&w, c.kernel_data + at, 8);
  return w;
}

// The heap word the image holds for address a (saved), read from the file
// or the store: false when no area holds it.
bool saved_heap_word(int fd, const checked_image& c, uint64_t a, uint64_t* out) {
  for (uint32_t i = 0; i < c.table.count; ++i) {
    const area_entry& e = c.table.entries[i];
    if (e.size == 0 || a < e.address || a - e.address > e.size - 8) continue;
    uint64_t at = c.prefix + e.offset + (a - e.address);
    return c.store ? read_imagestore(c.store, at, out, 8) : read_at(fd, at, out, 8);
  }
  return false;
}

// The kernel data's anchors, in the staging copy, against the saved heaps:
// nil, t and the address of cell nil - 0x19 in the Lisp heap's used part;
// new space inside its reservation; the thread lists in the zylmalloc
// heap's used part; the old areas' chain rising through the saved areas to
// the last old area. The restore places and walks by these.
bool kernel_data_sound(int fd, const checked_image& c) {
  const heap_descriptor& lisp = c.h.lisp;
  const heap_descriptor& zm = c.h.zylmalloc;
  auto used = [&](uint64_t v) { return v >= lisp.start && v < lisp.brk; };
  auto reserved = [&](uint64_t v) { return v >= lisp.start && v <= lisp.reserved_end; };
  uint64_t nil = kernel_word(c, kKdNil);
  if (!used(nil) || nil % 16 != 9 || kernel_word(c, kKdGlobreg) != nil - 0x19) return false;
  if (!used(kernel_word(c, kKdT))) return false;
  for (uint32_t at : {kKdThreadsAvailable, kKdThreadsActive}) {
    uint64_t r = kernel_word(c, at);
    if (r != 0 && (r < zm.start || r >= zm.brk)) return false;
  }
  auto collector = [&](unsigned word) { return kernel_word(c, kKdCollector + 8 * word); };
  uint64_t new_start = collector(11), new_end = collector(12), new_top = collector(17);
  if (!reserved(new_start) || !reserved(new_end) || !reserved(new_top) || new_start > new_end) return false;
  uint64_t last = 0;
  uint64_t limit = (lisp.brk - lisp.start) / sizeof(gs_area) + 1;
  for (uint64_t a = collector(2), n = 0; a != 0; ++n) {
    if (n == limit || !used(a) || a % 8 != 0) return false;
    uint64_t next;
    if (!saved_heap_word(fd, c, a + offsetof(gs_area, next), &next)) return false;
    if (next != 0 && next < a + sizeof(gs_area)) return false;
    last = a;
    a = next;
  }
  return last == collector(3);
}

}  // namespace

int check_image(int fd, const char* path, checked_image* c) {
  c->store = nullptr;
  c->store_size = 0;
  if (checks(fd, path, c)) return 1;
  if (c->store) CloseHandle(c->store);
  c->store = nullptr;
  return 0;
}

namespace {

int checks(int fd, const char* path, checked_image* c) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return refuse(kCorrupted);
  c->file_size = uint64_t(st.st_size);
  c->prefix = 0;
  if (!read_at(fd, 0, &c->h, sizeof c->h)) return refuse(kCorrupted);
  if (c->h.magic != kMagic) {
    uint8_t digit = c->h.magic;
    if (digit < '1' || digit > '9') return refuse(kCorrupted);
    c->prefix = uint64_t(digit - '0') * kPrefixUnit;
    if (!read_at(fd, c->prefix, &c->h, sizeof c->h) || c->h.magic != kMagic)
      return refuse(kCorrupted);
  }
  const header& h = c->h;
  if (h.version != kVersion && h.version != kOldVersion) {
    zylfprintf(stderr, "\nThe image file %s has version %d, we only accept versions %d and %d\n",
               path, int(h.version), int(kVersion), int(kOldVersion));
    return 0;
  }
  uint64_t table_at = c->prefix + sizeof(header);
  c->name = {};
  if (h.flags & kFlagMapName) {
    if (!read_at(fd, table_at, &c->name, sizeof c->name)) return refuse(kCorrupted);
    table_at += sizeof c->name;
  }
  if (!(h.flags & kFlagWideChars))
    return refuse(
        "\n\nError: The lisp executable and image file differ\nas to the use of the international "
        "character set\n\n");
  if (!(h.flags & kFlagSmp))
    return refuse("\n\nError: you cannot mix SMP and non-SMP images and executables.\n\n");
  if (!read_at(fd, table_at, &c->table, sizeof c->table)) return refuse("Truncated image file\n");
  if (h.checksum != 0) {
    if (::lseek(fd, off_t(table_at + sizeof c->table), SEEK_SET) < 0) return refuse("Seek failed.\n");
    uint64_t sum = calc_checksum(fd);
    if (sum == ~uint64_t{0}) return refuse("Error reading image.\n");
    if (sum != h.checksum) return refuse("Image checksum failed.\n");
  }
  if (int32_t(h.kernel_data_offset) != int32_t(kKernelDataOffset)) return refuse(kCorrupted);
  if (!read_at(fd, c->prefix + kKernelDataOffset, c->kernel_data, sizeof c->kernel_data))
    return refuse("Error restoring C data\n");

  // Descriptors and areas.
  if (!ordered(h.lisp) || !ordered(h.zylmalloc)) return refuse(kCorrupted);
  if (h.zylmalloc.start < h.lisp.reserved_end) return refuse(kCorrupted);
  if (c->table.count > kMaxAreas) return refuse(kCorrupted);
  if ((h.flags & kFlagMapName) && !open_store(fd, c)) return 0;
  uint64_t used_end = round_up(h.lisp.brk, kChunk);
  uint64_t next = h.lisp.start;
  for (uint32_t i = 0; i < c->table.count; ++i) {
    const area_entry& e = c->table.entries[i];
    if (e.size == 0) continue;
    if (e.address % kChunk || e.size % kChunk || (c->prefix + e.offset) % kChunk)
      return refuse(kCorrupted);
    if (e.address < next || e.size > used_end - e.address || e.address >= used_end)
      return refuse(kCorrupted);
    next = e.address + e.size;
  }
  for (uint32_t i = 0; i < c->table.count; ++i) {
    const area_entry& e = c->table.entries[i];
    if (e.size != 0 && !in_heap_bytes(*c, e.offset, e.size)) return refuse(kTruncated);
  }
  if (!kernel_data_sound(fd, *c)) return refuse("Error restoring C data\n");
  uint64_t zm_bytes = h.zylmalloc.brk > h.zylmalloc.start
                          ? round_up(h.zylmalloc.brk - h.zylmalloc.start, kChunk)
                          : 0;
  if (zm_bytes) {
    if ((c->prefix + h.zylmalloc_data_offset) % kChunk) return refuse(kCorrupted);
    if (zm_bytes > h.zylmalloc.reserved_end - h.zylmalloc.start) return refuse(kCorrupted);
    if (!in_heap_bytes(*c, h.zylmalloc_data_offset, zm_bytes)) return refuse(kTruncated);
  }
  return 1;
}

}  // namespace
