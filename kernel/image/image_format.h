// The heap image file: header, map-name block, area table, kernel-data
// stream, then the heap areas and the zylmalloc data, each at a file
// position that is a multiple of the chunk size (64 KB). An optional prefix
// of N x 8192 bytes (its first byte the digit N) comes before the header;
// every offset stored in the image is counted from the header.
//
// Invariants: all integers little-endian; the records below are
// standard-layout with asserted offsets, read and written as bytes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "heap_descriptor.h"

namespace image {

inline constexpr uint8_t kMagic = 0x84;
inline constexpr uint8_t kVersion = ')';        // written
inline constexpr uint8_t kOldVersion = '(';     // also read
inline constexpr uint16_t kFlagWideChars = 0x1;
inline constexpr uint16_t kFlagMapName = 0x8;
inline constexpr uint16_t kFlagSmp = 0x10;
inline constexpr uint32_t kKernelDataOffset = 98488;
inline constexpr uint32_t kKernelDataBytes = 3018;
inline constexpr uint32_t kMaxAreas = 4096;
inline constexpr uint64_t kPrefixUnit = 8192;
inline constexpr uint64_t kChunk = 0x10000;
inline constexpr size_t kMaxMapName = 1028;
inline constexpr size_t kMaxPrefixPath = 260;  // characters of a prefix file's path

// Where the restore's checks find saved anchors in the kernel-data stream
// (its records have fixed widths): the thread lists, the address of cell
// nil - 0x19, nil, t and the collector record, whose words 2 and 3 are the
// first and last old areas and 11, 12 and 17 new space's start, end and top.
inline constexpr uint32_t kKdThreadsAvailable = 0, kKdThreadsActive = 8;
inline constexpr uint32_t kKdGlobreg = 24 + 114 + 976 + 260;
inline constexpr uint32_t kKdNil = kKdGlobreg + 8 * 4 + 2 * 260 + 128 + 108;
inline constexpr uint32_t kKdT = kKdNil + 8;
inline constexpr uint32_t kKdCollector = kKdT + 8;
static_assert(kKdCollector + 105 * 8 == kKernelDataBytes);

struct header {
  uint8_t magic;
  uint8_t version;
  uint16_t flags;
  uint32_t kernel_data_offset;
  uint8_t reserved[16];
  uint64_t checksum;
  heap_descriptor lisp;
  heap_descriptor zylmalloc;
  uint64_t zylmalloc_data_offset;
  uint64_t splash_bitmap_offset;
  uint64_t splash_title_offset;
  uint32_t splash_bitmap_size;
  uint32_t splash_title_size;
};
static_assert(sizeof(header) == 160);
static_assert(offsetof(header, checksum) == 24);
static_assert(offsetof(header, lisp) == 32);
static_assert(offsetof(header, zylmalloc) == 80);
static_assert(offsetof(header, zylmalloc_data_offset) == 128);
static_assert(offsetof(header, splash_bitmap_size) == 152);

struct map_name_block {
  uint32_t length;
  uint32_t reserved;
  uint64_t offset;
};
static_assert(sizeof(map_name_block) == 16);

struct area_entry {
  uint64_t offset;   // of the area's bytes, from the header
  uint64_t address;  // in the Lisp heap
  uint64_t size;     // 0: merged into an earlier entry
};
static_assert(sizeof(area_entry) == 24);

struct area_table {
  uint32_t count;
  uint32_t reserved;
  area_entry entries[kMaxAreas];
};
static_assert(sizeof(area_table) == 98312);
static_assert(160 + 16 + sizeof(area_table) == kKernelDataOffset);

// The checksum: the wrapping sum of the little-endian words from the
// current position to the end of the file, read in blocks of 8192 bytes
// (trailing bytes of a block that make no whole word are not added); -1
// when a read fails.
uint64_t calc_checksum(int fd);

inline uint64_t round_up(uint64_t x, uint64_t to) { return (x + to - 1) / to * to; }

}  // namespace image

// The kernel-data stream (marsh): one 1024-byte buffer over a descriptor,
// write mode appending, read mode refilling; a failed or empty read or a
// failed write sets the sticky error byte, after which marsh does nothing.
struct marsh_stream {
  uint8_t buffer[1024];
  uint32_t used;
  uint32_t valid;
  int fd;
  uint8_t write_mode;
  uint8_t error;
};

extern "C" {
void marsh(void* stream, void* data, uint64_t n);
void marshflush(marsh_stream* stream);
// The seven records of the kernel data, in their fixed order, then a flush.
void marshall_c_data(marsh_stream* stream);
void startup_v_marsh(void* stream);
void gca_v_marsh(void* stream);
void fasl_v_marsh(void* stream);
void jetcode_v_marsh(void* stream);
void capture_gc_data(uint64_t* record);
void restore_gc_data(const uint64_t* record);
// The code storage's answer to a save: 1 allowed (no code file exists).
int jc_dumpcheck(void);
extern char bu_fname[260];
extern uint64_t restart_topaddr;
extern char pll_given_arg[260];
}
