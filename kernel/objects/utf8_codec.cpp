// UTF-8 to and from 16-bit strings.
//
// Invariants:
//  - The decoder reads only bytes[0 .. length) and writes only
//    out[0 .. room): a lead byte whose sequence would run past the end makes
//    the result -1 before any of its continuation bytes is read. This is what
//    makes it safe on bytes from files (fasl and string files): a count taken
//    with a null output, or a smaller buffer than the count, never leads to a
//    write out of bounds.
//  - The encoder checks the whole character against the remaining room
//    before writing any of its bytes.
//  - The byte forms are the system's own: lead bytes decide the length alone
//    (continuations are not checked, overlong forms are accepted), so that
//    every string the system wrote decodes as it was.
#include "kernel/objects/utf8_codec.h"

namespace {

// Bytes taken by a sequence that starts with lead byte c.
inline size_t sequence_length(uint8_t c) {
  if (c <= 0x7f) return 1;
  if (c >= 0xe0) return 3;
  return 2;
}

}  // namespace

extern "C" int64_t utf8_to_unicode(uint16_t* out, size_t room, const uint8_t* b, size_t length) {
  size_t i = 0;
  int64_t n = 0;
  while (i < length) {
    const uint8_t c = b[i];
    const size_t len = sequence_length(c);
    if (length - i < len) return kUtf8Truncated;
    uint16_t unit;
    if (len == 1) {
      unit = c;
    } else if (len == 2) {
      unit = static_cast<uint16_t>(((c & 0x1f) << 6) | (b[i + 1] & 0x3f));
    } else {
      unit = static_cast<uint16_t>(((c & 0x0f) << 12) | ((b[i + 1] & 0x3f) << 6) | (b[i + 2] & 0x3f));
    }
    if (out != nullptr && static_cast<size_t>(n) < room) out[n] = unit;
    ++n;
    i += len;
  }
  return n;
}

extern "C" size_t fat_to_utf8(const uint16_t* s, uint8_t* buf, size_t count, size_t room) {
  size_t w = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint16_t u = s[i];
    if (u < 0x80) {
      if (room - w < 1) break;
      buf[w++] = static_cast<uint8_t>(u);
    } else if (u < 0x800) {
      if (room - w < 2) break;
      buf[w++] = static_cast<uint8_t>(0xc0 | (u >> 6));
      buf[w++] = static_cast<uint8_t>(0x80 | (u & 0x3f));
    } else {
      if (room - w < 3) break;
      buf[w++] = static_cast<uint8_t>(0xe0 | (u >> 12));
      buf[w++] = static_cast<uint8_t>(0x80 | ((u >> 6) & 0x3f));
      buf[w++] = static_cast<uint8_t>(0x80 | (u & 0x3f));
    }
  }
  return w;
}
