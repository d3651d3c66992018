// The fuzz entry (see fasl_fuzz_entry.h). The visitor touches every byte
// of every operand it is handed, so a span that outruns its buffer shows
// under AddressSanitizer.
#include "fasl_fuzz_entry.h"

#include <cstdlib>

#include "kernel/fasl/fasl_scan.h"

namespace {
struct touching_visitor : fasl_visitor {
  uint64_t sum = 0;
  int item(const fasl_item& it) override {
    for (uint8_t b : it.bytes) sum += b;
    return 0;
  }
};
int drop_all(uint64_t, void*) { return 1; }
}  // namespace

int fasl_fuzz_one(const uint8_t* data, size_t size) {
  int last = 0;
  for (int mode = 0; mode < 4; ++mode) {
    fasl_world_view w;
    w.boot_mode = mode & 1;
    if (mode & 2) w.section_dropped = drop_all;
    fasl_memory_source in({data, size});
    touching_visitor v;
    last = fasl_read(in, w, v);
    if (last < 0 || last > fasl_corrupt) std::abort();
  }
  return last;
}
