// Fasl bundles, loose-file timestamps and numbered copies (contract in
// fasl_bundle.h). The descriptor lookup goes through the file layer and
// answers a pseudo file descriptor; the stdio lookup and the loose-file
// reader use the runtime library's streams.
#include "kernel/fasl/fasl_bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "kernel/os/file_layer.h"
#include "kernel/os/kernel_messages.h"
#include "kernel/startup/kernel_entry.h"
#include "type_table.h"

namespace {

// Looks names up in a bundle file by one path through two I/O layers: check the first header byte,
// read the entry count and directory offset, walk the entries in order, and stop at the data of
// the first one that matches and is new enough. Both lookups hand back an open, positioned file
// that the caller closes, and close it themselves on failure. The loose-file timestamp supplies
// the minimum version for the descriptor lookup. The numbered-copy search stands apart and only
// probes the file system.
const char* bundle_path() { return bundlename ? bundlename : "files.bu"; }

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters: bytes 10 02 00 00 (hex) give 0x210, which is 528.
uint32_t le32_at(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Reads n bytes of a pseudofd into a Lisp byte vector laid out in `words`.
bool read_exact(int fd, uint64_t* words, size_t n) {
  // cl_read stores into a Lisp vector, so the caller's words are dressed up as one: word 0 becomes
  // the header and the bytes land from word 1 on. `words` therefore needs room for n bytes plus
  // one word.
  words[0] = lisp::make_short_vector_header(lisp::TYPE_SHORT_UB8_VECTOR, n);
  lisp_obj v = lisp::tagged_reference(reinterpret_cast<uint64_t>(words), lisp::TAG_OTHER);
  for (size_t at = 0; at < n;) {
    // A read may return fewer bytes than asked, so the loop continues at `at` until n bytes are
    // in; end of file or an error before that fails the whole read.
    int64_t got = cl_read(fd, v, int64_t(at), int64_t(n - at));
    if (got <= 0) return false;
    at += size_t(got);
  }
  return true;
}

// A signed 32-bit offset that must lie within the file, with room for
// `need` bytes after it.
bool offset_within(uint32_t raw, uint64_t need, uint64_t size, uint64_t& out) {
  // The order of the tests matters: once off is known to be at most size, the unsigned subtraction
  // cannot wrap. With size 1000 and need 104, offset 900 leaves 100 bytes and is refused, while
  // 896 is accepted; raw 0x80000000 is negative and refused.
  int32_t off = int32_t(raw);
  if (off < 0 || uint64_t(off) > size || size - uint64_t(off) < need) return false;
  out = uint64_t(off);
  return true;
}

// Skips comment lines; answers the first byte after them (or EOF).
int skip_comments(FILE* f) {
  int c = std::fgetc(f);
  while (c == '#' || c == 'e') {
    // A backslash consumes the byte after it, so an escaped newline does not end the comment line.
    for (c = std::fgetc(f); c != EOF && c != '\n'; c = std::fgetc(f))
      if (c == '\\' && std::fgetc(f) == EOF) return EOF;
    c = std::fgetc(f);
  }
  return c;
}

}  // namespace

extern "C" int bundcmp(const char* query, const char* entry_name) {
  // Neither string is read past its end: a terminator on one side alone is a mismatch, and one on
  // both sides is the match. Only the query is folded, so an entry stored with capital letters or
  // backslashes cannot match a query that has them in those places.
  for (unsigned i = 0;; ++i) {
    char q = query[i];
    // An entry name that fills its 88 bytes ends there.
    if (i == kBundleNameBytes) return q == 0 ? 0 : 1;
    char e = entry_name[i];
    if (q == '\\') {
      if (e != '/') return 1;
      continue;
    }
    if (q >= 'A' && q <= 'Z') q = char(q - 'A' + 'a');
    if (q != e) return 1;
    if (q == 0) return 0;
  }
}

extern "C" int64_t bundlefind_fd_int(const char* name, const char* loose_path) {
  // A loose file that is missing or has no timestamp gives 0, which lets an entry of any version
  // through.
  uint32_t minimum = loose_path ? fasl_validation(loose_path) : 0;
  // Read-only: the file layer tests its input and output arguments only for
  // being nil.
  int64_t opened = cl_open(bundle_path(), lisp::make_fixnum(1), lisp_obj(lisp::TAG_NIL),
                           lisp::make_fixnum(0x40000));
  if (opened < 0) return -1;
  int fd = int(lisp::fixnum_value(opened));
  alignas(16) uint64_t header_words[1 + kBundleHeaderBytes / 8];
  alignas(16) uint64_t entry_words[1 + kBundleEntryBytes / 8];
  // The byte views start one word in, behind the vector header that read_exact writes.
  auto* header = reinterpret_cast<uint8_t*>(header_words + 1);
  auto* entry = reinterpret_cast<uint8_t*>(entry_words + 1);
  uint64_t dir = 0, data = 0;
  int64_t end = cl_seek(fd, 0, 2);
  if (end >= 0 && cl_seek(fd, 0, 0) == 0 && read_exact(fd, header_words, kBundleHeaderBytes) &&
      header[0] == kBundleMagic) {
    uint64_t size = uint64_t(end);
    // The count is 16 bits wide, so the directory is at most 65535 * 104 bytes and the product
    // below cannot overflow.
    uint64_t count = uint64_t(header[2]) | uint64_t(header[3]) << 8;
    if (offset_within(le32_at(header + 56), count * kBundleEntryBytes, size, dir) &&
        cl_seek(fd, int64_t(dir), 0) == int64_t(dir)) {
      for (uint64_t i = 0; i < count && read_exact(fd, entry_words, kBundleEntryBytes); ++i) {
        if (bundcmp(name, reinterpret_cast<const char*>(entry)) != 0) continue;
        // Versions compare as unsigned numbers, bit 31 included.
        if (le32_at(entry + 88) < minimum) continue;
        // An entry that is too old is passed over and a later one of the same name may still
        // serve, but a match with a bad data offset ends the search.
        if (!offset_within(le32_at(entry + 96), 0, size, data)) break;
        if (cl_seek(fd, int64_t(data), 0) != int64_t(data)) break;
        return fd;
      }
    }
  }
  cl_close(fd);
  return -1;
}

extern "C" FILE* bundlefind(const char* name, char* buffer, uint32_t minimum, uint64_t* out) {
  FILE* f = std::fopen(bundle_path(), "rb");
  if (!f) return nullptr;
  // setbuf must come before the first read, and a caller's buffer must hold BUFSIZ bytes and
  // outlive the returned stream.
  if (buffer) std::setbuf(f, buffer);
  uint8_t header[kBundleHeaderBytes], entry[kBundleEntryBytes];
  struct stat st {};
  uint64_t dir = 0, data = 0;
  if (fstat(fileno(f), &st) == 0 && std::fread(header, sizeof header, 1, f) == 1 &&
      header[0] == kBundleMagic) {
    uint64_t size = uint64_t(st.st_size);
    uint64_t count = uint64_t(header[2]) | uint64_t(header[3]) << 8;
    if (offset_within(le32_at(header + 56), count * kBundleEntryBytes, size, dir) &&
        std::fseek(f, long(dir), SEEK_SET) == 0) {
      for (uint64_t i = 0; i < count && std::fread(entry, sizeof entry, 1, f) == 1; ++i) {
        if (strncmp(name, reinterpret_cast<const char*>(entry), kBundleNameBytes) != 0) continue;
        // strncmp stops after 88 bytes, so a longer name sharing those bytes with a full entry
        // would compare equal; the length test rejects it.
        if (std::strlen(name) > kBundleNameBytes) continue;
        if (le32_at(entry + 88) < minimum) continue;
        if (!offset_within(le32_at(entry + 96), 0, size, data)) break;
        if (std::fseek(f, long(data), SEEK_SET) != 0) break;
        // The version is the low half and the word after it the high half: 5 and 1 give
        // 0x100000005.
        if (out) *out = uint64_t(le32_at(entry + 88)) | uint64_t(le32_at(entry + 92)) << 32;
        return f;
      }
    }
  }
  std::fclose(f);
  return nullptr;
}

extern "C" int64_t search_bundle_name(const char* name) {
  char canonical[1024];
  size_t n = std::strlen(name);
  if (n >= sizeof canonical) return -1;
  // bundlefind compares exactly, so the folding that bundcmp does on the fly is done here
  // beforehand. The loop runs to i == n to copy the terminator too.
  for (size_t i = 0; i <= n; ++i) {
    char c = name[i];
    canonical[i] = c == '\\' ? '/' : (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  uint64_t word = 0;
  FILE* f = bundlefind(canonical, nullptr, 0, &word);
  if (!f) return -1;
  std::fclose(f);
  return int64_t(word);
}

extern "C" uint32_t get32bit(FILE* file, int swap) {
  uint8_t b[4];
  if (std::fread(b, 1, 4, file) != 4) return 0;
  uint32_t v = le32_at(b);
  return swap ? __builtin_bswap32(v) : v;
}

extern "C" uint32_t fasl_validation(const char* path) {
  // Testing access first keeps a missing loose file silent; perror is reached only when the test
  // passes and the open still fails.
  if (access(path, R_OK) != 0) return 0;
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    std::perror(path);
    return 0;
  }
  uint32_t stamp = skip_comments(f) == 0xF3 ? get32bit(f, 0) : 0;
  std::fclose(f);
  return stamp;
}

extern "C" int find_most_recent_version(char* path) {
  char* dot = std::strrchr(path, '.');
  if (!dot) {
    zylprintf("load_fasl_for_build: internal error: cannot find dot: %s\n", path);
    std::fflush(stdout);
    lisp_exit(1);
  }
  size_t stem = size_t(dot - path) + 1;
  // The stem includes the dot; three digits and the terminator must fit behind it.
  if (stem + 4 > 1024) return 0;
  char copy[1024];
  std::memcpy(copy, path, stem);
  int i = 1;
  // The search stops at the first gap: with .001, .002 and .004 present, i stops at 3 and .002 is
  // chosen. The highest number probed is 998.
  for (; i < 999; ++i) {
    std::snprintf(copy + stem, sizeof copy - stem, "%03d", i);
    if (access(copy, R_OK) != 0) break;
  }
  if (i == 1) return 0;
  std::snprintf(copy + stem, sizeof copy - stem, "%03d", i - 1);
  // path is changed only on success. The suffix is replaced, so x.fasl becomes x.002, and a suffix
  // shorter than three characters makes the path grow.
  std::memcpy(path, copy, stem + 4);
  return 1;
}
