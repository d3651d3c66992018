// Start-up profiling (startup_profiling.h).
//
// Invariants:
// - The call-counting table is a hash table object whose key vector holds
//   30769 empty-slot markers and whose count vector holds as many fixnum
//   0s; cell nil - 0x339 holds it (a root) and nil - 0x341 is 0.
// - The profiler's entries are the profiler's own; without them, or when
//   they fail, start-up goes on unprofiled.
#include "kernel/startup/startup_profiling.h"

#include "global_table.h"
#include "kernel/alloc/native_body.h"
#include "kernel/alloc/object_alloc.h"
#include "kernel/alloc/vectors.h"
#include "type_table.h"

using namespace lisp;

extern "C" {
extern uint64_t ucl_start_prof;
extern const char* ucl_sample_file;
extern const char* ucl_size_file;
int64_t start_profiler(int64_t type, int64_t samples, int64_t interval, uint64_t bottom, const char* sample_file,
                       const char* size_file, int64_t flag) __attribute__((weak));
int64_t start_sampling(void) __attribute__((weak));
}

namespace {

constexpr int64_t kCountSlots = 30769;
constexpr int64_t kCountThreshold = 20000;
constexpr unsigned kCountTableCell = 0x339, kCountTableAuxCell = 0x341, kEmptySlotCell = 0x191;
constexpr uint64_t kHashTableBytes = 96;

// Root words: 0 the key vector, 1 the count vector.
lisp_obj count_table_body(native_body_frame* f, uint64_t tb, lisp_obj nil, uint64_t, uint64_t, uint64_t) {
  for (int k = 0; k < 2; ++k) {
    f->root(k) = gs_make_svector(tb, make_fixnum(kCountSlots), make_fixnum(TYPE_LONG_GENERAL_VECTOR), nil);
    if (!otherp(f->root(k))) return f->root(k);
  }
  lisp_obj table = nil;
  uint64_t* h = gs_object(tb, kHashTableBytes, 0, &table);
  if (h == nullptr) return table;
  // Both vectors are young, like the table: no store needs the barrier.
  lisp_obj empty = global_cell(nil, kEmptySlotCell);
  uint64_t* keys = object_words(f->root(0));
  uint64_t* counts = object_words(f->root(1));
  for (int64_t i = 0; i < kCountSlots; ++i) {
    keys[2 + i] = empty;
    counts[2 + i] = make_fixnum(0);
  }
  h[0] = make_header(TYPE_HASH_TABLE);
  for (unsigned k = 1; k < kHashTableBytes / 8; ++k) h[k] = nil;
  h[1] = f->root(0);
  h[6] = make_fixnum(kCountThreshold);
  h[8] = f->root(1);
  table = other_reference(h);
  global_cell(nil, kCountTableAuxCell) = 0;
  global_cell(nil, kCountTableCell) = table;
  return nil;
}

}  // namespace

extern "C" __attribute__((visibility("default"), used, noinline)) lisp_obj start_prof(void) {
  if (ucl_start_prof & 4) zyl_native_body_call(count_table_body, 0, 0, 0);
  if ((ucl_start_prof & 3) != 0 && start_profiler != nullptr) {
    start_profiler(int64_t(ucl_start_prof & 3), 100000, 1, 0, ucl_sample_file, ucl_size_file, 1);
    if (start_sampling != nullptr) start_sampling();
  }
  return nilval;
}
