// gc_info: the stack map of one compiled function (type 0x86), read by every
// stack walker to find which frame words are live Lisp values at a return
// address.
//
//   word  content
//   0     header: type 0x86, bits 8-63 L = words from word 8 on (size L*8 + 64)
//   1     n, the number of pc entries
//   2     R, bytes of one record
//   3     bits 0-15 a 16-bit field; bits 16-23 byte 2 (non-zero: not used for
//         scanning); bits 24-31 flags (table below)
//   4     offset of the lifo area from the frame (0: none)
//   5     offset from the frame of the first word after the lifo area
//   6     distance below the caller frame of the locals' low end
//   7     raw bytes at the frame top
//   8-    n pc entries (ascending return-address offsets from the entry),
//         then n records of R bytes: field 1 (live lifo objects), field 2
//         (unused), then the locals' liveness bits, LSB first; bits past the
//         record read 0. Little-endian throughout.
//
//   flags bits | meaning
//   -----------+------------------------------------------------
//   0-1        | pc entry width: 0 none, 1 one byte, 2 two, 3 four
//   2-3        | field 1 width: 0 absent, 4 one byte, 8 two, 12 four
//   4-5        | field 2 width: 0 absent, 0x10 one, 0x20 two, 0x30 four
//   7          | the frame stores no outgoing arguments
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "gc_info_offsets.h"

struct gc_info {
  uint64_t header;
  uint64_t entries;
  uint64_t record_bytes;
  uint64_t flags;
  uint64_t lifo;
  uint64_t after_lifo;
  uint64_t locals;
  uint64_t raw_top;
  uint8_t table[8];  // pc entries, then records; as long as the header says
};

static_assert(std::is_standard_layout_v<gc_info>);
static_assert(offsetof(gc_info, header) == GC_INFO_HEADER_OFFSET);
static_assert(offsetof(gc_info, entries) == GC_INFO_ENTRIES_OFFSET);
static_assert(offsetof(gc_info, record_bytes) == GC_INFO_RECORD_BYTES_OFFSET);
static_assert(offsetof(gc_info, flags) == GC_INFO_FLAGS_OFFSET);
static_assert(offsetof(gc_info, lifo) == GC_INFO_LIFO_OFFSET);
static_assert(offsetof(gc_info, after_lifo) == GC_INFO_AFTER_LIFO_OFFSET);
static_assert(offsetof(gc_info, locals) == GC_INFO_LOCALS_OFFSET);
static_assert(offsetof(gc_info, raw_top) == GC_INFO_RAW_TOP_OFFSET);
static_assert(offsetof(gc_info, table) == GC_INFO_TABLE_OFFSET);
static_assert((GC_INFO_PC_WIDTH_MASK & GC_INFO_FIELD1_MASK) == 0 &&
              (GC_INFO_FIELD1_MASK & GC_INFO_FIELD2_MASK) == 0 &&
              ((GC_INFO_PC_WIDTH_MASK | GC_INFO_FIELD1_MASK | GC_INFO_FIELD2_MASK) &
               GC_INFO_NO_OUTGOING) == 0);

namespace lisp {

constexpr uint8_t gc_info_flags(const gc_info& g) { return uint8_t(g.flags >> GC_INFO_FLAGS_SHIFT); }
constexpr bool gc_info_unused(const gc_info& g) {
  return uint8_t(g.flags >> GC_INFO_NOT_USED_SHIFT) != 0;
}
// Bytes of a width code 0..3 (pc entries) as 0, 1, 2, 4.
constexpr unsigned gc_info_width_bytes(unsigned code) { return code == 3 ? 4 : code; }
constexpr unsigned gc_info_pc_width(const gc_info& g) {
  return gc_info_width_bytes(gc_info_flags(g) & GC_INFO_PC_WIDTH_MASK);
}
constexpr unsigned gc_info_field1_width(const gc_info& g) {
  return gc_info_width_bytes((gc_info_flags(g) & GC_INFO_FIELD1_MASK) >> 2);
}
constexpr unsigned gc_info_field2_width(const gc_info& g) {
  return gc_info_width_bytes((gc_info_flags(g) & GC_INFO_FIELD2_MASK) >> 4);
}

inline uint64_t gc_info_read_le(const uint8_t* p, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

// Record of the pc entry equal to `offset`, by binary search; null when none
// (or when the table has no width).
inline const uint8_t* gc_info_find_record(const gc_info& g, uint64_t offset) {
  unsigned w = gc_info_pc_width(g);
  if (w == 0 || g.entries == 0) return nullptr;
  int64_t low = -1, high = int64_t(g.entries);
  while (high - low >= 2) {
    int64_t mid = (low + high) / 2;
    uint64_t e = gc_info_read_le(g.table + mid * w, w);
    if (offset < e) high = mid;
    else if (offset > e) low = mid;
    else return g.table + g.entries * w + uint64_t(mid) * g.record_bytes;
  }
  return nullptr;
}

// Liveness bit i of a record (after its two fields); bits past the record read 0.
inline bool gc_info_local_live(const gc_info& g, const uint8_t* record, unsigned i) {
  unsigned skip = gc_info_field1_width(g) + gc_info_field2_width(g);
  uint64_t byte = skip + i / 8;
  if (byte >= g.record_bytes) return false;
  return (record[byte] >> (i % 8)) & 1;
}

}  // namespace lisp
