// The kernel symbol table as the library carries it (resource MAPDATA,
// name ZYLDATA), little-endian:
//
//   offset       width   field
//   0            4       magic 0x00F00B0B
//   4            4       total size in bytes (signed 32-bit)
//   8            4       entry count n (signed 32-bit)
//   12           16 n    entries: u64 link-map address, u64 name offset
//   12 + 16 n    rest    names, NUL-terminated; an offset counts from here
//
// The build writes a placeholder of kSymbolTablePlaceholderBytes into the
// library and, after linking, the table over it (tools/symtab); the total
// size is then at most the resource's size. Entries list functions and data,
// local and exported, unsorted; one is named get_c_symbol_table.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kSymbolTableMagic = 0x00F00B0B;
inline constexpr size_t kSymbolTableHeaderBytes = 12;
inline constexpr size_t kSymbolTableEntryBytes = 16;
// Room for the library's symbols with a margin; the generator fails the
// build when the table outgrows it.
inline constexpr size_t kSymbolTablePlaceholderBytes = 256 << 10;
// The placeholder's first bytes, which the generator looks for (exactly
// once) in the linked library.
inline constexpr char kSymbolTablePlaceholderMark[] = "ZYLDATA symbol table placeholder";
