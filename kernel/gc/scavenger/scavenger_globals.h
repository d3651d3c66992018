// The scavenger's own globals (cycle, copying and tenuring), under the names
// images, Lisp code and debuggers know them by. Written only while the world
// is stopped, on the collecting thread, unless a comment says otherwise.
#pragma once
#include <cstdint>

#include "kernel/gc/scavenger/pending_foundation.h"

#include "kernel/startup/zylmalloc.h"  // zylmalloc_frees
