// The gc controller's entries for the heap-shaping requests, with no
// requesting thread besides the registered ones (the controller scans
// those). They use no worker; a global collection they run (a scavenge may
// become one) takes the collection lock itself.
#include "kernel/gc/global/heap_shaping.h"
#include "kernel/gc/scavenger/scavenge_cycle.h"

namespace {
template <class F>
auto on_controller(F f) {
  uint64_t saved = gs_requesting_thread;
  gs_requesting_thread = 0;
  struct restore {
    uint64_t s;
    ~restore() { gs_requesting_thread = s; }
  } r{saved};
  return f();
}
}  // namespace

extern "C" {
int32_t ggc_pack_controller_entry(uint64_t keep) { return on_controller([&] { return ggc_pack(keep); }); }
void ggc_sift_controller_entry(void) { on_controller([] { ggc_sift(); }); }
void gc_resize_controller_entry(uint64_t other, uint64_t code) {
  on_controller([&] { gc_resize(other, code); });
}
}
