// The bundle writer (contract in bundle_writer.h).
#include "tools/fasl/bundle_writer.h"

#include <cstring>

namespace faslw {

namespace {
// Lays a bundle out in one growing buffer: a zeroed header, then the images, whose start offsets
// are noted as they go in, then one directory entry for each image in input order. The directory
// offset can only be filled in once the last image is down.
constexpr size_t kHeader = 104, kEntry = 104, kName = 88;
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
}  // namespace

std::vector<uint8_t> write_bundle(const std::vector<bundle_entry>& entries) {
  std::vector<uint8_t> out(kHeader, 0);
  out[0] = 0xF2;
  out[2] = uint8_t(entries.size());
  out[3] = uint8_t(entries.size() >> 8);
  std::vector<uint32_t> offsets;
  for (const auto& e : entries) {
    offsets.push_back(uint32_t(out.size()));
    out.insert(out.end(), e.fasl.begin(), e.fasl.end());
    out.push_back(0x1C);
  }
  // A lone 10-byte image starts at 104 and its end byte lies at 114, so 115 is stored here.
  put32(out, 56, uint32_t(out.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    size_t at = out.size();
    out.resize(at + kEntry, 0);
    std::memcpy(out.data() + at, entries[i].name.data(), std::min(entries[i].name.size(), kName));
    put32(out, at + 88, entries[i].version);
    put32(out, at + 92, entries[i].high);
    put32(out, at + 96, offsets[i]);
  }
  return out;
}

}  // namespace faslw
