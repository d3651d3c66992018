/*
 * Takes the kernel's VirtualAlloc calls, passes them on to the platform and records the successful
 * ones in a list under a mutex, which tests clear and later query.
 */
#include "virtual_alloc_counter.h"

#include <dlfcn.h>

#include "platform/win32_memory.h"

namespace {
std::mutex calls_mutex;
std::vector<memory_call>& calls() {
  static std::vector<memory_call> all;
  return all;
}
using virtual_alloc_fn = LPVOID (*)(LPVOID, SIZE_T, DWORD, DWORD);
}  // namespace

extern "C" __attribute__((visibility("default"))) LPVOID VirtualAlloc(LPVOID address, SIZE_T size,
                                                                      DWORD type, DWORD protect) {
  // RTLD_NEXT finds the definition after this one; a plain call would recurse.
  static virtual_alloc_fn real =
      reinterpret_cast<virtual_alloc_fn>(dlsym(RTLD_NEXT, "VirtualAlloc"));
  LPVOID got = real(address, size, type, protect);
  if (got) {
    std::lock_guard hold(calls_mutex);
    calls().push_back({reinterpret_cast<uint64_t>(got), size, type});
  }
  return got;
}

std::vector<memory_call> memory_calls(uint32_t type, uint64_t low, uint64_t high) {
  std::lock_guard hold(calls_mutex);
  std::vector<memory_call> matching;
  // Type bits are tested singly, so a combined reserve and commit matches either. Only a call's
  // start address is compared with the range.
  for (const memory_call& call : calls())
    if ((call.type & type) && call.address >= low && call.address < high) matching.push_back(call);
  return matching;
}

void reset_memory_calls() {
  std::lock_guard hold(calls_mutex);
  calls().clear();
}
