// Cold-build start-up of the collector. Single-threaded, before Lisp code.
#pragma once
#include <cstdint>

extern "C" {
// The collector's spaces from an empty Lisp heap (set up by setup_heaps):
// root bitmap, global table, old area, code area, new space. Sizes below
// 256 KB end the process; a spread below 1 is corrected with a message.
void GsRebornInit(void);
__attribute__((visibility("default"))) void GsInit(uint64_t old_size, uint64_t new_size,
                                                   uint64_t code_size, int64_t spread,
                                                   uint64_t new_reserve);
}
