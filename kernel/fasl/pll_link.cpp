// Linking a pure library into a running world: set_pll_file maps the file
// and, with every other Lisp thread stopped, link_pll_file redirects heap
// references (symbol names, function constants, code vectors) and return
// addresses on every stack to the library's identical copies.
//
// Invariants:
// - A failed set_pll_file (no path, a path that does not fit, a missing or
//   corrupt file, a pll already in use) prints its message, answers nil and
//   adopts nothing; the session goes on.
// - A function's code entry moves only when it pointed into the code vector
//   being replaced, and by the same offset; any other entry (a wrapper) is
//   kept. A return address moves only when it lies inside a replaced code
//   vector.
// - The cells below nil that compiled code reads for the pure range are
//   refreshed once the library is adopted.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>

#include "global_table.h"
#include "gs_area.h"
#include "kernel/fasl/pure_library.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "kernel/gc/scavenger/object_layout.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/gc/scavenger/scavenger_roots.h"
#include "kernel/gc/scavenger/stack_scan.h"
#include "c_call_record_offsets.h"
#include "lisp_frame_offsets.h"
#include "threadctl_offsets.h"
#include "kernel/startup/heaps.h"
#include "kernel/startup/kernel_entry.h"
#include "kernel/startup/startup_messages.h"
#include "kernel/threads/stop_the_world.h"
#include "runtime_entry.h"
#include "threadctl.h"
#include "kernel/fasl/heap_others_walk.h"
#include "type_table.h"

using namespace lisp;

bool map_pll_file_softly(uint64_t lisp_heap_start);

namespace {

constexpr uint64_t kPllStartCell = 0xb41, kPllEndCell = 0xb49;

uint64_t& word(uint64_t a) { return *reinterpret_cast<uint64_t*>(a); }

// Replaced code vectors: old header -> (new header, size).
std::map<uint64_t, std::pair<uint64_t, uint64_t>>* moved = nullptr;

bool heap_object(lisp_obj v) { return otherp(v) && v >= lisp_heap.start && v < lisp_heap.reserved_end; }

void check_string(uint64_t* slot) {
  lisp_obj v = *slot;
  if (!heap_object(v)) return;
  uint64_t* w = object_words(v);
  uint8_t type = header_type(w[0]);
  lisp_obj pure = 0;
  if (type == TYPE_LONG_STRING && fixnump(w[1]) && fixnum_value(w[1]) >= 0)
    pure = find_cached_string(reinterpret_cast<const uint16_t*>(&w[2]), uint64_t(fixnum_value(w[1])));
  else if (type == TYPE_SHORT_STRING)
    pure = find_cached_string(reinterpret_cast<const uint16_t*>(&w[1]), w[0] >> 8);
  if (pure != 0) *slot = pure;
}

// The code vector's pure copy, or 0; remembered for the stack pass.
uint64_t check_code_vector(uint64_t* slot) {
  lisp_obj v = *slot;
  if (!heap_object(v)) return 0;
  uint64_t h = object_start(v);
  lisp_obj pure = find_cached_codevec(v);
  if (pure == 0) return 0;
  uint64_t size = ausize_other(reinterpret_cast<uint64_t*>(h)) * 16;
  moved->emplace(h, std::make_pair(object_start(pure), size));
  *slot = pure;
  return object_start(pure);
}

void link_object(uint64_t h) {
  uint64_t* w = reinterpret_cast<uint64_t*>(h);
  uint8_t type = header_type(w[0]);
  if (type == TYPE_SYMBOL) {
    check_string(&w[4]);
  } else if (type == TYPE_FUNCTION) {
    uint64_t n = w[0] >> 16;
    for (uint64_t i = 0; i < n; ++i) check_string(&w[9 + i]);
    lisp_obj old = w[4];
    uint64_t old_h = otherp(old) ? object_start(old) : 0;
    uint64_t size = old_h ? ausize_other(reinterpret_cast<uint64_t*>(old_h)) * 16 : 0;
    uint64_t pure_h = check_code_vector(&w[4]);
    if (pure_h != 0 && w[1] >= old_h + 16 && w[1] < old_h + size) w[1] = pure_h + (w[1] - old_h);
  }
}


void move_return_address(uint64_t* slot) {
  uint64_t a = *slot;
  auto it = moved->upper_bound(a);
  if (it == moved->begin()) return;
  --it;
  uint64_t old_h = it->first;
  auto [pure_h, size] = it->second;
  if (a >= old_h + 16 && a < old_h + size) *slot = pure_h + (a - old_h);
}

// Every frame's return address (the word below its base) on a stack whose
// frames were prelinked: the walk follows the links, so no frame is checked
// against a function whose code vector was just replaced.
void move_return_addresses(uint64_t tb, void*) {
  uint64_t r = word(tb + THREAD_BLOCK_CLINK_OFFSET);
  if (!clink_has_lisp_stack(r)) return;
  uint64_t f = word(r + CCR_LISP_SP_OFFSET);
  r = word(r + CCR_PREVIOUS_OFFSET);
  while (clink_has_lisp_stack(r)) {
    uint64_t entered = word(r + CCR_REENTRY_OFFSET);
    for (;;) {
      move_return_address(reinterpret_cast<uint64_t*>(f - 8));
      uint64_t g = word(f + FRAME_LINK_OFFSET);
      if (g == 0 || g == entered) break;
      f = g;
    }
    f = word(r + CCR_LISP_SP_OFFSET);
    r = word(r + CCR_PREVIOUS_OFFSET);
  }
}

}  // namespace

extern "C" void link_pll_file(void) {
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> replaced;
  moved = &replaced;
  prelink_stacks();
  walk_heap_others(link_object);
  gs_for_each_thread(move_return_addresses, nullptr);
  moved = nullptr;
}

void refresh_pll_cells(lisp_obj nil) {
  global_cell(nil, kPllStartCell) = zyl_pll;
  global_cell(nil, kPllEndCell) = zyl_pllend;
}

// set_pll_file(path): t when the pll was mapped and linked, else nil.
extern "C" lisp_obj set_pll_file(uint64_t tb, lisp_obj nil, const char* path) {
  if (path == nullptr || path[0] == 0 || zyl_pll != 0) {
    zylfprintf(stderr, "Unlinking of pll files not supported\n");
    return nil;
  }
  char absolute[PATH_MAX];
  if (std::strlen(path) >= sizeof pll_file || ::realpath(path, absolute) == nullptr ||
      std::strlen(absolute) >= sizeof pll_file) {
    zylfprintf(stderr, std::strlen(path) >= sizeof pll_file ? "The pll file name %s is too long\n"
                                                           : "Can't open pll file %s\n", path);
    return nil;
  }
  std::strcpy(pll_file, absolute);
  if (!map_pll_file_softly(lisp_heap.start)) {
    pll_file[0] = 0;
    return nil;
  }
  if (verbose_startup) zylfprintf(stderr, "Linking %s, ", pll_file);
  threadctl* me = threadctl_from_block(tb);
  int stopped = zyl_stop_world(me);
  link_pll_file();
  refresh_pll_cells(nil);
  if (stopped) zyl_restart_world(me);
  if (verbose_startup) zylfprintf(stderr, "done.\n");
  return nil - 0x7e;
}
