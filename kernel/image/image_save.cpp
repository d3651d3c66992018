// Image save: dumplisp posts a request and asks for a collection; the gc
// controller, with every Lisp thread stopped after the collection, calls
// dodump, which writes the image with save_image_file.
//
// Invariants:
// - The target is never opened for writing: the image is written to a new
//   file in the target's folder (created exclusively), synced, and renamed
//   over the target only when complete, so a save that fails or is killed
//   leaves the previous image (which a mapped session may be running from)
//   intact. Any failure after the new file was created removes it.
// - Every area's absolute file position, prefix included, is a multiple of
//   the chunk size.
// - The heap bytes are written in 64 MB pieces straight from the heap, each
//   one's writeback started at once and at most two pieces' writeback
//   outstanding: the copy and the disk overlap and dirty pages stay bounded.
// - Result codes: 0 written, 3 cannot create, 4 write/seek/stream failure,
//   10 bad prefix file, 11 too many areas or chunk below granularity,
//   13 refused by the code storage, 15 no page-file mapping.
// - With the page-file store the areas and the zylmalloc data go, one after
//   another, into a new named mapping whose name the file records; a failed
//   save closes it, a good one hands its handle to Lisp, which keeps the
//   store alive for the processes that start from it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "global_table.h"
#include "lisp_object.h"
#include "type_table.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "kernel/image/image_format.h"
#include "kernel/image/image_save.h"
#include "kernel/image/image_store.h"
#include "kernel/os/kernel_messages.h"
#include "kernel/startup/heaps.h"
#include "kernel/startup/host_entries.h"
#include "kernel/startup/kernel_entry.h"
#include "kernel/startup/pending_entries.h"
#include "platform/win32_memory.h"
#include "platform/win32_text.h"
#include "platform/win32_threads.h"

using image::area_table;
using image::header;

namespace {

bool write_all(int fd, const void* data, uint64_t n) {
  auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n > 0x70000000 ? 0x70000000 : n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= uint64_t(w);
  }
  return true;
}

// The heap bytes go out in large pieces whose writeback starts as soon as
// each is written, so the disk works while the next piece is copied and
// the closing fsync finds little left; the piece before the previous one
// is waited for, so dirty pages stay bounded whatever the heap's size.
class streamed_writer {
 public:
  explicit streamed_writer(int fd) : fd_(fd) {}
  bool write(const void* data, uint64_t n) {
    auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
      uint64_t piece = n < kPiece ? n : kPiece;
      off_t at = ::lseek(fd_, 0, SEEK_CUR);
      if (at < 0 || !write_all(fd_, p, piece)) return false;
      // Advice only: a refusal (a file system without it) costs nothing.
      ::sync_file_range(fd_, at, off_t(piece), SYNC_FILE_RANGE_WRITE);
      if (older_.length != 0)
        ::sync_file_range(fd_, older_.at, older_.length,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      older_ = previous_;
      previous_ = {at, off_t(piece)};
      p += piece;
      n -= piece;
    }
    return true;
  }

 private:
  static constexpr uint64_t kPiece = 64ull << 20;
  struct range {
    off_t at = 0, length = 0;
  };
  int fd_;
  range previous_, older_;
};

void collect_heap_info_proc(uint64_t start, uint64_t end, void* data) {
  auto* t = static_cast<area_table*>(data);
  t->count = collect_heap_info(start, end, t);
}

// The granularity the host maps files at.
uint64_t allocation_granularity() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwAllocationGranularity;
}

// Copies the prefix file in front of the header; its first byte must be
// the digit N and its length N x 8192. The bytes copied, or 0 when the
// file is empty, unreadable or disagrees with its digit.
int64_t copy_prefix(int out, const char* path) {
  int in = ::open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return 0;
  int64_t n = copy_hpiheader(out, in);
  ::close(in);
  if (n <= 0) return 0;
  return n;
}

// The prefix file's path from the characters of the Lisp string dumplisp
// was given (chars points at them): the string's 16-bit characters as
// UTF-8, never its raw bytes, which would end the path at the first
// character. nullptr when the string is not one or the path is too long.
const char* prefix_path(void* chars, char* out, size_t room) {
  auto* data = static_cast<const uint8_t*>(chars);
  uint64_t header = *reinterpret_cast<const uint64_t*>(data - 16);
  if ((header & lisp::HEADER_TYPE_MASK) != lisp::TYPE_LONG_STRING) return nullptr;
  int64_t n = int64_t(*reinterpret_cast<const uint64_t*>(data - 8)) >> 3;
  if (n <= 0 || n > int64_t(image::kMaxPrefixPath)) return nullptr;
  auto* units = reinterpret_cast<const char16_t*>(data);
  for (int64_t i = 0; i < n; ++i)
    if (units[i] == 0) return nullptr;
  int at = WideCharToMultiByte(CP_UTF8, 0, units, int(n), nullptr, 0, nullptr, nullptr);
  if (at <= 0 || size_t(at) >= room) return nullptr;
  WideCharToMultiByte(CP_UTF8, 0, units, int(n), out, at, nullptr, nullptr);
  out[at] = 0;
  return out;
}

}  // namespace

extern "C" {

uint32_t collect_heap_info(uint64_t start, uint64_t end, void* table_in) {
  auto* t = static_cast<area_table*>(table_in);
  if (t->count < image::kMaxAreas) t->entries[t->count] = {0, start, end - start};
  return t->count + 1;
}

void gsgcd_walk_areas_save_image(void (*proc)(uint64_t, uint64_t, void*), void* data) {
  uint64_t from = lisp_heap.start;
  for (uint64_t a = GsOldAreas; a != 0; a = reinterpret_cast<gs_area*>(a)->next) {
    auto& area = *reinterpret_cast<gs_area*>(a);
    proc(from, area.fill, data);
    from = area.cons_frontier;
  }
  uint64_t bump = gs_bump_cell();
  uint64_t brk = heap_gssbrk(0);
  if (GsNewAllocationArea[kNewAreaStart] < GsNewScavengeToArea) {
    proc(from, bump, data);
    proc(GsNewAllocationArea[kNewAreaConsFrontier], GsNewAllocationArea[kNewAreaEnd], data);
    if (brk > GsNewTop) proc(GsNewTop, brk, data);
  } else {
    proc(from, GsNewScavengeToArea, data);
    proc(GsNewAllocationArea[kNewAreaStart], bump, data);
    proc(GsNewAllocationArea[kNewAreaConsFrontier], brk, data);
  }
}

int64_t copy_hpiheader(int out, int in) {
  uint8_t block[8192];
  int64_t total = 0;
  uint8_t digit = 0;
  for (;;) {
    ssize_t r = ::read(in, block, sizeof block);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    if (total == 0) digit = block[0];
    if (!write_all(out, block, uint64_t(r))) return -1;
    total += r;
  }
  // A prefix whose digit disagrees with its length would hide the header.
  if (total == 0 || digit < '1' || digit > '9' || uint64_t(total) != (digit - '0') * image::kPrefixUnit)
    return 0;
  return total;
}

int32_t save_image_file(const char* file, const char* prefix_file, uint64_t* vmap_out) {
  if (vmap_out) *vmap_out = 0;
  if (GsSVC_tail) *reinterpret_cast<uint64_t*>(GsSVC_tail) = 0;

  static area_table table;  // 96 KB: the controller thread's stack is not for it
  std::memset(&table, 0, sizeof table);
  gsgcd_walk_areas_save_image(collect_heap_info_proc, &table);
  if (table.count > image::kMaxAreas) return 11;

  // A new file beside the target, renamed over it when complete.
  std::string temp = std::string(file) + ".saving-" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return 3;
  HANDLE store = nullptr;  // the page-file store, when asked for
  auto fail = [&](int32_t code) {
    ::close(fd);
    ::unlink(temp.c_str());
    if (store) CloseHandle(store);
    if (vmap_out) *vmap_out = 0;
    return code;
  };

  int64_t prefix = 0;
  if (prefix_file) {
    prefix = copy_prefix(fd, prefix_file);
    if (prefix <= 0) return fail(10);
  }
  uint64_t chunk = ChunkSize;
  uint64_t granularity = allocation_granularity();
  if (chunk < granularity) {
    zylprintf("Expected granularity of %d, got %d\n", int(chunk), int(granularity));
    return fail(11);
  }

  header h{};
  h.magic = image::kMagic;
  h.version = image::kVersion;
  h.flags = image::kFlagWideChars | image::kFlagSmp;
  if (vmap_out) h.flags |= image::kFlagMapName;
  h.kernel_data_offset = image::kKernelDataOffset;
  h.lisp = lisp_heap;
  h.zylmalloc = zylmalloc_heap;

  if (::lseek(fd, prefix + image::kKernelDataOffset, SEEK_SET) < 0) return fail(4);
  marsh_stream stream{};
  stream.fd = fd;
  stream.write_mode = 1;
  marshall_c_data(&stream);
  if (stream.error) return fail(4);

  // The store's name follows the kernel data.
  image::map_name_block name_block{};
  char mapname[image::kMaxMapName + 1];
  if (vmap_out) {
    image::fill_virtual_image_mapname(mapname, sizeof mapname);
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return fail(4);
    name_block.length = uint32_t(std::strlen(mapname));
    name_block.offset = uint64_t(at - prefix);
    if (!write_all(fd, mapname, name_block.length)) return fail(4);
  }

  if (redir && redir->splash_bitmap_size > 0 && redir->splash_bitmap) {
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    h.splash_bitmap_offset = uint64_t(at - prefix);
    h.splash_bitmap_size = redir->splash_bitmap_size;
    if (!write_all(fd, redir->splash_bitmap, redir->splash_bitmap_size)) return fail(4);
    if (redir->splash_title && redir->splash_title_size > 0) {
      at = ::lseek(fd, 0, SEEK_CUR);
      h.splash_title_offset = uint64_t(at - prefix);
      h.splash_title_size = redir->splash_title_size;
      if (!write_all(fd, redir->splash_title, redir->splash_title_size)) return fail(4);
    }
  }

  // Areas to whole chunks, then merged where they touch or overlap.
  uint32_t n = table.count;
  for (uint32_t i = 0; i < n; ++i) {
    auto& e = table.entries[i];
    uint64_t a = e.address / chunk * chunk;
    e.size = image::round_up(e.address + e.size, chunk) - a;
    e.address = a;
  }
  for (uint32_t cur = 0, i = 1; i < n; ++i) {
    auto& c = table.entries[cur];
    auto& e = table.entries[i];
    int64_t overlap = int64_t(c.address + c.size) - int64_t(e.address);
    if (overlap >= 0 && c.size + e.size - uint64_t(overlap) < 0x7fffffff) {
      c.size = c.size + e.size - uint64_t(overlap);
      e.size = 0;
    } else {
      cur = i;
    }
  }
  // Pieces that ended inside an earlier one keep no bytes of their own.
  uint64_t zylmalloc_bytes =
      zylmalloc_heap.brk > zylmalloc_heap.start
          ? image::round_up(zylmalloc_heap.brk - zylmalloc_heap.start, chunk)
          : 0;

  if (vmap_out) {
    uint64_t total = zylmalloc_bytes;
    for (uint32_t i = 0; i < n; ++i) total += table.entries[i].size;
    total = image::round_up(total, granularity);
    store = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, DWORD(total >> 32),
                               DWORD(total & 0xffffffffu), mapname);
    if (!store) return fail(15);
    // Areas follow one another in the store; each size is whole chunks, so
    // every position stays chunk-aligned.
    uint64_t pos = 0;
    for (uint32_t i = 0; i < n; ++i) {
      auto& e = table.entries[i];
      if (e.size == 0) continue;
      e.offset = pos - uint64_t(prefix);
      if (!image::write_imagestore(store, pos, reinterpret_cast<const void*>(e.address), e.size))
        return fail(4);
      pos += e.size;
    }
    if (zylmalloc_bytes) {
      h.zylmalloc_data_offset = pos - uint64_t(prefix);
      if (!image::write_imagestore(store, pos, reinterpret_cast<const void*>(zylmalloc_heap.start),
                                   zylmalloc_bytes))
        return fail(4);
    }
  }
  streamed_writer heap_out(fd);
  for (uint32_t i = 0; i < n && !vmap_out; ++i) {
    auto& e = table.entries[i];
    if (e.size == 0) continue;
    off_t at = ::lseek(fd, 0, SEEK_END);
    if (at < 0) return fail(4);
    uint64_t pos = image::round_up(uint64_t(at), chunk);
    if (::lseek(fd, off_t(pos), SEEK_SET) < 0) return fail(4);
    e.offset = pos - uint64_t(prefix);
    if (!heap_out.write(reinterpret_cast<const void*>(e.address), e.size)) return fail(4);
  }
  if (zylmalloc_bytes && !vmap_out) {
    off_t at = ::lseek(fd, 0, SEEK_END);
    if (at < 0) return fail(4);
    uint64_t pos = image::round_up(uint64_t(at), chunk);
    if (::lseek(fd, off_t(pos), SEEK_SET) < 0) return fail(4);
    h.zylmalloc_data_offset = pos - uint64_t(prefix);
    if (!heap_out.write(reinterpret_cast<const void*>(zylmalloc_heap.start), zylmalloc_bytes))
      return fail(4);
  }

  if (::lseek(fd, prefix, SEEK_SET) < 0 || !write_all(fd, &h, sizeof h) ||
      (vmap_out && !write_all(fd, &name_block, sizeof name_block)) || !write_all(fd, &table, sizeof table))
    return fail(4);
  if (::fsync(fd) != 0) return fail(4);
  if (::close(fd) != 0) {
    fd = -1;
    return fail(4);
  }
  if (::rename(temp.c_str(), file) != 0) {
    fd = -1;
    return fail(4);
  }
  // The writer's handle is the one Lisp gets: on this host closing it
  // would drop the name another process starts from.
  if (vmap_out) *vmap_out = reinterpret_cast<uint64_t>(store);
  return 0;
}

int32_t dodump(void* vmap_out, const char* file, void* prefix_file, int) {
  if (!jc_dumpcheck()) return 13;
  pre_dump();
  char path[4 * image::kMaxPrefixPath + 1];
  const char* prefix = prefix_file ? prefix_path(prefix_file, path, sizeof path) : nullptr;
  if (prefix_file && !prefix) return 10;
  return save_image_file(file, prefix, static_cast<uint64_t*>(vmap_out));
}

}  // extern "C"
