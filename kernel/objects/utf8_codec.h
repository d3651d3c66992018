// Conversions between UTF-8 bytes and the 16-bit characters of Lisp strings
// (code units U+0000..U+FFFF; no surrogate pairs are formed or decoded).
// Both work on plain buffers, a pointer and length in and a pointer and
// capacity out, and never touch memory outside either, whatever the bytes.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Decodes `length` bytes. Returns the number of 16-bit units they make, or
// -1 when they end inside a multi-byte character. When `out` is not null,
// stores the first min(count, room) units there (for a truncated input, the
// units of the complete characters before the break); never more.
// Lead bytes: 0x00-0x7f one byte; 0x80-0xdf two; 0xe0-0xff three (a four-byte
// lead reads as three). Continuation bytes are taken as they come and
// overlong forms are accepted.
int64_t utf8_to_unicode(uint16_t* out, size_t room, const uint8_t* bytes, size_t length);

// Encodes `count` units into at most `room` bytes, one to three bytes each;
// stops before a character whose bytes would not all fit (a character is
// never split). Returns the number of bytes written. Writes no terminating
// zero.
size_t fat_to_utf8(const uint16_t* units, uint8_t* buffer, size_t count, size_t room);

}  // extern "C"

// The decode result for bytes that end inside a character.
inline constexpr int64_t kUtf8Truncated = -1;
