// The one point where the stop-the-world controller reaches the collectors
// and the image writer. Each hook runs on the gc controller thread, with
// every other Lisp thread stopped and the registry mutex held (dodump: after
// the release of the mutex, still stopped). A null hook is skipped: the
// request it would serve is answered without work.
//
// The scavenger and the global collector install their entries here when
// they start; tests install doubles that check the stopped world.
#pragma once
#include <cstdint>

struct gc_collector_hooks {
  void (*scavenge)(uint64_t bytes_wanted);
  void (*global_gc)(int flag);
  int32_t (*ggc_pack)(uint64_t argument);
  void (*ggc_sift)(void);
  void (*gc_resize)(uint64_t first, uint64_t second);
  int32_t (*dodump)(void* vmap, const char* filename, void* header, int flag);
};

// Replaces the hooks (null: all empty). Not while a collection runs.
void set_gc_collector_hooks(const gc_collector_hooks* hooks);
const gc_collector_hooks& gc_hooks(void);
