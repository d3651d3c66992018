// Building a function's gc_info from its recorded calls (stack_maps.h).
#include "tools/testworld/stack_maps.h"

#include <cstring>
#include <vector>

#include "gc_info.h"
#include "type_table.h"

using namespace lisp;

namespace tw {

lisp_obj mapped_function(code_range code, const uint64_t* maps, const uint64_t* maps_end,
                         const frame_shape& shape, std::initializer_list<lisp_obj> constants) {
  World& w = World::get();
  lisp_obj f = w.function(code, constants);
  uint64_t n = uint64_t(maps_end - maps) / 2;
  // Entries of 2 bytes; records of 1 byte of lifo count and 4 bytes of bits.
  constexpr unsigned kRecord = 5;
  std::vector<uint8_t> table(n * 2 + n * kRecord, 0);
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t offset = maps[2 * i], live = maps[2 * i + 1];
    table[2 * i] = uint8_t(offset);
    table[2 * i + 1] = uint8_t(offset >> 8);
    uint8_t* r = &table[n * 2 + i * kRecord];
    r[0] = uint8_t(live >> 32);  // live lifo objects, above the locals' bits
    for (int b = 0; b < 4; ++b) r[1 + b] = uint8_t(live >> (8 * b));
  }
  uint64_t words = (table.size() + 7) / 8;
  uint64_t* g = w.allocate(GC_INFO_FIXED_BYTES + words * 8);
  g[0] = make_short_vector_header(TYPE_GC_INFO, words);
  g[1] = n;
  g[2] = kRecord;
  g[3] = uint64_t(2 | 4) << GC_INFO_FLAGS_SHIFT;  // pc 2 bytes, field 1 one byte
  g[4] = shape.lifo;
  g[5] = shape.after_lifo;
  g[6] = shape.locals_distance;
  g[7] = shape.raw_top;
  std::memcpy(&g[8], table.data(), table.size());
  uint64_t* fw = object_words(f);
  fw[6] = uint64_t(g) + 0x12;
  fw[8] = make_fixnum(shape.locals);
  return f;
}

}  // namespace tw
