// The fasl writer (contract in fasl_writer.h).
#include "tools/fasl/fasl_writer.h"

#include <cstdio>
#include <cstring>

namespace faslw {

// Appends each item to one byte buffer and returns the writer, so that calls chain in file order.
// Multi-byte words go through u16() and u32(), which follow the byte order version() may have
// switched, while raw() copies bytes untouched. header() marks where a fasl begins, contents()
// leaves a zero length word, and end_fasl() measures from that mark and fills the word in.
fasl_writer& fasl_writer::u16(uint16_t v) {
  if (swap_) return byte(uint8_t(v)).byte(uint8_t(v >> 8));
  return byte(uint8_t(v >> 8)).byte(uint8_t(v));
}

fasl_writer& fasl_writer::u32(uint32_t v) {
  if (swap_) return u16(uint16_t(v)).u16(uint16_t(v >> 16));
  return u16(uint16_t(v >> 16)).u16(uint16_t(v));
}

fasl_writer& fasl_writer::count(uint32_t v) {
  // 0xFFFF itself takes the long form, since as a plain count it would read as the escape: 0xFFFE
  // gives FF FE, 0xFFFF gives FF FF 00 00 FF FF when unswapped.
  if (v >= 0xFFFF) return u16(0xFFFF).u32(v);
  return u16(uint16_t(v));
}

fasl_writer& fasl_writer::package_number(uint32_t v) {
  // 0x8000 fits 16 bits but is the escape mark, so it goes long too; 0x8001 to 0xFFFF stay short.
  if (v > 0xFFFF || v == 0x8000) return u16(0x8000).u32(v);
  return u16(uint16_t(v));
}

fasl_writer& fasl_writer::raw(std::span<const uint8_t> bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}

fasl_writer& fasl_writer::counted_string(std::string_view utf8) {
  count(uint32_t(utf8.size())).byte(0);
  return raw({reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size()});
}

fasl_writer& fasl_writer::comment_line(std::string_view text) {
  byte('#');
  raw({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  return byte('\n');
}

fasl_writer& fasl_writer::header(uint32_t timestamp) {
  fasl_start_ = out_.size();
  // Drops a length word left pending by an earlier fasl, so end_fasl() cannot patch it with this
  // one's length. swap_ carries over from fasl to fasl.
  length_word_ = 0;
  return byte(kFaslHeader).u32(timestamp);
}

fasl_writer& fasl_writer::done() { return byte(op::done); }
fasl_writer& fasl_writer::end_of_sequence() { return byte(kEndOfSequence); }

fasl_writer& fasl_writer::contents(uint32_t packages, std::span<const uint32_t> sections) {
  byte(op::contents).u16(uint16_t(2 + sections.size()));
  length_word_ = out_.size();
  // The order in force now is kept with the position, because a later version(3, ...) would change
  // swap_ before end_fasl() returns to this word.
  length_swapped_ = swap_;
  u32(0).u32(packages);
  for (uint32_t s : sections)
    byte(uint8_t(s)).byte(uint8_t(s >> 8)).byte(uint8_t(s >> 16)).byte(uint8_t(s >> 24));
  return *this;
}

fasl_writer& fasl_writer::end_fasl() {
  done();
  if (length_word_) {
    // Counts from the header byte through the done byte just written; a comment line before
    // header() is left out.
    uint32_t length = uint32_t(out_.size() - fasl_start_);
    uint8_t* w = out_.data() + length_word_;
    uint16_t hi = uint16_t(length >> 16), lo = uint16_t(length);
    auto put16 = [&](uint8_t* p, uint16_t v) {
      p[0] = length_swapped_ ? uint8_t(v) : uint8_t(v >> 8);
      p[1] = length_swapped_ ? uint8_t(v >> 8) : uint8_t(v);
    };
    // A length of 0x00012345 becomes 00 01 23 45, or 45 23 01 00 when swapped.
    put16(w, length_swapped_ ? lo : hi);
    put16(w + 2, length_swapped_ ? hi : lo);
    length_word_ = 0;
  }
  return *this;
}

fasl_writer& fasl_writer::version(uint8_t machine, uint16_t fasl_release, uint16_t rs_release,
                                  uint16_t machine_code) {
  byte(op::version).byte(machine);
  // Set before the three words below, so they are the first swapped ones. Other machine numbers
  // leave the order as it is and do not switch it back.
  if (machine == 3) swap_ = true;
  return u16(fasl_release).u16(rs_release).u16(machine_code);
}

fasl_writer& fasl_writer::symbol(std::string_view utf8, uint32_t package) {
  return byte(op::symbol).counted_string(utf8).package_number(package);
}

fasl_writer& fasl_writer::symbol_arg(std::string_view utf8, uint32_t package, uint32_t argument) {
  return byte(op::symbol_arg).counted_string(utf8).package_number(package).count(argument);
}

fasl_writer& fasl_writer::string(std::string_view utf8) {
  return byte(op::string).counted_string(utf8);
}
fasl_writer& fasl_writer::package(std::string_view utf8) {
  return byte(op::package).counted_string(utf8);
}
fasl_writer& fasl_writer::gensym(std::string_view utf8, uint32_t index) {
  return byte(op::gensym).counted_string(utf8).count(index);
}
fasl_writer& fasl_writer::cversion(std::string_view utf8) {
  return byte(op::cversion).counted_string(utf8);
}

fasl_writer& fasl_writer::code_vector(std::span<const uint8_t> code, uint32_t sum, bool unlinked) {
  if (unlinked)
    byte(op::code_unlinked).u32(uint32_t(code.size()));
  else if (code.size() <= 0xFFFF)
    byte(op::code16).u16(uint16_t(code.size()));
  else
    byte(op::code32).u32(uint32_t(code.size()));
  return u32(sum).raw(code);
}

fasl_writer& fasl_writer::character(uint32_t code) {
  // Bits 16 to 20 go first, then bits 21 to 28, then the low half: 0x10041 gives 01 00 00 41 when
  // unswapped.
  return byte(op::character).byte(uint8_t((code >> 16) & 0x1F)).byte(uint8_t(code >> 21))
      .u16(uint16_t(code));
}

namespace {
// The view points into v itself, so it must be used up while v lives; the bytes come in the host's
// order whatever swap_ says.
template <typename T>
std::span<const uint8_t> bytes_of(const T& v) {
  return {reinterpret_cast<const uint8_t*>(&v), sizeof v};
}
}  // namespace

fasl_writer& fasl_writer::double_float(double v, bool flagged) {
  return byte(flagged ? op::double_float_flag : op::double_float).raw(bytes_of(v));
}
fasl_writer& fasl_writer::single_float(float v, bool flagged) {
  return byte(flagged ? op::single_float_flag : op::single_float).raw(bytes_of(v));
}
fasl_writer& fasl_writer::fixnum(int64_t v) { return byte(op::fixnum).raw(bytes_of(v)); }

fasl_writer& fasl_writer::bignum(std::span<const uint32_t> digits, uint8_t sign) {
  byte(op::bignum).u16(uint16_t(digits.size())).byte(sign);
  for (uint32_t d : digits) raw(bytes_of(d));
  return *this;
}

fasl_writer& fasl_writer::integer(std::span<const uint16_t> digits, uint8_t sign) {
  byte(op::integer).u16(uint16_t(digits.size())).byte(sign);
  // These digits follow swap_, unlike those of bignum(), which are copied through raw().
  for (uint16_t d : digits) u16(d);
  return *this;
}

fasl_writer& fasl_writer::rawvector(uint8_t type, uint32_t elements, std::span<const uint8_t> data) {
  return byte(op::rawvector).byte(type).u32(elements).u32(uint32_t(data.size())).raw(data);
}

fasl_writer& fasl_writer::gc_info(uint32_t entries, uint32_t sum, std::span<const uint8_t> bytes) {
  return byte(op::gc_info).count(entries).u32(sum).raw(bytes);
}

fasl_writer& fasl_writer::ff_patch(std::span<const uint8_t> bytes) {
  return byte(op::ff_patch).u16(uint16_t(bytes.size())).raw(bytes);
}

bool write_file(const std::string& path, std::span<const uint8_t> bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Closing comes first so the file is released even after a short write, and its result counts
  // because buffered bytes may fail only then.
  return std::fclose(f) == 0 && ok;
}

}  // namespace faslw
