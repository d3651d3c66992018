// One scavenge of new space: the driver the gc controller runs with the
// world stopped, its passes, what runs before and after every collection,
// and the service of the requests Lisp threads make.
//
// Phases of a pass (scavenge1), in order:
//   1. from-space described (setGsNewFrom); code tree built; flip
//      (pre_adjust_areas): the other half becomes the allocation (to-) half;
//   2. scan pointers set (tenure and copy catch-up); per-thread set-up;
//   3. roots: stacks, global cells and thread records, external slots, the
//      dirty cards of old space;
//   4. catch-up until nothing new is copied; sysvector chain checked;
//      post_adjust_areas.
// A pass repeats only while space is short and no growth failed, so the loop
// is bounded by the space policy. InScavenge is 1 exactly while scavenge1
// runs. When gs_verify_collections is set the heap verifier runs before and
// after every collection, where the before- and after-gc hooks run.
// Calling context: world stopped, collecting thread (scavenge, scavenge1,
// GsEnter, GsExit); the request service on a requesting thread behind its
// call record.
#pragma once
#include <cstdint>

extern "C" {
void scavenge(uint64_t needed);
void scavenge1(uint64_t needed);
void GsEnter(int global);
int GsExit(uint64_t needed, int global);
void setGsNewFrom(void);
void last_scavenge_cleanup(void);
void init_ut(void);
void computeut(int global);
void GsAdjTotAlloc(int add);
void GsNoteFailedSbrkError(uint64_t need, uint64_t oldreq, uint64_t bmap, uint64_t sbrkamt,
                           uint64_t hlimit, uint64_t failcode);
int require_new_cons(uint64_t generation);
void dbh_bp_gc_done(void);

// Space policy.
void pre_adjust_areas(void);
void post_adjust_areas(void);
int gsgc_short_space(uint64_t needed, uint64_t generation);
int64_t gsgc_min_newavl(uint64_t needed, int expand);
uint64_t scavenge_setfence(uint64_t address);
int limited_setbrk(uint64_t bytes, uint64_t* out);

// The stop-the-world controller's scavenge (gc_hooks.h): world stopped, on
// the controller thread; the registry's threads are the stacks scanned.
void scavenge_all(uint64_t needed);
// Serves the request stored in a thread block (codes 1-6) on the calling
// thread; the request seam of the allocator's stand-in.
void gs_serve_gc_request(uint64_t thread_block);
// The thread whose stack the request service scans besides the registered ones.
extern uint64_t gs_requesting_thread;
// Run the heap verifier before and after every collection; fill each
// evacuated half with int3 bytes (both on in the stress tree).
extern int gs_verify_collections;
// Every this many scavenges one runs as a global collection (0: never; 4 in
// the stress tree).
extern uint64_t gs_global_every, gs_scavenges_since_global;
extern int gs_poison_vacated;
}
