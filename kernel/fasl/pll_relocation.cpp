// Moving the references into a pure library that an image start had to map
// elsewhere: the relocation walk with the library's old range as its pure
// range (every Lisp word of the heap, the lispstatic objects and the root
// cells, and every function's code entry), then the saved words of globs.
//
// Invariants: only words strictly inside the old range change, each once.
// Calling context: image start, one thread, no Lisp running, the heap in
// its final place.
#include "global_table.h"
#include "kernel/fasl/pure_library.h"
#include "kernel/gc/scavenger/mapscan_walkers.h"

extern "C" void relocate_pll_references(uint64_t old_start, uint64_t old_end, int64_t distance) {
  gc_relocate_memory_section(old_start, old_end, distance, ~uint64_t{0}, 0, 0, ~uint64_t{0}, 0, nullptr);
  for (uint64_t& g : globs)
    if (g > old_start && g < old_end) g += uint64_t(distance);
}
