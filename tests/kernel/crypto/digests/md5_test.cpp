// MD5: the RFC 1321 test suite, split updates, the padding boundaries, the
// bit count's carry into its high word, and agreement with OpenSSL.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/crypto/crypto_contexts.h"
#include "tests/kernel/crypto/crypto_test_util.h"

namespace {

using namespace crypto_test;

std::string md5_once(const Bytes& m) {
  uint8_t d[16];
  zylMD5String(m.data(), int32_t(m.size()), d);
  return to_hex(d, 16);
}

// Feeds m in pieces of the given sizes (cycled).
std::string md5_pieces(const Bytes& m, std::initializer_list<size_t> sizes) {
  Md5Context ctx;
  zylMD5Init(&ctx);
  size_t done = 0;
  for (auto it = sizes.begin(); done < m.size(); it = (++it == sizes.end()) ? sizes.begin() : it) {
    const size_t n = std::min(*it, m.size() - done);
    zylMD5Update(&ctx, m.data() + done, uint32_t(n));
    done += n;
  }
  uint8_t d[16];
  zylMD5Final(d, &ctx);
  return to_hex(d, 16);
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Md5, Rfc1321TestSuite) {
  const struct {
    const char* message;
    const char* digest;
  } suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : suite) {
    SCOPED_TRACE(c.message);
    const Bytes m = text(c.message);
    EXPECT_EQ(md5_once(m), c.digest);
    EXPECT_EQ(md5_pieces(m, {1}), c.digest);
    EXPECT_EQ(md5_pieces(m, {3, 64, 5}), c.digest);
  }
  EXPECT_EQ(md5_pieces(text("abc"), {2, 1}), "900150983cd24fb0d6963f7d28e17f72");
}

// Lengths around the padding boundaries (55 fits one block, 56 needs two,
// 64 is compressed during the update) and pieces that straddle blocks,
// against OpenSSL.
TEST(Md5, PaddingBoundariesAndSplitsAgreeWithOpenSsl) {
  std::mt19937_64 rng(1321);
  for (size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000}) {
    SCOPED_TRACE(len);
    const Bytes m = random_bytes(rng, len);
    const std::string expect = to_hex(evp_digest("MD5", m.data(), m.size()));
    EXPECT_EQ(md5_once(m), expect);
    EXPECT_EQ(md5_pieces(m, {7, 61, 64, 1}), expect);
  }
  for (int round = 0; round < 300; ++round) {
    const Bytes m = random_bytes(rng, rng() % 5000);
    Md5Context ctx;
    zylMD5Init(&ctx);
    for (size_t done = 0; done < m.size();) {
      const size_t n = std::min<size_t>(m.size() - done, rng() % 200);
      zylMD5Update(&ctx, m.data() + done, uint32_t(n));
      done += n;
    }
    uint8_t d[16];
    zylMD5Final(d, &ctx);
    ASSERT_EQ(to_hex(d, 16), to_hex(evp_digest("MD5", m.data(), m.size()))) << m.size();
  }
}

TEST(Md5, ContextLayoutAndNegativeLength) {
  Md5Context ctx;
  zylMD5Init(&ctx);
  const Bytes m = text("abcdefg");
  zylMD5Update(&ctx, m.data(), 7);
  EXPECT_EQ(ctx.count[0], 56u);
  EXPECT_EQ(ctx.count[1], 0u);
  EXPECT_EQ(std::memcmp(ctx.buffer, "abcdefg", 7), 0);
  uint8_t d[16];
  zylMD5String(m.data(), -1, d);  // a bogus length digests nothing
  EXPECT_EQ(to_hex(d, 16), "d41d8cd98f00b204e9800998ecf8427e");
}

// 640 MiB crosses 2^32 bits: the bit count carries into its high word. The
// expected digest of 640 MiB + 3 zero bytes was taken once from OpenSSL and
// from coreutils' md5sum, which agree: digesting it again here doubled the
// test's time.
TEST(Md5, BitCountCarriesIntoTheHighWord) {
  const size_t chunk = size_t(64) << 20;
  Bytes zeros(chunk, 0);
  Md5Context ctx;
  zylMD5Init(&ctx);
  for (int i = 0; i < 10; ++i) zylMD5Update(&ctx, zeros.data(), uint32_t(chunk));
  zylMD5Update(&ctx, zeros.data(), 3);
  EXPECT_EQ(ctx.count[1], 1u);
  uint8_t d[16];
  zylMD5Final(d, &ctx);
  EXPECT_EQ(to_hex(d, 16), "7ad11898752cf9effe21b5ce77fb4968");
}

}  // namespace
