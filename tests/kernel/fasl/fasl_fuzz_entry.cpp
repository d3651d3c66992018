// The fuzz entry (see fasl_fuzz_entry.h): the reader in four world views,
// then the lister. The visitor touches every byte
// of every operand it is handed, so a span that outruns its buffer shows
// under AddressSanitizer.
#include "fasl_fuzz_entry.h"

#include <cstdlib>

#include "kernel/fasl/fasl_lister.h"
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
  // The lister over the same bytes, printing and in toc mode; inputs that
  // call Lisp (evalit, funcallit, evallispobj) are only listed.
  for (bool toc : {false, true}) {
    fasl_memory_source in({data, size});
    fasl_string_sink sink;
    fasl_listing l = fasl_list(in, true, toc, sink);
    if (l.result < -2 || l.result > 0) std::abort();
  }
  return last;
}
