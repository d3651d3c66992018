// RC4: key scheduling and the keystream generator.
//
// Invariants:
// - The key record holds the generator's indices x (i) and y (j) and the
//   256-entry state, one value per 32-bit word; x and y are stored back after
//   every call, so consecutive calls continue one keystream.
// - Every index into the state is reduced modulo 256 before use, so even a
//   damaged record cannot make the generator read or write outside it.
// - Input and output may be the same bytes: each group of bytes is read
//   before it is written.
// - A key length of 0 or less is taken as the one-byte key 0, so the
//   schedule never reads outside the key.
// - Nothing here allocates, locks or fails.
#include "kernel/crypto/crypto_contexts.h"

#include <cstring>

namespace {

// The generator itself: reached through zyl_RC4_help only.
void zyl_RC4(Rc4Key* key, size_t length, const uint8_t* in, uint8_t* out) {
  uint32_t x = key->x & 0xff, y = key->y & 0xff;
  uint32_t* const S = key->state;
  auto next = [&]() -> uint64_t {
    x = (x + 1) & 0xff;
    const uint32_t tx = S[x];
    y = (y + tx) & 0xff;
    const uint32_t ty = S[y];
    S[x] = ty;
    S[y] = tx;
    return S[(tx + ty) & 0xff] & 0xff;
  };
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t ks = next();
    ks |= next() << 8;
    ks |= next() << 16;
    ks |= next() << 24;
    ks |= next() << 32;
    ks |= next() << 40;
    ks |= next() << 48;
    ks |= next() << 56;
    uint64_t data;
    std::memcpy(&data, in + i, 8);
    data ^= ks;
    std::memcpy(out + i, &data, 8);
  }
  for (; i < length; ++i) out[i] = uint8_t(in[i] ^ next());
  key->x = x;
  key->y = y;
}

}  // namespace

extern "C" {

int32_t sizeof_rc4_key(void) { return int32_t(sizeof(Rc4Key)); }

int32_t zyl_RC4_set_key(Rc4Key* key, int32_t length, const uint8_t* data) {
  static constexpr uint8_t zero_key = 0;
  if (length <= 0) {
    data = &zero_key;
    length = 1;
  }
  uint32_t* const S = key->state;
  for (uint32_t k = 0; k < 256; ++k) S[k] = k;
  uint32_t j = 0;
  int32_t p = 0;
  for (uint32_t i = 0; i < 256; ++i) {
    const uint32_t t = S[i];
    j = (j + t + data[p]) & 0xff;
    S[i] = S[j];
    S[j] = t;
    if (++p == length) p = 0;
  }
  key->x = 0;
  key->y = 0;
  return 256;
}

Rc4Key* zyl_RC4_help(Rc4Key* key, uint32_t length, const uint8_t* in_base, uint32_t in_offset,
                     uint8_t* out_base, uint32_t out_offset) {
  zyl_RC4(key, length, in_base + in_offset, out_base + out_offset);
  return key;
}

}  // extern "C"
