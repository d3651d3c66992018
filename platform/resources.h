// The layout of a binary's resource table, as cmake/resources.cmake writes it
// (in assembly) and resources.cpp reads it. All offsets count from the
// table's first byte; all fields are little-endian.
//
//   +0   u32 magic kResourceTableMagic
//   +4   u32 count of entries
//   +8   count entries of 32 bytes:
//        +0  u32 type id (0: the type is named by the string at type offset)
//        +4  u32 name id (0: named by the string at name offset)
//        +8  i32 type offset   (a NUL-terminated upper-case string)
//        +12 i32 name offset
//        +16 i64 data offset
//        +24 u64 data size (the data is followed by one NUL not counted)
#pragma once
#include <cstdint>

namespace platform_resources {

constexpr uint32_t kResourceTableMagic = 0x5345525a;  // "ZRES"

struct TableHeader {
  uint32_t magic;
  uint32_t count;
};

struct TableEntry {
  uint32_t type_id;
  uint32_t name_id;
  int32_t type_offset;
  int32_t name_offset;
  int64_t data_offset;
  uint64_t size;
};
static_assert(sizeof(TableHeader) == 8);
static_assert(sizeof(TableEntry) == 32);

}  // namespace platform_resources
