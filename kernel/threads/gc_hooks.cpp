// The collector hook point (gc_hooks.h). Written only while no collection
// runs; read by the gc controller thread.
#include "kernel/threads/gc_hooks.h"

namespace {
gc_collector_hooks installed{};
}

void set_gc_collector_hooks(const gc_collector_hooks* hooks) {
  installed = hooks ? *hooks : gc_collector_hooks{};
}

const gc_collector_hooks& gc_hooks(void) { return installed; }
