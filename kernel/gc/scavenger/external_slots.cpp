// External slot managers (external_slots.h).
#include "kernel/gc/scavenger/external_slots.h"

#include <mutex>

#include "kernel/gc/scavenger/collector_errors.h"
#include "kernel/startup/zylmalloc.h"

extern "C" {
external_slot_manager* external_slot_managers = nullptr;
}

namespace {
// Keeps (un)registration apart from walks of the list.
std::mutex managers_lock;
}  // namespace

extern "C" {

external_slot_manager* register_external_slot_manager(external_slot_callback callback,
                                                      void* user_data) {
  auto* record = static_cast<external_slot_manager*>(
      zylmalloc_or_die(sizeof(external_slot_manager), "zylmalloc an external slot manager struct"));
  record->callback = callback;
  record->user_data = user_data;
  // The record is allocated and filled in before the lock is taken, so a walk never meets a
  // half-built entry and allocation never holds up a walk.
  std::lock_guard<std::mutex> hold(managers_lock);
  record->next = external_slot_managers;
  external_slot_managers = record;
  return record;
}

int unregister_external_slot_manager(external_slot_manager* record) {
  {
    std::lock_guard<std::mutex> hold(managers_lock);
    // link points at the pointer that leads to the current record, first the list head and then
    // each next field, so removing the newest record needs no special case.
    external_slot_manager** link = &external_slot_managers;
    while (*link != nullptr && *link != record) link = &(*link)->next;
    // A record that is not on the list, null included, gives 0 and is not freed. The search
    // compares addresses only and never reads through the argument.
    if (*link == nullptr) return 0;
    *link = record->next;
  }
  zylfree(record, 0);
  return 1;
}

void scan_external_slots(external_slot_proc proc) {
  std::lock_guard<std::mutex> hold(managers_lock);
  for (external_slot_manager* m = external_slot_managers; m != nullptr; m = m->next)
    m->callback(proc, m->user_data);
}

void mapscan_external_slots(void*) {
  bool any;
  {
    std::lock_guard<std::mutex> hold(managers_lock);
    any = external_slot_managers != nullptr;
  }
  // The lock covers just the test and is released by now, so the fatal error is not raised with it
  // held.
  if (any) zylsyserror("attempt to relocate external data", 100, 1, 0);
}

void ignoreit(void) {}
}
