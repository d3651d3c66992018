// AES-256 in ECB, CBC and CTR: the FIPS-197 and SP 800-38A examples, chaining
// across calls, the counter's carries, and agreement with OpenSSL on random
// inputs; every case runs on the portable path and on the AES instructions.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/crypto/crypto_contexts.h"
#include "tests/kernel/crypto/crypto_test_util.h"

namespace {

using namespace crypto_test;

// Runs AES-256 through one context that holds the round keys and a 16-byte iv, which CBC uses as
// the chaining block and CTR as the counter. A test expands a key, with or without an IV,
// transforms a buffer in place, and compares both the bytes and the iv left behind. CBC and CTR
// move the iv on, so a test has to initialise the context again before it decrypts or repeats a
// message. The fixture fixes the instruction level before each test, and that level is kept
// outside the context.
class Aes : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so a level this machine cannot run is never selected and the
    // test body is not entered.
    if (GetParam() >= CRYPTO_LEVEL_AES_SHA && !crypto_has_aes_instructions())
      GTEST_SKIP() << "no AES instructions here";
    if (GetParam() >= CRYPTO_LEVEL_WIDE && !crypto_has_wide_aes_instructions())
      GTEST_SKIP() << "no 256-bit AES instructions here";
    crypto_set_instruction_level(GetParam());
  }
  // The level outlives the fixture, so it goes back to WIDE for whatever runs next in the process.
  // gtest calls this after a skipped SetUp as well.
  void TearDown() override { crypto_set_instruction_level(CRYPTO_LEVEL_WIDE); }

  // gtest builds a new fixture for each test, so round keys and iv start as zeros and nothing
  // carries over from an earlier test.
  AesContext ctx{};
};
// Each TEST_P below runs once per level against the same expected bytes, which is what ties the
// three paths together.
INSTANTIATE_TEST_SUITE_P(Paths, Aes,
                         testing::Values(CRYPTO_LEVEL_PORTABLE, CRYPTO_LEVEL_AES_SHA,
                                         CRYPTO_LEVEL_WIDE),
                         level_name);

// 64 hex digits make the 32-byte key that AES-256 needs.
const Bytes kSp800Key =
    hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
// Four blocks, 64 bytes in all, shared by the ECB, CBC and CTR examples.
const Bytes kSp800Plain = hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");

// AES-256 has 14 rounds and so 15 round keys of 16 bytes, 240 bytes in all. The last one starts at
// 14 * 16 = 224, which is word 56. Comparing bytes also pins the storage order, which must be the
// same at each level.
TEST_P(Aes, KeyExpansionKeepsTheKeyAndEndsWithThePublishedRoundKey) {
  sy_lb17826060(&ctx, kSp800Key.data());
  EXPECT_EQ(to_hex(ctx.round_keys, 32), to_hex(kSp800Key));
  // w[56..59] of the standard's AES-256 expansion example.
  EXPECT_EQ(to_hex(ctx.round_keys + 224, 16), "fe4890d1e6188d0b046df344706c631e");
}

// The counted calls and the one-block calls must agree, and one key expansion has to serve both
// directions, since the context is not set up again between them.
TEST_P(Aes, Fips197ExampleThroughEcbAndSingleBlock) {
  const Bytes key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Bytes plain = hex("00112233445566778899aabbccddeeff");
  sy_lb17826060(&ctx, key.data());
  Bytes buf = plain;
  EXPECT_EQ(sy_lb364915399(&ctx, buf.data(), 1), 1u);
  EXPECT_EQ(to_hex(buf), "8ea2b7ca516745bfeafc49904b496089");
  EXPECT_EQ(sy_lb905434098(&ctx, buf.data(), 1), 1u);
  EXPECT_EQ(buf, plain);
  AES_ECB_encrypt(&ctx, buf.data());
  EXPECT_EQ(to_hex(buf), "8ea2b7ca516745bfeafc49904b496089");
  AES_ECB_decrypt(&ctx, buf.data());
  EXPECT_EQ(buf, plain);
}

// One row drives both directions of a mode: the cipher text is the expected output first and the
// input afterwards.
struct ModeExample {
  const char* mode;
  const char* iv;
  const char* cipher;
  const char* iv_after;  // the IV / counter field after the call
};

// SP 800-38A F.1.5, F.2.5 and F.5.5 (AES-256), whole message in one call.
const ModeExample kSp800Examples[] = {
    {"ECB", "", "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
                "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7", ""},
    {"CBC", "000102030405060708090a0b0c0d0e0f",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b",
     "b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {"CTR", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
     "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6",
     "f0f1f2f3f4f5f6f7f8f9fafbfcfdff03"},
};

TEST_P(Aes, Sp800_38aExamplesEncryptAndDecrypt) {
  for (const auto& ex : kSp800Examples) {
    SCOPED_TRACE(ex.mode);
    const std::string mode = ex.mode;
    const Bytes iv = hex(ex.iv);
    Bytes buf = kSp800Plain;
    const uint32_t len = uint32_t(buf.size());
    // Encrypting leaves the iv at its final value, so the starting iv must be loaded again before
    // the decrypting half, or the first CBC block and the whole CTR stream would come out wrong.
    auto reset = [&] {
      if (iv.empty()) sy_lb17826060(&ctx, kSp800Key.data());
      else sy_lb540499916(&ctx, kSp800Key.data(), iv.data());
    };
    reset();
    if (mode == "ECB") {
      // The ECB calls count blocks, here 64 / 16 = 4, while the CBC and CTR calls count bytes.
      EXPECT_EQ(sy_lb364915399(&ctx, buf.data(), len / 16), len / 16);
    } else if (mode == "CBC") {
      // CBC encryption returns a pointer to the context's iv, not a length; CBC decryption returns
      // the length.
      EXPECT_EQ(sy_lb23186520(&ctx, buf.data(), len), ctx.iv);
    } else {
      EXPECT_EQ(sy_lb454545545(&ctx, buf.data(), len), len);
    }
    EXPECT_EQ(to_hex(buf), ex.cipher);
    if (*ex.iv_after) {
      // CTR adds one per block: four blocks take the low bytes from feff to ff03. CBC ends with
      // its last cipher block here.
      EXPECT_EQ(to_hex(ctx.iv, 16), ex.iv_after);
    }
    reset();
    if (mode == "ECB") {
      EXPECT_EQ(sy_lb905434098(&ctx, buf.data(), len / 16), len / 16);
    } else if (mode == "CBC") {
      EXPECT_EQ(sy_lb721663020(&ctx, buf.data(), len), len);
      // Decryption overwrites the cipher text in place, yet the iv must still end as the last
      // cipher block, so that block has to be kept before it is replaced.
      EXPECT_EQ(to_hex(ctx.iv, 16), ex.iv_after);
    } else {
      // CTR only XORs a keystream into the data, so the same call decrypts once the counter is
      // back at its start.
      EXPECT_EQ(sy_lb454545545(&ctx, buf.data(), len), len);
    }
    EXPECT_EQ(buf, kSp800Plain);
  }
}

TEST_P(Aes, CbcChainsAcrossCalls) {
  std::mt19937_64 rng(7);
  const Bytes key = random_bytes(rng, 32), iv = random_bytes(rng, 16);
  const Bytes plain = random_bytes(rng, 16 * 40);  // enough for the eight-block path
  Bytes whole = plain, split = plain;
  sy_lb540499916(&ctx, key.data(), iv.data());
  sy_lb23186520(&ctx, whole.data(), uint32_t(whole.size()));
  sy_lb540499916(&ctx, key.data(), iv.data());
  // Pieces of 2, 2 and 36 blocks with no new initialisation between them: the chain passes from
  // call to call through ctx.iv alone.
  sy_lb23186520(&ctx, split.data(), 32);
  sy_lb23186520(&ctx, split.data() + 32, 32);
  sy_lb23186520(&ctx, split.data() + 64, uint32_t(split.size() - 64));
  EXPECT_EQ(split, whole);
  EXPECT_EQ(to_hex(ctx.iv, 16), to_hex(whole.data() + whole.size() - 16, 16));

  sy_lb540499916(&ctx, key.data(), iv.data());
  // Decryption is cut at 48 bytes, a different place from the encrypting calls, because cuts need
  // only fall on block boundaries.
  sy_lb721663020(&ctx, split.data(), 48);
  sy_lb721663020(&ctx, split.data() + 48, uint32_t(split.size() - 48));
  EXPECT_EQ(split, plain);
}

// A length that is not a multiple of 16 transforms the whole blocks and
// leaves the trailing bytes (and everything after them) alone.
TEST_P(Aes, CbcLeavesATrailingPartialBlockUntouched) {
  std::mt19937_64 rng(11);
  const Bytes key = random_bytes(rng, 32), iv = random_bytes(rng, 16);
  const Bytes plain = random_bytes(rng, 64);
  Bytes buf = plain;
  sy_lb540499916(&ctx, key.data(), iv.data());
  // 40 bytes are two blocks and 8 bytes over, so bytes 32 to 63 must still be plain text.
  sy_lb23186520(&ctx, buf.data(), 40);
  EXPECT_TRUE(std::equal(buf.begin() + 32, buf.end(), plain.begin() + 32));
  Bytes expect = plain;
  sy_lb540499916(&ctx, key.data(), iv.data());
  sy_lb23186520(&ctx, expect.data(), 32);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 32, expect.begin()));
  sy_lb540499916(&ctx, key.data(), iv.data());
  // The return value is the length asked for, 47, although only 32 bytes are decrypted. The rest
  // was never encrypted, so the whole buffer is plain again.
  EXPECT_EQ(sy_lb721663020(&ctx, buf.data(), 47), 47u);
  EXPECT_EQ(buf, plain);
  // Shorter than one block: nothing moves, the IV included.
  sy_lb540499916(&ctx, key.data(), iv.data());
  sy_lb23186520(&ctx, buf.data(), 15);
  EXPECT_EQ(buf, plain);
  EXPECT_EQ(to_hex(ctx.iv, 16), to_hex(iv));
}

// The counter block is one 128-bit big-endian number: carries cross bytes,
// 32- and 64-bit halves, and all ones wraps to zero.
TEST_P(Aes, CtrCounterCarriesAndWraps) {
  // The second start passes its 64-bit half at the third step. The third start carries out of its
  // low 32 bits at the sixth, and the last goes from 0eff to 0f00 at the first.
  const char* starts[] = {
      "ffffffffffffffffffffffffffffffff", "0000000000000000fffffffffffffffd",
      "00000000000000000000fffffffffffa", "000102030405060708090a0b0c0d0eff"};
  std::mt19937_64 rng(3);
  const Bytes key = random_bytes(rng, 32);
  for (const char* start : starts) {
    SCOPED_TRACE(start);
    // 40 blocks and 5 bytes: sixteen- and eight-block steps, single blocks
    // and a tail, with the carries falling inside and between steps.
    const size_t len = 40 * 16 + 5;
    Bytes expect(len);
    Bytes counter = hex(start);
    sy_lb17826060(&ctx, key.data());
    // The reference keystream encrypts each counter value with the one-block call. The 5-byte tail
    // uses up a whole block, so the counter moves 41 times.
    for (size_t i = 0; i < 41; ++i) {
      Bytes block = counter;
      AES_ECB_encrypt(&ctx, block.data());
      for (size_t j = 0; j < 16 && 16 * i + j < len; ++j) expect[16 * i + j] = block[j];
      // Adds one from the last byte backwards and goes on only while a byte wraps to zero: 0e ff
      // becomes 0f 00 and stops there.
      for (int k = 15; k >= 0 && ++counter[k] == 0; --k) {
      }
    }
    // Zero input makes the output the keystream itself.
    Bytes buf(len, 0);
    sy_lb540499916(&ctx, key.data(), hex(start).data());
    sy_lb454545545(&ctx, buf.data(), uint32_t(len));
    EXPECT_EQ(to_hex(buf), to_hex(expect));
    // The final counter is the start plus 41 modulo 2^128, so all ones ends at 40, or 28 in hex.
    EXPECT_EQ(to_hex(ctx.iv, 16), to_hex(counter));
  }
}

TEST_P(Aes, CtrStartsAFreshKeystreamBlockEveryCall) {
  std::mt19937_64 rng(5);
  const Bytes key = random_bytes(rng, 32), iv = random_bytes(rng, 16);
  Bytes b32(32, 0), b20(20, 0), split(20, 0);
  sy_lb540499916(&ctx, key.data(), iv.data());
  sy_lb454545545(&ctx, b32.data(), 32);
  sy_lb540499916(&ctx, key.data(), iv.data());
  sy_lb454545545(&ctx, b20.data(), 20);
  EXPECT_TRUE(std::equal(b20.begin(), b20.end(), b32.begin()));

  sy_lb540499916(&ctx, key.data(), iv.data());
  sy_lb454545545(&ctx, split.data(), 10);
  sy_lb454545545(&ctx, split.data() + 10, 10);
  // Unlike CBC cut at block boundaries, a 10-byte cut changes the result: the 6 unused keystream
  // bytes of the first block are dropped.
  EXPECT_NE(split, b20);
  // The second call used the second keystream block from its first byte.
  EXPECT_TRUE(std::equal(split.begin(), split.begin() + 10, b32.begin()));
  EXPECT_TRUE(std::equal(split.begin() + 10, split.end(), b32.begin() + 16));

  // An empty call makes no keystream and leaves the counter alone.
  Bytes before(ctx.iv, ctx.iv + 16);
  // The null pointer is acceptable because a length of zero must return before the buffer is
  // touched.
  EXPECT_EQ(sy_lb454545545(&ctx, nullptr, 0), 0u);
  EXPECT_EQ(Bytes(ctx.iv, ctx.iv + 16), before);
}

TEST_P(Aes, EcbWithNoBlocksChangesNothing) {
  sy_lb17826060(&ctx, kSp800Key.data());
  Bytes buf = kSp800Plain;
  EXPECT_EQ(sy_lb364915399(&ctx, buf.data(), 0), 0u);
  EXPECT_EQ(sy_lb905434098(&ctx, buf.data(), 0), 0u);
  EXPECT_EQ(buf, kSp800Plain);
}

TEST_P(Aes, SetIvReplacesTheIvOnly) {
  const Bytes iv = hex("00112233445566778899aabbccddeeff");
  sy_lb17826060(&ctx, kSp800Key.data());
  const Bytes keys(ctx.round_keys, ctx.round_keys + 240);
  // Lets a new message start under the same key without expanding it again.
  AES_ctx_set_iv(&ctx, iv.data());
  EXPECT_EQ(Bytes(ctx.iv, ctx.iv + 16), iv);
  EXPECT_EQ(Bytes(ctx.round_keys, ctx.round_keys + 240), keys);
}

// Random keys, IVs and lengths against OpenSSL, both directions.
TEST_P(Aes, AgreesWithOpenSsl) {
  std::mt19937_64 rng(20261217);
  for (int round = 0; round < 300; ++round) {
    const int mode = round % 3;
    const Bytes key = random_bytes(rng, 32), iv = random_bytes(rng, 16);
    size_t len = rng() % 1200;
    // ECB and CBC handle whole blocks only, so the length is rounded down, 1199 to 1184 for
    // instance. CTR keeps odd lengths to exercise its tail.
    if (mode != 2) len &= ~size_t(15);
    const Bytes plain = random_bytes(rng, len);
    const char* name = mode == 0 ? "AES-256-ECB" : mode == 1 ? "AES-256-CBC" : "AES-256-CTR";
    SCOPED_TRACE(std::string(name) + " length " + std::to_string(len));
    const Bytes expect = evp_crypt(name, key, mode ? iv : Bytes{}, plain, true);
    // Equal sizes show that the reference added no padding; without that the buffers could not be
    // compared.
    ASSERT_EQ(expect.size(), len);
    Bytes buf = plain;
    // ECB makes no use of the IV, so one initialisation can serve the three modes.
    sy_lb540499916(&ctx, key.data(), iv.data());
    if (mode == 0) sy_lb364915399(&ctx, buf.data(), uint32_t(len / 16));
    if (mode == 1) sy_lb23186520(&ctx, buf.data(), uint32_t(len));
    if (mode == 2) sy_lb454545545(&ctx, buf.data(), uint32_t(len));
    ASSERT_EQ(to_hex(buf), to_hex(expect));
    sy_lb540499916(&ctx, key.data(), iv.data());
    if (mode == 0) sy_lb905434098(&ctx, buf.data(), uint32_t(len / 16));
    if (mode == 1) sy_lb721663020(&ctx, buf.data(), uint32_t(len));
    if (mode == 2) sy_lb454545545(&ctx, buf.data(), uint32_t(len));
    ASSERT_EQ(buf, plain);
  }
}

}  // namespace
