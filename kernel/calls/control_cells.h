/* Global cells (nil - k) read by the control-transfer entries that the
   global table header does not name yet (#define only, for .S and C++). */
#pragma once
#define GC_LIST_LENGTH_SYMBOL 0x2d1
#define GC_FWRAP_TABLE 0x181
#define GC_FWRAP_HANDLER_SYMBOL 0x8d1
#define GC_WRAPPER_FALLBACK_SYMBOL 0x301
/* Bindings: the thread's binding stack grows by this many entries. */
#define BINDSTACK_GROW_ENTRIES 64
/* Values vectors are made with at least this many slots beyond the count. */
#define MV_VECTOR_MIN_SLOTS 21
