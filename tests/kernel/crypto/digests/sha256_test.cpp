// SHA-256: the FIPS 180-4 examples and NIST short messages, the million-'a'
// message, split updates, padding boundaries, a single update of more than
// 4 GiB, and agreement with OpenSSL; on the portable rounds and on the SHA
// instructions.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "kernel/crypto/crypto_contexts.h"
#include "tests/kernel/crypto/crypto_test_util.h"

namespace {

using namespace crypto_test;

class Sha256 : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (GetParam() >= CRYPTO_LEVEL_AES_SHA && !crypto_has_sha_instructions())
      GTEST_SKIP() << "no SHA instructions here";
    crypto_set_instruction_level(GetParam());
  }
  void TearDown() override { crypto_set_instruction_level(CRYPTO_LEVEL_WIDE); }
};
INSTANTIATE_TEST_SUITE_P(Paths, Sha256, testing::Values(CRYPTO_LEVEL_PORTABLE, CRYPTO_LEVEL_AES_SHA),
                         level_name);

std::string sha_once(const Bytes& m) {
  uint8_t d[32];
  zylSHA256String(m.data(), m.size(), d);
  return to_hex(d, 32);
}

template <class NextSize>
std::string sha_pieces(const Bytes& m, NextSize next) {
  Sha256Context ctx;
  zylSHA256Init(&ctx);
  for (size_t done = 0; done < m.size();) {
    const size_t n = std::min(next(), m.size() - done);
    zylSHA256Update(&ctx, m.data() + done, n);
    done += n;
  }
  uint8_t d[32];
  zylSHA256Final(d, &ctx);
  return to_hex(d, 32);
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST_P(Sha256, PublishedExamples) {
  const struct {
    Bytes message;
    const char* digest;
  } cases[] = {
      {text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // NIST short messages of 55, 56 and 64 bytes.
      {hex("3ebfb06db8c38d5ba037f1363e118550aad94606e26835a01af05078533cc25f2f39573c04b632f62f"
           "68c294ab31f2a3e2a1a0d8c2be51"),
       "6595a2ef537a69ba8583dfbf7f5bec0ab1f93ce4c8ee1916eff44a93af5749c4"},
      {hex("2d52447d1244d2ebc28650e7b05654bad35b3a68eedc7f8515306b496d75f3e73385dd1b002625024b"
           "81a02f2fd6dffb6e6d561cb7d0bd7a"),
       "cfb88d6faf2de3a69d36195acec2e255e2af2b7d933997f348e09f6ce5758360"},
      {hex("5a86b737eaea8ee976a0a24da63e7ed7eefad18a101c1211e2b3650c5187c2a8a650547208251f6d42"
           "37e661c7bf4c77f335390394c37fa1a9f9be836ac28509"),
       "42e61e174fbb3897d6dd6cef3dd2802fe67b331953b06114a65c772859dfc1aa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.size());
    EXPECT_EQ(sha_once(c.message), c.digest);
    EXPECT_EQ(sha_pieces(c.message, [] { return size_t(1); }), c.digest);
  }
  EXPECT_EQ(sha_pieces(text("abc"), [n = 0]() mutable { return size_t(++n == 1 ? 2 : 1); }),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_P(Sha256, MillionAs) {
  const Bytes m(1000000, 'a');
  const char* digest = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  EXPECT_EQ(sha_once(m), digest);
  std::mt19937_64 rng(1);
  EXPECT_EQ(sha_pieces(m, [&] { return size_t(rng() % 300); }), digest);
}

TEST_P(Sha256, ContextBetweenCalls) {
  Sha256Context ctx;
  zylSHA256Init(&ctx);
  const Bytes m(64 + 10, 'x');
  // Exactly one block: compressed during the update, nothing left over.
  zylSHA256Update(&ctx, m.data(), 64);
  EXPECT_EQ(ctx.datalen, 0u);
  EXPECT_EQ(ctx.bitlen, 512u);
  zylSHA256Update(&ctx, m.data() + 64, 10);
  EXPECT_EQ(ctx.datalen, 10u);
  EXPECT_EQ(ctx.bitlen, 512u);
  EXPECT_EQ(std::memcmp(ctx.data, m.data(), 10), 0);

  // A damaged fill count is taken modulo 64: nothing is written past the
  // block buffer.
  ctx.datalen = 1000;
  zylSHA256Update(&ctx, m.data(), 30);
  EXPECT_LT(ctx.datalen, 64u);
  uint8_t d[32];
  ctx.datalen = 5000;
  zylSHA256Final(d, &ctx);
}

TEST_P(Sha256, AgreesWithOpenSsl) {
  std::mt19937_64 rng(1804);
  for (size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 4096}) {
    const Bytes m = random_bytes(rng, len);
    EXPECT_EQ(sha_once(m), to_hex(evp_digest("SHA256", m.data(), m.size()))) << len;
  }
  for (int round = 0; round < 300; ++round) {
    const Bytes m = random_bytes(rng, rng() % 5000);
    const std::string expect = to_hex(evp_digest("SHA256", m.data(), m.size()));
    ASSERT_EQ(sha_once(m), expect) << m.size();
    ASSERT_EQ(sha_pieces(m, [&] { return size_t(rng() % 200); }), expect) << m.size();
  }
}

// One update of more than 4 GiB is digested whole (the byte count is not
// truncated to 32 bits). The message is zero pages mapped read-only, which
// costs no memory. Runs on the fastest path the processor has. The expected
// digest of 2^32 + 77 zero bytes was taken once from OpenSSL and from
// coreutils' sha256sum, which agree: digesting it again here doubled the
// test's time.
TEST(Sha256Long, SingleUpdateBeyondFourGiB) {
#if defined(ZYL_SANITIZE_address) || defined(ZYL_SANITIZE_thread)
  GTEST_SKIP() << "4 GiB of input is too slow under a sanitizer";
#endif
  if (!crypto_has_sha_instructions()) GTEST_SKIP() << "4 GiB is too slow without SHA instructions";
  const size_t len = (size_t(1) << 32) + 77;
  void* p = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  const auto* m = static_cast<const uint8_t*>(p);
  uint8_t d[32];
  zylSHA256String(m, len, d);
  munmap(p, len);
  EXPECT_EQ(to_hex(d, 32), "0d6f9075eac4ce4f67177dd825ea22144ec98f20902c6a04809f2b28909b8cd4");
}

}  // namespace
