// Pure-library writer and input readers (contract in pll_writer.h).
#include "tools/pll/pll_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pllw {

namespace {

// Builds a pure library in memory, puts it in place by a rename, and parses the two input formats.
// The add methods turn inputs into keyed heap images and drop exact repeats; build() sorts copies
// by key, emits the code section and then the string section, and fills the header from the
// positions that result. The readers append as they go, so after a failure the caller's vector may
// hold the records before the bad one.
constexpr uint64_t kHeaderBytes = 0x40;

uint64_t round16(uint64_t n) { return (n + 15) & ~uint64_t{15}; }

void put64(std::vector<uint8_t>& out, uint64_t at, uint64_t v) { std::memcpy(out.data() + at, &v, 8); }
uint64_t get64(std::span<const uint8_t> b, uint64_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

// Table then pool, from `at` in out; returns the section's length.
template <typename Objects>
uint64_t emit_section(std::vector<uint8_t>& out, uint64_t at, const Objects& objects, uint64_t* pool_at) {
  // The one extra entry stays zero from the resize and ends the table. No real entry can have
  // offset 0, because the pool lies behind the table.
  uint64_t table_bytes = 16 * (objects.size() + 1);
  uint64_t pool = at + table_bytes;
  uint64_t pool_bytes = 0;
  for (const auto& o : objects) pool_bytes += round16(o.image.size());
  out.resize(pool + pool_bytes, 0);
  uint64_t cursor = pool;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Offsets count from the section's start: with two objects the table takes 48 bytes, so the
    // first is at 48 and, if its image is 32 bytes, the second at 80.
    put64(out, at + 16 * i, cursor - at);
    put64(out, at + 16 * i + 8, uint64_t(objects[i].key));
    std::memcpy(out.data() + cursor, objects[i].image.data(), objects[i].image.size());
    cursor += round16(objects[i].image.size());
  }
  *pool_at = pool;
  return cursor - at;
}

template <typename Object>
void add_unique(std::vector<Object>& v, Object o) {
  // Both key and image must match, as different strings can share a key; such objects are all
  // kept.
  for (const Object& x : v)
    if (x.key == o.key && x.image == o.image) return;
  v.push_back(std::move(o));
}

}  // namespace

uint32_t string_key(std::u16string_view characters) {
  // Bytes of the characters, folded 8 at a time from the last group down,
  // each byte or-ed with 0x20 so that case does not change the key.
  uint64_t length = 2 * characters.size();
  // With no bytes, length - 1 below would wrap round to a huge group count.
  if (length == 0) return 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(characters.data());
  auto group = [&](uint64_t i, uint64_t n) {
    uint64_t w = 0;
    std::memcpy(&w, bytes + 8 * i, n);
    return w;
  };
  uint64_t last = length - 1;
  // Ten bytes give last 9, tail 1 and groups 1: a final group of two bytes, then one full group.
  // Eight bytes give tail 7 and no further group, so the final group is never empty.
  uint64_t tail = last % 8, groups = last / 8;
  uint64_t low_bits = 0;
  // Only the bytes really present are folded; the zero padding above them stays zero.
  for (uint64_t b = 0; b <= tail; ++b) low_bits |= uint64_t{0x20} << (8 * b);
  uint64_t x = length + (group(groups, tail + 1) | low_bits) * 0x20409;
  for (uint64_t i = groups; i-- > 0;) {
    uint64_t e = 3 * x + (group(i, 8) | 0x2020202020202020ull);
    x = (e + (e >> 5)) ^ 0x12515264;
  }
  return uint32_t((x + (x >> 3) + (x >> 39) + (x >> 34) + (x >> 29)) & 0xffffffffu);
}

std::vector<uint8_t> code_image(std::span<const uint8_t> code, bool unlinked) {
  // The length is in 2-byte units, rounded up, plus 8 units that leave room for the last word.
  // Five bytes of code give 11 units, and 2 * 11 + 16 = 38 rounds up to an image of 48 bytes.
  uint64_t units = (code.size() + 1) / 2 + 8;
  std::vector<uint8_t> image(round16(2 * units + 16), 0);
  image[0] = unlinked ? kUnlinkedCode : kCodeVector;
  put64(image, 8, units << 3);
  std::memcpy(image.data() + 16, code.data(), code.size());
  put64(image, image.size() - 8, ~uint64_t{0});
  return image;
}

// Undoes the 8 added units, leaving the code's size in 2-byte units: 3 for five bytes of code.
int64_t code_key(std::span<const uint8_t> image) { return int64_t(get64(image, 8) >> 3) - 8; }

void pll_writer::add_string(std::u16string_view characters) {
  object o{string_key(characters), {}};
  // Header, characters and one zero character, rounded up: five characters need 28 bytes and get
  // 32. read_str_file() computes the same size.
  o.image.assign(round16(16 + 2 * characters.size() + 2), 0);
  o.image[0] = kLongString;
  put64(o.image, 8, uint64_t(characters.size()) << 3);
  std::memcpy(o.image.data() + 16, characters.data(), 2 * characters.size());
  add_unique(strings_, std::move(o));
}

void pll_writer::add_code(std::span<const uint8_t> code, bool unlinked) { add_code_image(code_image(code, unlinked)); }

void pll_writer::add_code_image(std::span<const uint8_t> image) {
  object o{code_key(image), std::vector<uint8_t>(image.begin(), image.end())};
  // Done before the comparison in add_unique(), so images that differ only in their last word
  // count as one.
  put64(o.image, o.image.size() - 8, ~uint64_t{0});  // no code-file record in a pll
  add_unique(code_, std::move(o));
}

std::vector<uint8_t> pll_writer::build(uint16_t version, uint64_t timestamp) const {
  auto by_key = [](const object& a, const object& b) { return a.key < b.key; };
  std::vector<object> code = code_, strings = strings_;
  // The sort is stable, so objects with equal keys keep the order in which they were added and the
  // same inputs give the same bytes.
  std::stable_sort(code.begin(), code.end(), by_key);
  std::stable_sort(strings.begin(), strings.end(), by_key);
  std::vector<uint8_t> out(kHeaderBytes, 0);
  uint64_t cv_pool = 0, str_pool = 0;
  uint64_t cv_table = kHeaderBytes;
  uint64_t cv_length = emit_section(out, cv_table, code, &cv_pool);
  uint64_t str_table = out.size();
  uint64_t str_length = emit_section(out, str_table, strings, &str_pool);
  uint16_t magic = kMagic;
  std::memcpy(out.data(), &magic, 2);
  std::memcpy(out.data() + 2, &version, 2);
  put64(out, 0x08, timestamp);
  uint32_t t32 = uint32_t(cv_table);
  std::memcpy(out.data() + 0x14, &t32, 4);
  put64(out, 0x18, cv_pool);
  put64(out, 0x20, cv_length);
  // Without strings these three fields stay zero, although emit_section() has still appended its
  // 16-byte end entry.
  if (!strings.empty()) {
    put64(out, 0x28, str_table);
    put64(out, 0x30, str_pool);
    put64(out, 0x38, str_length);
  }
  return out;
}

bool pll_writer::write_file(const std::string& path, uint16_t version, uint64_t timestamp,
                            std::string* error) const {
  std::vector<uint8_t> bytes = build(version, timestamp);
  // The temporary file sits beside the target so the rename stays within one directory, and the
  // process id keeps concurrent runs apart.
  std::string temp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot create " + temp + ": " + std::strerror(errno);
    return false;
  }
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    // A short write just goes round again; a result of 0 sets no errno, so it is reported as a
    // full disk.
    if (w <= 0) {
      *error = "cannot write " + temp + ": " + std::strerror(w < 0 ? errno : ENOSPC);
      ::close(fd);
      ::unlink(temp.c_str());
      return false;
    }
    p += w;
    left -= size_t(w);
  }
  // The data is flushed before the rename, so the final name is not given to a file whose contents
  // are still unwritten.
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    *error = "cannot finish " + path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

bool read_str_file(std::span<const uint8_t> b, std::vector<std::u16string>* out, std::string* error) {
  if (b.size() < 16) {
    *error = "string file shorter than its header";
    return false;
  }
  int64_t count = int64_t(get64(b, 0));
  uint64_t total = get64(b, 8);
  if (count == 0 && total == 0 && b.size() > 16) {
    *error = "string file was never closed";
    return false;
  }
  // A closed file stores its record count negated, so three strings appear as -3 and a positive
  // count is refused. The total leaves out the 16 header bytes.
  if (count > 0 || total != b.size() - 16) {
    *error = "string file header disagrees with its length";
    return false;
  }
  uint64_t records = uint64_t(-count), at = 16;
  for (uint64_t i = 0; i < records; ++i) {
    // The size test must come first, as the other two read from the record. at never exceeds
    // b.size(), so the subtraction cannot wrap.
    if (b.size() - at < 16 || b[at] != kLongString || get64(b, at) >> 8 != 0) {
      *error = "string file record " + std::to_string(i) + " is not a string";
      return false;
    }
    uint64_t length_word = get64(b, at + 8);
    uint64_t c = length_word >> 3;
    if ((length_word & 7) != 0 || c > (b.size() - at) / 2) {
      *error = "string file record " + std::to_string(i) + " has a bad length";
      return false;
    }
    uint64_t size = (2 * c + 33) & ~uint64_t{15};
    if (size > b.size() - at) {
      *error = "string file record " + std::to_string(i) + " runs past the end";
      return false;
    }
    std::u16string s(c, u'\0');
    std::memcpy(s.data(), b.data() + at + 16, 2 * c);
    out->push_back(std::move(s));
    at += size;
  }
  if (at != b.size()) {
    *error = "string file holds bytes after its last record";
    return false;
  }
  return true;
}

bool read_dump_file(std::span<const uint8_t> b, std::vector<std::vector<uint8_t>>* out, std::string* error) {
  // The first word is the length of the whole file, itself included.
  if (b.size() < 8 || get64(b, 0) != b.size()) {
    *error = "dump file length word disagrees with its length";
    return false;
  }
  uint64_t at = 8;
  while (at < b.size()) {
    if (b.size() - at < 16) {
      *error = "dump file record header runs past the end";
      return false;
    }
    uint64_t size = get64(b, at + 8);
    at += 16;
    // Comparing with the bytes left, rather than adding size to at, keeps a huge size from
    // wrapping. The least size, 32, is that of an image with 8 units and no code.
    if (size < 32 || size % 16 != 0 || size > b.size() - at || b[at] != kCodeVector) {
      *error = "dump file record at " + std::to_string(at - 16) + " is not a code vector";
      return false;
    }
    std::span<const uint8_t> image = b.subspan(at, size);
    uint64_t length_word = get64(image, 8);
    uint64_t units = length_word >> 3;
    // Fewer than 8 units would make code_key() negative. The size must be exactly what the units
    // call for: 11 units go with 48 bytes and nothing else.
    if ((length_word & 7) != 0 || units < 8 || units > size || round16(2 * units + 16) != size) {
      *error = "dump file record at " + std::to_string(at - 16) + " has a bad length";
      return false;
    }
    out->emplace_back(image.begin(), image.end());
    at += size;
  }
  return true;
}

bool read_whole_file(const std::string& path, std::vector<uint8_t>* out, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out->insert(out->end(), buffer, buffer + n);
  // fread returns 0 both at the end and on an error, so the stream is asked which it was while
  // still open.
  bool ok = !std::ferror(f);
  std::fclose(f);
  if (!ok) *error = "cannot read " + path;
  return ok;
}

}  // namespace pllw
