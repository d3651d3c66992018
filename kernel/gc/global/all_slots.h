// Every reference slot and code address of the system, once each: the
// stacks (precise words, return addresses, verified conservative words), the
// conses and other objects of every old area and of new space's allocation
// half, the global cells, thread records and binding stacks, the static
// functions, external slots and lispstatic objects. The sift and the pack
// rewrite references through it.
// Calling context: world stopped, gc controller thread; new space described
// by GsNewFromArea (setGsNewFrom) and the stacks pre-linked.
#pragma once
#include <cstdint>

extern "C" {
using ggc_slot_fn = void (*)(uint64_t* slot);
void ggc_scan_all_slots(ggc_slot_fn slot, ggc_slot_fn retaddr);
// The same without the stacks, for a caller that scanned them before objects
// moved (a frame is decoded through its function object).
void ggc_scan_slots_off_stacks(ggc_slot_fn slot, ggc_slot_fn retaddr);
}
