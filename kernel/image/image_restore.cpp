// Image restore: restore_image_file checks the whole image first
// (image_check.cpp), then places the zylmalloc heap and the Lisp heap at
// their saved addresses, maps the heap areas from the file copy-on-write
// and executable (or reads them with -Im, or from the page-file store the
// image names), brings back the kernel data and
// continues on the image road (lisp_main_reborn).
//
// Invariants:
// - No memory is placed and no kernel global changes before the checks
//   pass: a refused image leaves the process as it found it, with the
//   system's message, and lisp_main reports the restore's failure.
// - The zylmalloc heap comes back at its saved address; the Lisp heap does
//   too unless its saved range is taken (or ZYLHEAPRELOCDEBUG asks), when it
//   is placed elsewhere and every pointer into it is moved
//   (heap_relocation.cpp). The kernel library is linked at a fixed base, so
//   nothing the heap refers to in the kernel moved.
// - A mapped image's file stays open for the life of the process.
// - A heap's range is held (a placeholder) from the moment it is found
//   free until views and memory replace it piece by piece: no other
//   mapping can take it between the search and the placing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "global_table.h"
#include "kernel/gc/scavenger/collector_errors.h"
#include "kernel/gc/scavenger/collector_init.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "kernel/image/image_check.h"
#include "kernel/image/heap_relocation.h"
#include "kernel/image/image_format.h"
#include "kernel/image/image_store.h"
#include "kernel/os/kernel_messages.h"
#include "kernel/startup/heaps.h"
#include "kernel/startup/kernel_entry.h"
#include "kernel/startup/pending_entries.h"
#include "kernel/startup/static_functions.h"
#include "kernel/fasl/code_file.h"
#include "kernel/fasl/pure_library.h"
#include "kernel/threads/thread_lifecycle.h"
#include "kernel/threads/thread_registry.h"
#include "platform/win32_memory.h"
#include "platform/win32_threads.h"
#include "platform/win32_base.h"

extern "C" {
void probe_stack_execution(void);
void GsRebornInit(void);
extern uint64_t GsNewTop, GsNewTopLV;
void lisp_main_reborn(int argc, char** argv, char* envp);

int locate_free_space(heap_descriptor* heap, int64_t* offset);
// As locate_free_space, with any new place below limit (0: anywhere).
int locate_free_space_below(heap_descriptor* heap, int64_t* offset, uint64_t limit);
void force_heap_relocation(heap_descriptor* heap);
}

namespace {

using namespace image;

bool read_at(int fd, uint64_t at, void* into, uint64_t n) {
  auto* p = static_cast<uint8_t*>(into);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n > 0x70000000 ? 0x70000000 : n, off_t(at));
    if (r <= 0) return false;
    p += r;
    at += uint64_t(r);
    n -= uint64_t(r);
  }
  return true;
}

// A copy-on-write, executable view of [offset, offset + n) of the file at
// exactly address.
bool map_exactly(HANDLE mapping, uint64_t offset, uint64_t n, uint64_t address) {
  void* p = MapViewOfFileEx(mapping, FILE_MAP_COPY | FILE_MAP_EXECUTE, DWORD(offset >> 32),
                            DWORD(offset & 0xffffffffu), n, reinterpret_cast<void*>(address));
  return p == reinterpret_cast<void*>(address);
}

// A heap's range is held from the moment it is chosen: as a placeholder,
// whose pieces the restore then replaces in address order by views and by
// memory, so no piece is ever free for another mapping to take.
struct held_range {
  uint64_t lo = 0, hi = 0;  // the part still held
};
held_range held[2];

uint64_t hold_placeholder(uint64_t at, uint64_t size) {
  size = (size + 0xffff) & ~uint64_t{0xffff};
  void* p = VirtualAlloc2(nullptr, reinterpret_cast<void*>(at), size, MEM_RESERVE | MEM_RESERVE_PLACEHOLDER,
                          PAGE_NOACCESS, nullptr, 0);
  return p ? reinterpret_cast<uint64_t>(p) : va_failed;
}

bool hold(uint64_t lo, uint64_t hi) {
  for (held_range& h : held) {
    if (h.lo < h.hi) continue;
    h = {lo, hi};
    return true;
  }
  return false;
}

held_range* held_at(uint64_t a) {
  for (held_range& h : held)
    if (a >= h.lo && a < h.hi) return &h;
  return nullptr;
}

// Takes [h.lo, a + n) out of the held range h: what lies below a is given
// back, [a, a + n) becomes a placeholder of its own to replace.
bool take_from(held_range& h, uint64_t a, uint64_t n) {
  if (a > h.lo) {
    if (!VirtualFree(reinterpret_cast<void*>(h.lo), a - h.lo, MEM_RELEASE | MEM_PRESERVE_PLACEHOLDER) ||
        !VirtualFree(reinterpret_cast<void*>(h.lo), 0, MEM_RELEASE))
      return false;
  }
  h.lo = a + n;
  return n == 0 || VirtualFree(reinterpret_cast<void*>(a), n, MEM_RELEASE | MEM_PRESERVE_PLACEHOLDER);
}

// Memory (va_reserve or va_reserve_commit) at [a, a + n): over the held
// range where it lies in one, else as virtual_alloc places it.
uint64_t place_memory(uint64_t a, uint64_t n, int kind) {
  held_range* h = held_at(a);
  if (h == nullptr) return virtual_alloc(a, n, kind);
  uint64_t in = n < h->hi - a ? n : h->hi - a;
  if (!take_from(*h, a, in)) return va_failed;
  DWORD type = MEM_RESERVE | MEM_REPLACE_PLACEHOLDER | (kind == va_reserve ? 0 : MEM_COMMIT);
  DWORD protect = kind == va_reserve ? PAGE_NOACCESS : PAGE_EXECUTE_READWRITE;
  if (VirtualAlloc2(nullptr, reinterpret_cast<void*>(a), in, type, protect, nullptr, 0) == nullptr) return va_failed;
  if (in < n && virtual_alloc(a + in, n - in, kind) == va_failed) return va_failed;
  return a;
}

// A view of the file at exactly [a, a + n), over the held range there.
bool place_view(HANDLE mapping, uint64_t offset, uint64_t n, uint64_t a) {
  held_range* h = held_at(a);
  if (h == nullptr || a + n > h->hi) return map_exactly(mapping, offset, n, a);
  if (!take_from(*h, a, n)) return false;
  void* p = MapViewOfFile3(mapping, nullptr, reinterpret_cast<void*>(a), offset, n, MEM_REPLACE_PLACEHOLDER,
                           PAGE_EXECUTE_WRITECOPY, nullptr, 0);
  return p == reinterpret_cast<void*>(a);
}

// What is still held once both heaps are in place goes back.
void release_held() {
  for (held_range& h : held) {
    if (h.lo < h.hi) VirtualFree(reinterpret_cast<void*>(h.lo), 0, MEM_RELEASE);
    h = {};
  }
}

// The kernel data, from the checked copy, through the stream's reader.
bool restore_kernel_data(const checked_image& c) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return false;
  bool ok = ::write(pipefd[1], c.kernel_data, sizeof c.kernel_data) == ssize_t(sizeof c.kernel_data);
  ::close(pipefd[1]);
  marsh_stream s{};
  s.fd = pipefd[0];
  s.write_mode = 0;
  if (ok) marshall_c_data(&s);
  ::close(pipefd[0]);
  return ok && !s.error;
}

}  // namespace

// Reserves want bytes somewhere below limit (chunk-aligned), or anywhere
// when limit is 0. The address, or va_failed.
static uint64_t reserve_below(uint64_t want, uint64_t limit) {
  if (limit == 0) return hold_placeholder(0, want);
  // From just below the limit downward in 1 GB steps, above the first 4 GB.
  for (uint64_t top = limit / ChunkSize * ChunkSize; top >= want + 0x100000000ull; top -= 0x40000000ull) {
    uint64_t at = (top - want) / ChunkSize * ChunkSize;
    if (ok_to_map(at, at + want) && hold_placeholder(at, want) == at) return at;
  }
  return va_failed;
}

extern "C" int locate_free_space(heap_descriptor* heap, int64_t* offset) {
  return locate_free_space_below(heap, offset, 0);
}

extern "C" int locate_free_space_below(heap_descriptor* heap, int64_t* offset, uint64_t limit) {
  uint64_t used = heap->committed_end - heap->start;
  // The saved range, held as it is found free; it stays held (below) until
  // the restore puts the heap there.
  if (ok_to_map(heap->start, heap->start + used) &&
      (used == 0 || hold_placeholder(heap->start, used) == heap->start)) {
    if (used != 0) hold(heap->start, heap->start + ((used + 0xffff) & ~uint64_t{0xffff}));
    *offset = 0;
    return 1;
  }
  // The range is taken: room right above the old reservation, or anywhere
  // (below limit when one is given).
  uint64_t want = heap->desired_end - heap->start;
  uint64_t above = round_up(heap->desired_end, ChunkSize);
  uint64_t size = want;
  uint64_t got = limit == 0 || above + want <= limit ? hold_placeholder(above, want) : va_failed;
  if (got == va_failed) got = reserve_below(size = want + ChunkSize, limit);
  if (got == va_failed) got = reserve_below(size = used + ChunkSize, limit);
  if (got == va_failed) return 0;
  uint64_t start = round_up(got, ChunkSize);
  hold(got, got + ((size + 0xffff) & ~uint64_t{0xffff}));
  // The part below the chunk boundary goes back at once.
  if (start > got && !take_from(*held_at(got), start, 0)) return 0;
  *offset = int64_t(start - heap->start);
  heap->start += uint64_t(*offset);
  heap->brk += uint64_t(*offset);
  heap->committed_end += uint64_t(*offset);
  heap->desired_end += uint64_t(*offset);
  heap->reserved_end += uint64_t(*offset);
  return 1;
}

extern "C" void force_heap_relocation(heap_descriptor* heap) {
  virtual_alloc(heap->start + 4 * ChunkSize, 2 * ChunkSize, va_reserve);
}

extern "C" void restore_image_file(const char* path, int argc, char** argv, char* envp) {
  int debug = std::getenv("ZYL_STARTUP_DEBUG") != nullptr;
  bool disallow_mapping = argc > 1 && std::strcmp(argv[1], "-Im") == 0;
  // The probe sets its flags; a private file mapping is executable on this
  // host whatever the stack allows, so only -Im decides.
  probe_stack_execution();
  bool mapping = !disallow_mapping;
  if (verbose_startup) zylprintf("%s %s\n", mapping ? "Mapping" : "Reading", path);

  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    zylfprintf(stderr, "Cannot open file %s\n", path);
    return;
  }
  static checked_image c;
  if (!check_image(fd, path, &c)) {
    ::close(fd);
    return;
  }
  // Heap bytes in a page-file store are read from it, never mapped.
  if (c.store) mapping = false;
  auto read_heap_bytes = [&](uint64_t offset, void* into, uint64_t n) {
    return c.store ? image::read_imagestore(c.store, c.prefix + offset, into, n)
                   : read_at(fd, c.prefix + offset, into, n);
  };

  ChunkSize = uint64_t(GsWorstCasePagesize());
  lisp_heap = c.h.lisp;
  zylmalloc_heap = c.h.zylmalloc;
  lisp_heap.committed_end = round_up(lisp_heap.brk, ChunkSize);
  zylmalloc_heap.committed_end = round_up(zylmalloc_heap.brk, ChunkSize);
  if (std::getenv("ZYLHEAPRELOCDEBUG")) force_heap_relocation(&lisp_heap);
  if (std::getenv("ZYLMALLOCHEAPRELOCDEBUG")) force_heap_relocation(&zylmalloc_heap);

  if (verbose_startup) zylprintf("Setting up zylmalloc heap, ");
  if (!locate_free_space(&zylmalloc_heap, &zylmalloc_heap_offset)) {
    zyl_map_failure("locate enough free space to restore zylmalloc heap");
    return;
  }
  if (zylmalloc_heap_offset != 0) {
    zylfprintf(stderr, "Zylmalloc heap is being relocated by %lld bytes\n",
               static_cast<long long>(zylmalloc_heap_offset));
    zylfprintf(stderr, "Zylmalloc heap has to be relocated -- this isn't supported yet\n");
    return;
  }
  if (verbose_startup) zylprintf("Setting up Lisp heap.\n");
  // A moved Lisp heap stays below the zylmalloc heap.
  if (!locate_free_space_below(&lisp_heap, &lisp_heap_offset, zylmalloc_heap.start)) {
    zyl_map_failure("locate enough free space to restore lisp heap");
    return;
  }
  if (lisp_heap_offset != 0) {
    if (debug)
      zylfprintf(stderr, "lisp heap being relocated by %lld bytes\n",
                 static_cast<long long>(lisp_heap_offset));
    for (uint32_t i = 0; i < c.table.count; ++i)
      if (c.table.entries[i].size != 0) c.table.entries[i].address += uint64_t(lisp_heap_offset);
  }

  if (zylmalloc_heap.start < lisp_heap.reserved_end) {
    zylfprintf(stderr, "Zylmalloc heap (0x%llx) must be above lisp heap (0x%llx)\n",
               static_cast<unsigned long long>(zylmalloc_heap.start),
               static_cast<unsigned long long>(lisp_heap.start));
    return;
  }

  HANDLE mapping_object = nullptr;
  if (mapping) {
    HANDLE file = platform_file_handle(fd);
    mapping_object = file ? CreateFileMappingA(file, nullptr, PAGE_EXECUTE_WRITECOPY, 0, 0, nullptr)
                          : nullptr;
    if (!mapping_object) {
      zylfprintf(stderr, "Can't map in the pages, will just read them (err=%d)\n", int(GetLastError()));
      mapping = false;
    }
  }

  // The zylmalloc heap: its data, then the rest of its reservation.
  uint64_t zm_bytes = zylmalloc_heap.brk > zylmalloc_heap.start
                          ? round_up(zylmalloc_heap.brk - zylmalloc_heap.start, ChunkSize)
                          : 0;
  uint64_t current = zylmalloc_heap.start;
  if (mapping && zm_bytes) {
    if (!place_view(mapping_object, c.prefix + c.h.zylmalloc_data_offset, zm_bytes, current)) {
      zyl_map_failure("map in zylmalloc data");
      return;
    }
    current += zm_bytes;
  }
  if (current < zylmalloc_heap.reserved_end &&
      (std::getenv("ZYLFORCEMAPFAILURE") ||
       place_memory(current, zylmalloc_heap.reserved_end - current, va_reserve) == va_failed)) {
    zyl_map_failure("reserve the rest of the zylmalloc space");
    return;
  }
  if (current < zylmalloc_heap.committed_end &&
      virtual_alloc(current, zylmalloc_heap.committed_end - current, va_commit) == va_failed) {
    zyl_map_failure("get swap space for zylmalloc data");
    return;
  }
  if (!mapping && zm_bytes &&
      !read_heap_bytes(c.h.zylmalloc_data_offset, reinterpret_cast<void*>(zylmalloc_heap.start),
                       zylmalloc_heap.brk - zylmalloc_heap.start)) {
    zylfprintf(stderr, "Zylmalloc space read failed\n");
    return;
  }

  // The Lisp heap: its areas mapped (gaps committed), or committed whole
  // and read; then the rest of the reservation.
  current = lisp_heap.start;
  if (mapping) {
    for (uint32_t i = 0; i < c.table.count; ++i) {
      const area_entry& e = c.table.entries[i];
      if (e.size == 0) continue;
      if (e.address > current && place_memory(current, e.address - current, va_reserve_commit) == va_failed) {
        zyl_map_failure("allocate memory");
        return;
      }
      if (!place_view(mapping_object, c.prefix + e.offset, e.size, e.address)) {
        zyl_map_failure("map the image file where it needs to be mapped");
        return;
      }
      current = e.address + e.size;
    }
  }
  if (current < lisp_heap.committed_end &&
      place_memory(current, lisp_heap.committed_end - current, va_reserve_commit) == va_failed) {
    zyl_map_failure("commit the last region");
    return;
  }
  if (lisp_heap.committed_end < lisp_heap.reserved_end) {
    uint64_t rest = lisp_heap.reserved_end - lisp_heap.committed_end;
    bool placed = held_at(lisp_heap.committed_end) != nullptr
                      ? place_memory(lisp_heap.committed_end, rest, va_reserve) != va_failed
                      : ok_to_map(lisp_heap.committed_end, lisp_heap.reserved_end) &&
                            virtual_alloc(lisp_heap.committed_end, rest, va_reserve) != va_failed;
    if (!placed) {
      uint64_t got = scale_reserve(lisp_heap.committed_end, rest);
      lisp_heap.reserved_end = lisp_heap.committed_end + got;
      zylfprintf(stderr,
                 "Temporarily scaling back lisp reserved region from %lld to\n%lld bytes. Scaling "
                 "back is normal and is typically not a matter\nfor concern.  This message is "
                 "printed for record only.\n",
                 static_cast<long long>(lisp_heap.desired_end - lisp_heap.start),
                 static_cast<long long>(lisp_heap.reserved_end - lisp_heap.start));
    }
  }
  release_held();
  if (!mapping) {
    for (uint32_t i = 0; i < c.table.count; ++i) {
      const area_entry& e = c.table.entries[i];
      if (e.size != 0 && !read_heap_bytes(e.offset, reinterpret_cast<void*>(e.address), e.size)) {
        zylfprintf(stderr, "Read error from image file\n");
        return;
      }
    }
  }

  // The kernel data: the globals that came with the heap.
  if (!restore_kernel_data(c)) {
    zylfprintf(stderr, "Error restoring C data\n");
    return;
  }
  set_gdb_link();
  GsNewTopLV = GsNewTop + 16;
  if (verbose_startup) {
    zylprintf("Lisp Heap\n reserved: %lld (0x%llx) to %lld (0x%llx) desired,\n %lld (0x%llx) actual = %lld bytes\n",
              (long long)lisp_heap.start, (unsigned long long)lisp_heap.start,
              (long long)lisp_heap.desired_end, (unsigned long long)lisp_heap.desired_end,
              (long long)lisp_heap.reserved_end, (unsigned long long)lisp_heap.reserved_end,
              (long long)(lisp_heap.reserved_end - lisp_heap.start));
    zylprintf(" currently using %lld bytes\n", (long long)(lisp_heap.committed_end - lisp_heap.start));
    zylprintf("Zylmalloc Heap\n reserved %lld: (0x%llx) to %lld (0x%llx) desired,\n %lld (0x%llx) actual = %lld bytes\n",
              (long long)zylmalloc_heap.start, (unsigned long long)zylmalloc_heap.start,
              (long long)zylmalloc_heap.desired_end, (unsigned long long)zylmalloc_heap.desired_end,
              (long long)zylmalloc_heap.reserved_end, (unsigned long long)zylmalloc_heap.reserved_end,
              (long long)(zylmalloc_heap.reserved_end - zylmalloc_heap.start));
    zylprintf(" currently using %lld bytes\n",
              (long long)(zylmalloc_heap.committed_end - zylmalloc_heap.start));
  }
  // The static function objects did not move with the kernel's fixed base;
  // a saved table that disagrees with this kernel's is refused.
  if (rs_count_runsys_names() > 50) {
    zylsyserror("Too many runtime functions to relocate", 0, 1, 0);
    return;
  }
  lisp_obj saved_statics = lisp::global_cell(nilval + uint64_t(lisp_heap_offset), GC_STATIC_FUNCTION_VECTOR);
  if (lisp::otherp(saved_statics)) {
    uint64_t addresses[50];
    int64_t distances[50];
    if (rs_determine_runsys_relocation(saved_statics + uint64_t(lisp_heap_offset), addresses, distances) != 0) {
      zylfprintf(stderr, "The image's static runtime functions do not match this kernel's\n");
      return;
    }
  }
  // The hook lists and the static-function vector do not survive a restore;
  // emptied before a move, the walk never meets the saved vector's objects
  // (kernel data that link_rs_names fills only later). They get the saved
  // nil, which the move turns into the new one with every other value.
  for (unsigned k : {unsigned(GC_BEFORE_GC_HOOKS), unsigned(GC_AFTER_GC_HOOKS), unsigned(GC_STATIC_FUNCTION_VECTOR)})
    lisp::global_cell(nilval + uint64_t(lisp_heap_offset), k) = nilval;
  if (lisp_heap_offset != 0)
    gc_relocate_heap(lisp_heap.start - uint64_t(lisp_heap_offset),
                     lisp_heap.reserved_end - uint64_t(lisp_heap_offset), lisp_heap_offset);
  // The pure library the image was saved with, found again and checked;
  // elsewhere than it lay, every reference into it moves with it.
  if (zyl_pll != 0) {
    reborn_find_pll_file(verbose_startup);
    uint64_t old_pll = zyl_pll, old_end = zyl_pllend;
    int64_t pll_distance = map_pll_file(lisp_heap.start);
    if (pll_distance != 0) {
      relocate_pll_references(old_pll, old_end, pll_distance);
      map_pll_from_addr(old_pll + uint64_t(pll_distance));
    }
  }
  jc_start();
  restoreglobs();
  lisp_obj nil = nilval;
  lisp::global_cell(nil, GC_BEFORE_GC_HOOKS) = nil;
  lisp::global_cell(nil, GC_AFTER_GC_HOOKS) = nil;
  lisp::global_cell(nil, GC_STATIC_FUNCTION_VECTOR) = nil;
  if (!mapping) ::close(fd);
  if (c.store) CloseHandle(c.store);
  if (c.h.version == kOldVersion)
    for (uint64_t a = GsOldAreas; a != 0; a = reinterpret_cast<gs_area*>(a)->next)
      reinterpret_cast<gs_area*>(a)->kind = 0;
  lisp_main_reborn(argc, argv, envp);
}

extern "C" void lisp_main_reborn(int argc, char** argv, char* envp) {
  determine_host_os();
  ipc_pre_init();
  sv_argc = argc;
  sv_argv = argv;
  sv_envp = envp;
  setvbuf(stdout, nullptr, _IOLBF, 512);
  setvbuf(stderr, nullptr, _IOLBF, 512);
  reborn_find_bundle_file();
  GsRebornInit();
  *globreg = lisp_tls_index;
  preset_early_entry_points();
  init_system_stack_size();
  initialize_thread_registry();
  setupstack_xhandler(-1);
  lisp_exit(0);
}
