// External slot managers: callbacks by which native code reports the slots
// of its own data that hold Lisp references, so that collections update them.
//
// Invariants:
// - A manager is on the list from register_external_slot_manager to
//   unregister_external_slot_manager; the list is newest first.
// - Registration, unregistration and every walk of the list hold one lock, so
//   a foreign thread (un)registering while a collection walks the list waits
//   for the walk to end; a callback must not (un)register managers itself.
// Calling context: the exports from any thread; scan_external_slots with the
// world stopped (collector); may not allocate on the Lisp heap.
#pragma once
#include <cstdint>

extern "C" {
using external_slot_proc = void (*)(uint64_t* slot);
using external_slot_callback = void (*)(external_slot_proc proc, void* user_data);

struct external_slot_manager {
  external_slot_manager* next;
  external_slot_callback callback;
  void* user_data;
};

__attribute__((visibility("default"))) external_slot_manager* register_external_slot_manager(
    external_slot_callback callback, void* user_data);
__attribute__((visibility("default"))) int unregister_external_slot_manager(
    external_slot_manager* record);
void scan_external_slots(external_slot_proc proc);
// Heap relocation with managers registered is refused (fatal).
void mapscan_external_slots(void* state);
void ignoreit(void);

extern external_slot_manager* external_slot_managers;
}
