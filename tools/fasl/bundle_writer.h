// A writer of fasl bundles: a 104-byte header (magic 0xF2, entry count at
// 2, directory offset at 56, little-endian), the fasl images, each ended by
// 0x1C since the directory follows it, then the 104-byte directory entries
// (name in 88 NUL-padded bytes, version at 88, second word at 92, data
// offset at 96). Its constants are its own, not the kernel's.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace faslw {

struct bundle_entry {
  std::string name;  // relative path, lower case, '/' separators
  uint32_t version = 0;
  uint32_t high = 0;  // the word at entry offset 92
  std::vector<uint8_t> fasl;
};

std::vector<uint8_t> write_bundle(const std::vector<bundle_entry>& entries);

}  // namespace faslw
