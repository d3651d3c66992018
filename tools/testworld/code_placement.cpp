// Copies of test-world code vectors at the system's default heap address;
// see code_placement.h for what it keeps.
#include "tools/testworld/code_placement.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernel/startup/heaps.h"

namespace tw {
namespace {

constexpr uint64_t kAreaBytes = 1 << 16;

struct placement_area {
  std::mutex lock;
  bool tried = false;
  uint8_t* next = nullptr;
  uint8_t* limit = nullptr;
  char where[40] = "in place";
};

placement_area& area() {
  static placement_area a;
  return a;
}

// Maps the area on first use; false when code stays in place.
bool area_ready(placement_area& a) {
  if (a.tried) return a.next != nullptr;
  a.tried = true;
  if (std::getenv("ZYL_CODE_IN_PLACE")) return false;
  void* m = mmap(reinterpret_cast<void*>(default_lisp_heap_start), kAreaBytes, PROT_READ | PROT_WRITE | PROT_EXEC,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (m == MAP_FAILED) return false;
  a.next = static_cast<uint8_t*>(m);
  a.limit = a.next + kAreaBytes;
  std::snprintf(a.where, sizeof a.where, "at %p", m);
  return true;
}

}  // namespace

code_range placed(code_range code) {
  placement_area& a = area();
  std::lock_guard<std::mutex> hold(a.lock);
  uint64_t bytes = uint64_t(code.end - code.begin);
  // Each copy starts on a cache line, as the linker aligns functions.
  uint64_t room = (bytes + 63) & ~uint64_t{63};
  if (!area_ready(a) || room > uint64_t(a.limit - a.next)) return code;
  std::memcpy(a.next, code.begin, bytes);
  code_range copy{a.next, a.next + bytes};
  a.next += room;
  return copy;
}

const char* code_placement() {
  placement_area& a = area();
  std::lock_guard<std::mutex> hold(a.lock);
  area_ready(a);
  return a.where;
}

}  // namespace tw
