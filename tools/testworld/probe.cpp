// The probe entry's body switch and the address relay (probe.h).
#include "tools/testworld/probe.h"

extern "C" {
runtime_entry_body tw_probe = nullptr;
lisp_obj tw_probe_body(entry_frame* f, uint64_t thread_block, lisp_obj nil) {
  return tw_probe ? tw_probe(f, thread_block, nil) : nil;
}
}

namespace tw {
lisp_obj address_relay(const void* address) {
  return World::get().function(TW_RANGE(tw_relay_address),
                               {lisp::make_fixnum(int64_t(reinterpret_cast<uint64_t>(address)))});
}
}  // namespace tw
