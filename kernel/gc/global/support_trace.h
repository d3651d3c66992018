// The support trace: for one pending request, at the end of the scavenge
// that serves it and with the world still stopped, one chain of references
// from a root of the collector to a target object, written into the
// requester's result vector as (object, slot) steps.
//
// Invariants:
// - tether_ctl holds 0 or one request that passed tether_request_ok; it is
//   installed only by compare-and-swap from 0 and is a root slot of every
//   collector (the request vector is kept and moved with it).
// - The trace moves and allocates nothing: the path lives in the result
//   vector, written through the store barrier; the visited set is the
//   global collector's mark bitmap (over every old area and new space) and
//   the lispstatic marks; the search keeps its stack in the result vector.
// - The opened old-area fence, the bitmap's range and the lispstatic marks
//   are restored on every path out of record_tether.
// - Every element read is bounds-checked against its vector: a request whose
//   elements changed into a bad shape after installation is not served.
//
// Result protocol of the searches: a count (8 or more) when a path was
// found (word 0 holds it), 0 when the search ended without one (word 0 nil),
// a negative value when the path outgrew the result vector (word 0 left).
//
// Calling context: set_tether_ctl on any thread; everything else on the
// collecting thread with the world stopped.
#pragma once
#include <cstdint>

#include "lisp_object.h"

// Root ids of the result's word 1 (the global area's slots are numbered by
// their cell number instead; closed-area objects have nil).
enum : int64_t {
  kTetherPackageSymbol = -1,
  kTetherStaticFunction = -2,
  kTetherThread = -3,
  kTetherRescan = -4,
  kTetherNil = -5,
  kTetherT = -6,
  kTetherStackSlot = -7,
  kTetherDynamicObject = -8,
  kTetherPackage = -9,
  kTetherConservative = -10,
};

extern "C" {
// 1 installed, 0 another request pending (nothing changes), -1 a bad
// request (nothing installed).
__attribute__((visibility("default"))) int64_t set_tether_ctl(lisp_obj request);
// The request's shape: a long general vector of at least 6 elements whose
// element 0 (holder) is a long general vector, element 1 nil or a fixnum
// index inside the holder, element 2 (result) a long general vector of at
// least 8 elements.
int tether_request_ok(lisp_obj request);
// Serves one request with the world stopped (nothing when it is bad).
void record_tether(lisp_obj request);
// The scavenge driver's end: serves the pending request, then clears it.
void serve_tether_request(void);
// An empty place for a native debugger's breakpoint.
lisp_obj tether_bp(void);
}
