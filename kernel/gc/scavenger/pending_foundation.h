// Stand-ins for the new-space and area globals that the allocator defines;
// weak, so the allocator's definitions win once both are linked.
#pragma once
#include <cstdint>

extern "C" {
extern uint64_t GsNewFence;
extern uint64_t GsNewTop;
extern uint64_t GsNewFenceLV;
extern uint64_t GsNewTopLV;
extern uint64_t GsOldAreas;  // kernel/calls/frames.cpp until the allocator defines it
}
