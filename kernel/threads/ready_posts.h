// The count of posts of ready_for_gc, made just before each post: the
// controller watches it while it spins for stopping threads, instead of
// trying the semaphore over and over (each try takes the semaphore's lock,
// which the posters need).
//
// Invariants:
// - It only grows; every post of ready_for_gc by a stopping thread counts
//   one, before the post, so a count beyond the units taken means a unit is
//   there or on its way.
#pragma once
#include <atomic>
#include <cstdint>

inline std::atomic<uint64_t> ready_for_gc_posts{0};
