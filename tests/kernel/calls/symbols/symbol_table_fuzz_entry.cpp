// symbol_table_fuzz_one: the bytes as a resource of exactly their size;
// an accepted copy is walked whole (every name address inside the block,
// NUL-terminated there) and freed.
#include "symbol_table_fuzz_entry.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/calls/kernel_symbol_table.h"

void symbol_table_fuzz_one(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so that reading past the resource is a
  // fault under the sanitizers.
  std::vector<uint8_t> resource(data, data + size);
  uint8_t* copy = symbol_table_copy(resource.data(), resource.size(), 0x400000);
  if (!copy) return;
  int32_t total, count;
  std::memcpy(&total, copy + 4, 4);
  std::memcpy(&count, copy + 8, 4);
  uint64_t begin = reinterpret_cast<uint64_t>(copy), end = begin + uint64_t(total);
  for (int32_t i = 0; i < count; ++i) {
    uint64_t name;
    std::memcpy(&name, copy + 12 + 16 * size_t(i) + 8, 8);
    if (name < begin || name >= end) std::abort();
    if (!std::memchr(reinterpret_cast<void*>(name), 0, end - name)) std::abort();
  }
  std::free(copy);
}
