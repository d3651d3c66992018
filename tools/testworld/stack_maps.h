// Functions of the test world with real stack maps: the gc_info of a code
// range is built from the table its MAPPED_CALLs recorded (stack_map_code.S).
#pragma once
#include <cstdint>
#include <initializer_list>

#include "tools/testworld/testworld.h"

extern "C" {
extern const uint8_t tw_mapped_locals[], tw_mapped_locals_end[];
extern const uint64_t tw_mapped_locals_maps[], tw_mapped_locals_maps_end[];
}

namespace tw {

// The frame shape a map describes (gc_info words 4 to 7) and the local count.
struct frame_shape {
  uint64_t lifo = 0, after_lifo = 0x30, locals_distance = 0, raw_top = 0;
  unsigned locals = 0;
};

// A compiled function over `code` whose word 6 is a gc_info with one pc entry
// and one record (lifo count 1 byte, then the liveness bits) per recorded
// call, and whose word 8 is the local count.
lisp_obj mapped_function(code_range code, const uint64_t* maps, const uint64_t* maps_end,
                         const frame_shape& shape, std::initializer_list<lisp_obj> constants = {});

}  // namespace tw
