// The pure library's globals, its checks, its mapping and its lookups
// (contract in pure_library.h).
//
// Invariants: a view is adopted (map_pll_from_addr) only after pll_check
// accepted the whole file it maps; the tables describe either the adopted
// pll or the empty built-in tables, never a mix.
#include "kernel/fasl/pure_library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "global_table.h"
#include "kernel/fasl/fasl_source.h"
#include "kernel/startup/heaps.h"
#include "kernel/startup/host_entries.h"
#include "kernel/startup/kernel_entry.h"
#include "kernel/startup/startup_messages.h"
#include "platform/win32_memory.h"
#include "platform/win32_threads.h"
#include "type_table.h"

using namespace lisp;

extern "C" {
// zyl_pll is the adoption flag as well as the address: 0 means no library, and both lookups test
// it. zyl_pllh may meanwhile point at the empty built-in area.
uint64_t zyl_pllh = 0, zyl_pll = 0, zyl_pllend = 0;
// Placeholder table. Its address is the mark of "no table": the lookups compare the table pointer
// with it and give up before searching.
uint64_t xzyl_cvs[2] = {}, zyl_cvsh = 0, zyl_cvsp = 0, zyl_cvsend = 0;
uint64_t xzyl_str[2] = {}, zyl_strh = 0, zyl_strp = 0, zyl_strend = 0;
uint64_t zyl_timestamp = 0;
uint16_t zyl_pllversion = 0;
uint32_t string_cache_hits = 0, fasl_cache_hits = 0;
// The area a kernel could carry a pll in: empty, read-only.
__attribute__((visibility("default"))) extern const uint8_t zyl_cvs[4096];
const uint8_t zyl_cvs[4096] = {};
}

namespace {

// Kept apart from zyl_pll because a library mapped away from its recorded place leaves zyl_pll at
// the old address, while unmapping needs the real one.
uint64_t mapped_view = 0;  // the view map_pll_file made (0: none)

// Checks one table-plus-pool section. Each bound is tested before it is used in a subtraction, so
// a corrupt offset cannot wrap around. Example: table 0x100, pool 0x130, length 0x1000 gives three
// 16-byte slots, the last at 0x120.
bool section_ok(uint64_t size, uint64_t table, uint64_t pool, uint64_t length, const uint8_t* base) {
  if (table < sizeof(pll_header) || table > size || length > size - table) return false;
  if (pool < table + 16 || pool > table + length || (pool - table) % 16 != 0) return false;
  pure_hash_entry last;
  std::memcpy(&last, base + pool - 16, sizeof last);
  // The slot just before the pool must be the terminator, since the lookups stop their scan at
  // offset 0.
  return last.offset == 0;
}

void empty_tables() {
  zyl_cvsh = zyl_cvsp = zyl_cvsend = uint64_t(xzyl_cvs);
  zyl_cvsend += sizeof xzyl_cvs;
  zyl_strh = zyl_strp = uint64_t(xzyl_str);
  zyl_strend = zyl_strh + sizeof xzyl_str;
}

const uint16_t* units_at(uint64_t header) { return reinterpret_cast<const uint16_t*>(header + 16); }
uint64_t word_at(uint64_t a) { return *reinterpret_cast<const uint64_t*>(a); }

// The pool object an entry names, when the entry lies inside the table and
// the object's first `bytes` bytes inside the section; else 0.
uint64_t entry_object(uint64_t table, uint64_t end, const pure_hash_entry* e, uint64_t bytes) {
  // Offsets count from the table, not from the file's base. An offset below 16 would name the
  // table's first slot, and 0 is the terminator. Comparing with end - table before adding keeps
  // the sum from wrapping.
  if (e->offset < 16 || e->offset % 16 != 0 || e->offset >= end - table) return 0;
  uint64_t h = table + e->offset;
  if (bytes > end - h) return 0;
  return h;
}

}  // namespace

extern "C" bool pll_check(const uint8_t* base, uint64_t size) {
  if (base == nullptr || size < sizeof(pll_header)) return false;
  pll_header h;
  std::memcpy(&h, base, sizeof h);
  if (h.magic != kPllMagic) return false;
  if (!section_ok(size, h.cv_table, h.cv_pool, h.cv_length, base)) return false;
  // A string table offset of 0 means a library without strings, which is valid; map_pll_from_addr
  // then installs the placeholder string table.
  return h.str_table == 0 || section_ok(size, h.str_table, h.str_pool, h.str_length, base);
}

extern "C" void pll_hdr_init(void) { zyl_pllh = uint64_t(zyl_cvs); }

extern "C" void pllinit(void) {
  // With a pll file named, the globals must survive: map_pll_file reads zyl_pll, the timestamp and
  // the version as the recorded values to compare with.
  if (pll_file[0] != 0) return;
  zyl_pll = zyl_pllend = 0;
  empty_tables();
  pll_hdr_init();
}

extern "C" void faslinit(void) { pllinit(); }

extern "C" void pllinit_text(void) {
  if (zyl_pllh == uint64_t(zyl_cvs) && pll_check(zyl_cvs, sizeof zyl_cvs)) map_pll_from_addr(zyl_pllh);
}

extern "C" void map_pll_from_addr(uint64_t base) {
  pll_header h;
  std::memcpy(&h, reinterpret_cast<const void*>(base), sizeof h);
  zyl_pll = zyl_pllh = base;
  zyl_timestamp = h.timestamp;
  zyl_pllversion = h.version;
  zyl_cvsh = base + h.cv_table;
  zyl_cvsp = base + h.cv_pool;
  // zyl_pllend is provisional here; a string section below replaces it with its own end, so the
  // pure range then reaches to the end of the strings.
  zyl_cvsend = zyl_pllend = zyl_cvsh + h.cv_length;
  if (h.str_table != 0) {
    zyl_strh = base + h.str_table;
    zyl_strp = base + h.str_pool;
    zyl_strend = zyl_pllend = zyl_strh + h.str_length;
  } else {
    zyl_strh = zyl_strp = uint64_t(xzyl_str);
    zyl_strend = zyl_strh + sizeof xzyl_str;
  }
}

// Highest chunk boundary at which the whole file still fits below the heap. Example with chunk
// 0x10000: heap 0x20000000 and size 0x12345 give 0x1FFE0000, and the view ends at 0x1FFF2345. The
// answer 0 means no preference, and map_checked then skips the placed attempt.
extern "C" uint64_t preferred_pll_addr(uint64_t lisp_heap_start, uint64_t size) {
  uint64_t chunk = ChunkSize ? ChunkSize : 0x10000;
  if (size > lisp_heap_start) return 0;
  return (lisp_heap_start - size) / chunk * chunk;
}

// Maps path read+execute, at want when that is free (else anywhere unless
// exact), checked whole. 0 with a message in `why` on failure.
namespace {
enum class map_failure { none, open, map, place, check };

// On success the caller owns the view. Each failure path releases what was opened so far, and
// `why` is set ahead of each step so that an early return already carries the right reason.
uint64_t map_checked(const char* path, uint64_t want, bool anywhere, uint64_t* size_out, map_failure* why) {
  *why = map_failure::open;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  // Too short a file is refused before mapping, so the header can be read from whatever gets
  // mapped.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < int64_t(sizeof(pll_header))) {
    ::close(fd);
    *why = map_failure::check;
    return 0;
  }
  uint64_t size = uint64_t(st.st_size);
  HANDLE file = platform_file_handle(fd);  // the handle owns fd now
  *why = map_failure::map;
  // The size is passed as two 32-bit halves: 0x100002000 becomes 1 and 0x2000.
  HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_EXECUTE_READ, DWORD(size >> 32), DWORD(size), nullptr);
  // The mapping object keeps the file open by itself, and further down the view does the same for
  // the mapping, so both handles can be closed early.
  CloseHandle(file);
  if (mapping == nullptr) return 0;
  void* view = nullptr;
  if (want != 0) view = MapViewOfFileEx(mapping, FILE_MAP_READ | FILE_MAP_EXECUTE, 0, 0, size, reinterpret_cast<void*>(want));
  if (view == nullptr && anywhere) view = MapViewOfFileEx(mapping, FILE_MAP_READ | FILE_MAP_EXECUTE, 0, 0, size, nullptr);
  CloseHandle(mapping);
  if (view == nullptr) {
    *why = map_failure::place;
    return 0;
  }
  if (!pll_check(static_cast<const uint8_t*>(view), size)) {
    UnmapViewOfFile(view);
    *why = map_failure::check;
    return 0;
  }
  *why = map_failure::none;
  *size_out = size;
  return uint64_t(view);
}

[[noreturn]] void fail_mapping(map_failure why, const char* path, bool recorded) {
  if (why == map_failure::open)
    zylfprintf(stderr, "Can't open pll file %s: %s\n", path, std::strerror(errno));
  else if (why == map_failure::place)
    zylfprintf(stderr, recorded ? "couldn't map pll file at all\n" : "Can't map pll file in anywhere\n");
  else
    zylfprintf(stderr, "Can't map the pll file into memory\n");
  fflush(stderr);
  lisp_exit(-1);
}
}  // namespace

// Without a recorded place the library is adopted here and the answer is 0. With one, the answer
// is the distance it moved: recorded 0x10000000 and mapped at 0x0FF00000 gives -0x100000. The
// globals then still describe the old place, which is the range whose references need moving.
extern "C" int64_t map_pll_file(uint64_t lisp_heap_start) {
  const char* path = pll_file;
  uint64_t size = 0;
  map_failure why;
  if (verbose_startup) zylfprintf(stderr, "Mapping %s, ", path);
  if (zyl_pll != 0) {
    uint64_t view = map_checked(path, zyl_pll, true, &size, &why);
    if (view == 0) fail_mapping(why, path, true);
    pll_header h;
    std::memcpy(&h, reinterpret_cast<const void*>(view), sizeof h);
    // References to the library are plain addresses, so a file with other contents under the same
    // name would leave them pointing at the wrong objects. Hence a mismatch ends the process.
    if (h.timestamp != zyl_timestamp) {
      zylfprintf(stderr, "Timestamp mismatch on %s (%" PRIx64 " vs %" PRIx64 ").\n", path, zyl_timestamp,
                 h.timestamp);
      lisp_exit(-1);
    }
    if (h.version != zyl_pllversion) {
      zylfprintf(stderr, "Version mismatch (%d!=%d), lisp shared-library %s.\n", zyl_pllversion, h.version, path);
      lisp_exit(-1);
    }
    mapped_view = view;
    if (view == zyl_pll) {
      if (verbose_startup) zylfprintf(stderr, "pll file mapped where mapped before: %" PRIx64 "\n", view);
      return 0;
    }
    if (verbose_startup) {
      zylfprintf(stderr, "pll file mapped at location: %" PRIx64 "\n", view);
      zylfprintf(stderr, "pll used to be at %" PRIx64 " - must relocate\n", zyl_pll);
    }
    return int64_t(view - zyl_pll);
  }
  struct stat st;
  // A failing stat only drops the preferred address; map_checked then meets the problem at its own
  // open and reports it.
  uint64_t want = ::stat(path, &st) == 0 ? preferred_pll_addr(lisp_heap_start, uint64_t(st.st_size)) : 0;
  uint64_t view = map_checked(path, want, true, &size, &why);
  if (view == 0) fail_mapping(why, path, false);
  if (verbose_startup)
    zylfprintf(stderr, view == want ? "pll mapped where desired: %" PRIx64 "\n"
                                    : "pll file mapped at os chosen location: %" PRIx64 "\n", view);
  mapped_view = view;
  map_pll_from_addr(view);
  return 0;
}

// For set_pll_file: as map_pll_file without a recorded place, but a failure
// prints its message and answers false, leaving no pll adopted.
bool map_pll_file_softly(uint64_t lisp_heap_start) {
  struct stat st;
  uint64_t want = ::stat(pll_file, &st) == 0 ? preferred_pll_addr(lisp_heap_start, uint64_t(st.st_size)) : 0;
  uint64_t size = 0;
  map_failure why;
  uint64_t view = map_checked(pll_file, want, true, &size, &why);
  if (view == 0) {
    if (why == map_failure::open)
      zylfprintf(stderr, "Can't open pll file %s: %s\n", pll_file, std::strerror(errno));
    else
      zylfprintf(stderr, "Can't map the pll file into memory\n");
    return false;
  }
  mapped_view = view;
  map_pll_from_addr(view);
  return true;
}

extern "C" void unmap_pll_file(void) {
  if (mapped_view == 0) return;
  UnmapViewOfFile(reinterpret_cast<void*>(mapped_view));
  mapped_view = 0;
  // This is what stops the lookups: they test zyl_pll before following the table pointers, which
  // keep their old values here.
  zyl_pll = 0;
}

extern "C" void reborn_find_pll_file(int trace) {
  if (pll_given_arg[0] == 0) return;
  char* found = find_image_file(pll_given_arg, ".pll", nullptr, trace);
  // The length is tested before the copy so that the path and its NUL fit pll_file. The found path
  // is freed on both roads; freeing null is harmless.
  if (found == nullptr || std::strlen(found) >= sizeof pll_file) {
    zylfprintf(stderr, "The required pll file, %s,\ncould not be found.\n", pll_given_arg);
    std::free(found);
    lisp_exit(-1);
  }
  std::strcpy(pll_file, found);
  std::free(found);
}

// Finds where to start scanning, not the match itself: an entry at or before the first one with
// the key, so callers skip smaller keys. Needs keys in ascending order. Example: keys 5, 9, 9, 20
// and a terminator, looking for 9: mid 1 lowers hi to 1, mid 0 keeps lo at 0, the midpoint
// repeats, and entry 0 is returned.
extern "C" const pure_hash_entry* bsearch_pure_hash(const pure_hash_entry* table, const pure_hash_entry* end,
                                                    int64_t key) {
  if (key < 3 || table->offset == 0 || end - table < 2) return table;
  // The terminator is left out of the search, as its key need not follow the order.
  int64_t n = (end - table) - 1;
  int64_t lo = 0, hi = n - 1, mid = -1;
  for (;;) {
    int64_t m = (lo + hi) / 2;
    if (m == mid) break;
    mid = m;
    if (table[mid].key < key) lo = mid; else hi = mid;
  }
  return table + lo;
}

extern "C" lisp_obj find_cached_string(const uint16_t* characters, uint64_t count) {
  // The placeholder test also covers an adopted library that has no string section.
  if (zyl_strh == uint64_t(xzyl_str) || zyl_pll == 0) return 0;
  const auto* table = reinterpret_cast<const pure_hash_entry*>(zyl_strh);
  const auto* end = reinterpret_cast<const pure_hash_entry*>(zyl_strp);
  int64_t key = sshash(reinterpret_cast<const uint8_t*>(characters) + 2, count);
  // Different strings may share a hash, so every entry with an equal key is tried until a larger
  // key or the terminator.
  for (const pure_hash_entry* e = bsearch_pure_hash(table, end, key); e < end && e->offset != 0; ++e) {
    if (e->key < key) continue;
    if (e->key > key) break;
    // Asks for 16 bytes first, so that the header and length words can be read; the characters get
    // their own bound once the length is known.
    uint64_t h = entry_object(zyl_strh, zyl_strend, e, 16);
    if (h == 0 || header_type(word_at(h)) != TYPE_LONG_STRING) continue;
    uint64_t length = word_at(h + 8);
    if (!fixnump(length) || uint64_t(fixnum_value(length)) != count) continue;
    if (2 * count > zyl_strend - h - 16) continue;
    if (std::memcmp(units_at(h), characters, 2 * count) != 0) continue;
    ++string_cache_hits;
    return tagged_reference(h, TAG_OTHER);
  }
  return 0;
}

// Compares an image with the library's code vectors piece by piece. With a stream, buffer is a
// window refilled for each chunk; without one it holds the whole object. Throughout the search
// matched + chunk + remaining equals total. After a plain miss the first matched bytes equal those
// of matched_object, the next chunk is in memory and remaining bytes are still unread, so nothing
// taken from the stream is lost.
lisp_obj get_cached_code_vector(uint8_t* buffer, pure_cv_state& st, uint64_t buffer_size, int64_t key,
                                fasl_source* stream, bool unlinked, bool* read_failed) {
  if (read_failed) *read_failed = false;
  st.matched = 0;
  st.matched_object = 0;
  uint64_t total = st.remaining + 16;  // bytes of the image compared
  // The first chunk leaves room for the 16 header bytes. Example: remaining 10000 with a 4096-byte
  // buffer compares 4096, 4096 and 1824 bytes, 10016 in all.
  st.chunk = std::min(st.remaining, buffer_size - 16);
  uint8_t header[16];
  if (stream) {
    // The stream supplies no header, so one is built to compare with the candidates' own. The
    // length counts 16-bit units, header included and rounded up: 10016 bytes give 5008.
    uint64_t words[2] = {unlinked ? uint64_t(TYPE_LONG_UB16_VECTOR) : uint64_t(TYPE_CODE_VECTOR),
                         uint64_t(make_fixnum(int64_t((total + 1) / 2)))};
    std::memcpy(buffer, words, 16);
    if (!stream->read(buffer + 16, st.chunk)) {
      if (read_failed) *read_failed = true;
      return 0;
    }
  }
  // Saved because later refills overwrite the start of the buffer, while each further candidate is
  // still tested against the header.
  std::memcpy(header, buffer, 16);
  st.remaining -= st.chunk;
  st.chunk += 16;
  uint8_t* at = buffer;
  if (zyl_cvsh == uint64_t(xzyl_cvs) || zyl_pll == 0) return 0;
  const auto* table = reinterpret_cast<const pure_hash_entry*>(zyl_cvsh);
  const auto* end = reinterpret_cast<const pure_hash_entry*>(zyl_cvsp);
  for (const pure_hash_entry* e = bsearch_pure_hash(table, end, key); e < end && e->offset != 0; ++e) {
    if (e->key < key) continue;
    if (e->key > key) break;
    // The candidate's header first: our type and length, and all of the
    // image inside the section, before any chunk is compared.
    uint64_t c = entry_object(zyl_cvsh, zyl_cvsend, e, total);
    if (c == 0 || std::memcmp(reinterpret_cast<const void*>(c), header, 16) != 0) continue;
    // Bytes already matched may be gone from the buffer, so the earlier candidate stands in for
    // them: a new one must agree with it that far, and comparing resumes from there.
    if (st.matched != 0 && std::memcmp(reinterpret_cast<const void*>(c),
                                       reinterpret_cast<const void*>(st.matched_object), st.matched) != 0)
      continue;
    while (std::memcmp(at, reinterpret_cast<const void*>(c + st.matched), st.chunk) == 0) {
      st.matched += st.chunk;
      st.matched_object = c;
      if (st.remaining == 0) {
        ++fasl_cache_hits;
        return tagged_reference(c, TAG_OTHER);
      }
      if (!stream) at += st.chunk;
      st.chunk = std::min(st.remaining, buffer_size);
      if (stream && !stream->read(buffer, st.chunk)) {
        if (read_failed) *read_failed = true;
        return 0;
      }
      st.remaining -= st.chunk;
    }
  }
  return 0;
}

extern "C" lisp_obj find_cached_codevec(lisp_obj v) {
  // An object already in the library needs no replacement, so it answers 0 like a miss.
  if (!otherp(v) || pure_address(v)) return 0;
  uint64_t* w = object_words(v);
  if (header_type(w[0]) != TYPE_CODE_VECTOR || !fixnump(w[1])) return 0;
  int64_t units = fixnum_value(w[1]);
  // The length includes the header's 8 units, so a smaller value would make the subtraction below
  // wrap.
  if (units < 8) return 0;
  pure_cv_state st{uint64_t(units) * 2 - 16, 0, 0, 0};
  uint64_t whole = st.remaining + 16;
  // The buffer size is the whole object, so a single chunk covers it and nothing is written to the
  // vector. Example: 108 units give 216 bytes, remaining 200 and search key 100, the units after
  // the header.
  return get_cached_code_vector(reinterpret_cast<uint8_t*>(w), st, whole, units - 8, nullptr, false, nullptr);
}
