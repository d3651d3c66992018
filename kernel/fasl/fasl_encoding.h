// The fasl format's primitive encodings and its table of defined opcodes,
// shared by the reader and the lister. Every read answers false at the end
// of the input and reads nothing past it.
#pragma once
#include <cstdint>

#include "kernel/fasl/fasl_source.h"

// Codes 0x1C, 0x3E, 0x42, 0x50, 0x56, 0x5A..0x64 and above 0x65 are undefined.
constexpr bool fasl_defined_opcode(int c) {
  if (c > 0x65) return false;
  if (c == 0x1C || c == 0x3E || c == 0x42 || c == 0x50 || c == 0x56) return false;
  return !(c >= 0x5A && c <= 0x64);
}

// u16 and u32 most significant first, least significant first once `swap`
// is set (a version record of machine id 3); le32 little-endian always.
struct fasl_decoder {
  fasl_source& in;
  bool swap = false;

  bool byte(uint64_t& out) {
    int c = in.get_char();
    out = uint64_t(c);
    return c >= 0;
  }
  bool u16(uint64_t& out) {
    uint8_t b[2];
    if (!in.read(b, 2)) return false;
    out = swap ? (b[0] | b[1] << 8) : (b[0] << 8 | b[1]);
    return true;
  }
  bool u32(uint64_t& out) {
    uint64_t hi = 0, lo = 0;
    bool ok = swap ? u16(lo) && u16(hi) : u16(hi) && u16(lo);
    out = hi << 16 | lo;
    return ok;
  }
  bool le32(uint64_t& out) {
    uint8_t b[4];
    if (!in.read(b, 4)) return false;
    out = uint64_t(b[0]) | uint64_t(b[1]) << 8 | uint64_t(b[2]) << 16 | uint64_t(b[3]) << 24;
    return true;
  }
  // The 0xFFFF escape of counts and the 0x8000 escape of package numbers.
  bool count(uint64_t& out) { return u16(out) && (out != 0xFFFF || u32(out)); }
  bool package_number(uint64_t& out) { return u16(out) && (out != 0x8000 || u32(out)); }
};
