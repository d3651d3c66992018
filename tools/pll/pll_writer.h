// Our pure-library writer and the readers of its inputs: strings from the
// string files of cold builds, code vectors from jettison dump files or
// from code ranges, written as a pll file (header, code-vector section,
// string section) that the kernel maps.
//
// Invariants:
// - Every table is sorted by key and ends in an entry whose offset is 0;
//   every object is 16-byte aligned inside its section's pool, in heap
//   format (header word, length word, data).
// - Identical objects are written once.
// - A file is written under a temporary name and renamed into place only
//   when complete.
// - The readers check every count, length and size against the bytes they
//   were given and refuse what does not fit, with a message.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pllw {

inline constexpr uint16_t kMagic = 0x1FD;
inline constexpr uint8_t kLongString = 0x75;
inline constexpr uint8_t kCodeVector = 0x77;
inline constexpr uint8_t kUnlinkedCode = 0x7e;

// The case-folding string hash that keys string tables.
uint32_t string_key(std::u16string_view characters);

// A code vector's heap image: 16-byte header, the code, a last word of -1,
// sized as the heap sizes it. Its key is its length field - 8.
std::vector<uint8_t> code_image(std::span<const uint8_t> code, bool unlinked = false);
int64_t code_key(std::span<const uint8_t> image);

class pll_writer {
 public:
  void add_string(std::u16string_view characters);
  void add_code(std::span<const uint8_t> code, bool unlinked = false);
  // A whole heap image (as dump files hold them), checked by the caller.
  void add_code_image(std::span<const uint8_t> image);
  std::vector<uint8_t> build(uint16_t version, uint64_t timestamp) const;
  bool write_file(const std::string& path, uint16_t version, uint64_t timestamp, std::string* error) const;

 private:
  struct object {
    int64_t key;
    std::vector<uint8_t> image;
  };
  std::vector<object> strings_, code_;
};

// The strings of a closed string file.
bool read_str_file(std::span<const uint8_t> bytes, std::vector<std::u16string>* out, std::string* error);
// The code-vector images of a dump file.
bool read_dump_file(std::span<const uint8_t> bytes, std::vector<std::vector<uint8_t>>* out,
                    std::string* error);
bool read_whole_file(const std::string& path, std::vector<uint8_t>* out, std::string* error);

}  // namespace pllw
