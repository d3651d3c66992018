// A runtime entry with a C++ body chosen by the test (tw_probe_entry in
// alloc_code.S, behind the real adapter), and a Lisp function that calls any
// such address with its arguments: the way a test runs C++ code inside a
// runtime-entry frame reached from Lisp, where the collector's stack scan
// sees the frames exactly as it sees a kernel entry's.
#pragma once
#include <cstdint>

#include "runtime_entry.h"
#include "tools/testworld/testworld.h"

extern "C" {
extern const uint8_t tw_relay_address[], tw_relay_address_end[];
void tw_probe_entry(void);
// The body tw_probe_entry runs; a test sets it before the call.
extern runtime_entry_body tw_probe;
}

namespace tw {
// A function calling the Lisp-convention entry at `address` with its own
// arguments.
lisp_obj address_relay(const void* address);
// The function calling tw_probe_entry.
inline lisp_obj probe_relay() {
  return address_relay(reinterpret_cast<const void*>(&tw_probe_entry));
}
}  // namespace tw
