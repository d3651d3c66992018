// Counts the host memory calls the kernel makes, by interposing the
// platform's VirtualAlloc (the test program exports its own definition,
// which forwards to the platform library's).
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

struct memory_call {
  uint64_t address;
  uint64_t size;
  uint32_t type;
};

// Calls of the given allocation type (MEM_COMMIT, MEM_RESET, ...) since the
// last reset, whose address lies in [low, high).
std::vector<memory_call> memory_calls(uint32_t type, uint64_t low = 0, uint64_t high = ~0ull);
void reset_memory_calls();
