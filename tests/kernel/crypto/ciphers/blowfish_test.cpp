// Blowfish: the published ECB table (variable key and key-length cases) and
// CBC example, host and network order, chaining, the key schedule's cyclic
// key bytes, the weak-key count, and agreement with OpenSSL.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "kernel/crypto/crypto_contexts.h"
#include "tests/kernel/crypto/crypto_test_util.h"

namespace {

using namespace crypto_test;

// Keys a Blowfish context and checks block, buffer and CBC calls against published results, each
// other and OpenSSL. The context holds only key-dependent tables; the CBC vector belongs to the
// caller, who passes it in and finds it updated. Buffer calls count 32-bit words, not bytes, and
// work on pairs of words as left and right halves. The host-order calls take words as they lie in
// memory, while the network-order and CBC calls treat the buffer as big-endian bytes.
struct EcbVector {
  const char* key;
  const char* plain;
  const char* cipher;
};

// Eric Young's table: 34 variable-key vectors, then one key grown a byte at
// a time from 1 to 24 bytes.
const EcbVector kEcbVectors[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
    {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
    {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
    {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
    {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
    {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
    {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
    {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
    {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
    {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
    {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
    {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
    {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
    {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
    {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
    {"F0", "FEDCBA9876543210", "F9AD597C49DB005E"},
    {"F0E1", "FEDCBA9876543210", "E91D21C1D961A6D6"},
    {"F0E1D2", "FEDCBA9876543210", "E9C2B70A1BC65CF3"},
    {"F0E1D2C3", "FEDCBA9876543210", "BE1E639408640F05"},
    {"F0E1D2C3B4", "FEDCBA9876543210", "B39E44481BDB1E6E"},
    {"F0E1D2C3B4A5", "FEDCBA9876543210", "9457AA83B1928C0D"},
    {"F0E1D2C3B4A596", "FEDCBA9876543210", "8BB77032F960629D"},
    {"F0E1D2C3B4A59687", "FEDCBA9876543210", "E87A244E2CC85E82"},
    {"F0E1D2C3B4A5968778", "FEDCBA9876543210", "15750E7A4F4EC577"},
    {"F0E1D2C3B4A596877869", "FEDCBA9876543210", "122BA70B3AB64AE0"},
    {"F0E1D2C3B4A5968778695A", "FEDCBA9876543210", "3A833C9AFFC537F6"},
    {"F0E1D2C3B4A5968778695A4B", "FEDCBA9876543210", "9409DA87A90F6BF2"},
    {"F0E1D2C3B4A5968778695A4B3C", "FEDCBA9876543210", "884F80625060B8B4"},
    {"F0E1D2C3B4A5968778695A4B3C2D", "FEDCBA9876543210", "1F85031C19E11968"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E", "FEDCBA9876543210", "79D9373A714CA34F"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F", "FEDCBA9876543210", "93142887EE3BE15C"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F00", "FEDCBA9876543210", "03429E838CE2D14B"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011", "FEDCBA9876543210", "A4299E27469FF67B"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F001122", "FEDCBA9876543210", "AFD5AED1C1BC96A8"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F00112233", "FEDCBA9876543210", "10851C0E3858DA9F"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344", "FEDCBA9876543210", "E6F51ED79B9DB21F"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F001122334455", "FEDCBA9876543210", "64A6E14AFD36B46F"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F00112233445566", "FEDCBA9876543210", "80C7D7D45A5479AD"},
    {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677", "FEDCBA9876543210", "05044B62FA52D080"},
};

// Reads four bytes as one big-endian word, so 4E F9 97 45 becomes 0x4EF99745. The caller must
// leave four bytes from i on. The casts come before the shifts so that a byte of 0x80 or more is
// not shifted into the sign bit of an int.
uint32_t be_word(const Bytes& b, size_t i) {
  return uint32_t(b[i]) << 24 | uint32_t(b[i + 1]) << 16 | uint32_t(b[i + 2]) << 8 | b[i + 3];
}

struct Blowfish : testing::Test {
  // make_unique zeroes the context, and a new fixture per test means no key survives into the next
  // one.
  std::unique_ptr<BlowfishContext> ctx = std::make_unique<BlowfishContext>();
  // May be called again on a used context: the vector loop depends on a new key replacing all that
  // the last key left in the tables.
  void key(const Bytes& k) { sy_lb3456764(ctx.get(), k.data(), int32_t(k.size())); }
};

TEST_F(Blowfish, PublishedEcbVectorsThroughTheSingleBlockOperation) {
  for (const auto& v : kEcbVectors) {
    SCOPED_TRACE(v.key);
    key(hex(v.key));
    const Bytes plain = hex(v.plain), cipher = hex(v.cipher);
    // The single-block call takes the halves as numbers, not bytes, so 0123456789ABCDEF is split
    // into 0x01234567 and 0x89ABCDEF first.
    uint32_t l = be_word(plain, 0), r = be_word(plain, 4);
    sy_lb54567786(ctx.get(), &l, &r);
    EXPECT_EQ(l, be_word(cipher, 0));
    EXPECT_EQ(r, be_word(cipher, 4));
    // Decrypts the values just produced, under the same key schedule.
    sy_lb236468534(ctx.get(), &l, &r);
    EXPECT_EQ(l, be_word(plain, 0));
    EXPECT_EQ(r, be_word(plain, 4));
  }
}

TEST_F(Blowfish, PublishedCbcExample) {
  key(hex("0123456789ABCDEFF0E1D2C3B4A59687"));
  const Bytes plain =
      hex("37363534333231204E6F77206973207468652074696D6520666F722000000000");
  const char* cipher = "6b77b4d63006dee605b156e27403979358deb9e7154616d959f1652bd5ff92cc";
  Bytes buf = plain, iv = hex("FEDCBA9876543210");
  // Both CBC calls write to the vector, so a copy is kept to start the decryption from.
  const Bytes iv0 = iv;
  // The count of 8 words covers the 32-byte message, four blocks, and comes back as the return
  // value.
  EXPECT_EQ(sy_lb20382456(ctx.get(), reinterpret_cast<uint32_t*>(buf.data()), 8,
                          reinterpret_cast<uint32_t*>(iv.data())),
            8);
  EXPECT_EQ(to_hex(buf), cipher);
  // After encryption the vector is the last cipher block, bytes 24 to 31, ready for a following
  // call.
  EXPECT_EQ(to_hex(iv), to_hex(buf.data() + 24, 8));
  iv = iv0;
  EXPECT_EQ(sy_lb65428302(ctx.get(), reinterpret_cast<uint32_t*>(buf.data()), 8,
                          reinterpret_cast<uint32_t*>(iv.data())),
            8);
  EXPECT_EQ(buf, plain);
  // The buffer holds plain text by now, so the last cipher block is taken from the string: 24
  // bytes are 48 hex digits.
  EXPECT_EQ(to_hex(iv), std::string(cipher).substr(48));
}

TEST_F(Blowfish, HostAndNetworkOrderDifferAndEachUndoesItself) {
  key(hex("0123456789abcdef"));
  // Six words are three blocks, each encrypted on its own.
  uint32_t plain[6] = {0x01020304, 0x05060708, 0xdeadbeef, 0x0badf00d, 1, 2};
  uint32_t host[6], net[6];
  std::memcpy(host, plain, sizeof plain);
  std::memcpy(net, plain, sizeof plain);
  EXPECT_EQ(sy_lb74598752(ctx.get(), host, 6), 6);
  EXPECT_EQ(sy_lb427537943(ctx.get(), net, 6), 6);
  // The results differ on a little-endian machine, where network order swaps the bytes of each
  // word on the way in and out.
  EXPECT_NE(std::memcmp(host, net, sizeof host), 0);
  // Host order: each word is a half as it lies in memory.
  uint32_t l = plain[2], r = plain[3];
  // Words 2 and 3 are the second block, so encrypting them alone must give the same halves as the
  // buffer call did.
  sy_lb54567786(ctx.get(), &l, &r);
  EXPECT_EQ(host[2], l);
  EXPECT_EQ(host[3], r);
  EXPECT_EQ(sy_lb78923511(ctx.get(), host, 6), 6);
  EXPECT_EQ(sy_lb19473267(ctx.get(), net, 6), 6);
  EXPECT_EQ(std::memcmp(host, plain, sizeof plain), 0);
  EXPECT_EQ(std::memcmp(net, plain, sizeof plain), 0);
}

TEST_F(Blowfish, CbcChainsAcrossCalls) {
  std::mt19937_64 rng(9);
  key(random_bytes(rng, 16));
  const Bytes plain = random_bytes(rng, 32), iv0 = random_bytes(rng, 8);
  Bytes whole = plain, split = plain, iv1 = iv0, iv2 = iv0;
  // The offset is in bytes but the counts passed to the cipher are in words: 16 bytes on is where
  // the second group of 4 words begins.
  auto words = [](Bytes& b, size_t at = 0) { return reinterpret_cast<uint32_t*>(b.data() + at); };
  sy_lb20382456(ctx.get(), words(whole), 8, words(iv1));
  // The two calls share iv2, and it is the only thing that links them, as the context is read-only
  // to the cipher.
  sy_lb20382456(ctx.get(), words(split), 4, words(iv2));
  sy_lb20382456(ctx.get(), words(split, 16), 4, words(iv2));
  EXPECT_EQ(split, whole);
  EXPECT_EQ(iv2, iv1);
  iv2 = iv0;
  sy_lb65428302(ctx.get(), words(split), 4, words(iv2));
  sy_lb65428302(ctx.get(), words(split, 16), 4, words(iv2));
  EXPECT_EQ(split, plain);
  // Decryption also leaves the last cipher block in the vector, so it matches the one left by
  // encryption.
  EXPECT_EQ(iv2, iv1);
}

// The key bytes are used cyclically: a one-byte key fills all four bytes of
// every P word, and keys of zero or negative length act as the byte 0.
TEST_F(Blowfish, KeyScheduleUsesKeyBytesCyclically) {
  // Returns the raw bytes of the whole context, so one comparison covers all its tables. Each
  // context starts zeroed, which keeps stale memory out of the comparison.
  auto context_of = [](const Bytes& k, int32_t len) {
    auto c = std::make_unique<BlowfishContext>();
    sy_lb3456764(c.get(), k.data(), len);
    return Bytes(reinterpret_cast<uint8_t*>(c.get()), reinterpret_cast<uint8_t*>(c.get() + 1));
  };
  const Bytes one = {0x5a}, four = {0x5a, 0x5a, 0x5a, 0x5a}, zero = {0};
  EXPECT_EQ(context_of(one, 1), context_of(four, 4));
  // Shows that the key does reach the tables; without it, the equalities around it would also hold
  // for a schedule that ignored its key.
  EXPECT_NE(context_of(one, 1), context_of(zero, 1));
  EXPECT_EQ(context_of(zero, 0), context_of(zero, 1));
  // An empty vector may have a null data pointer, so a length below one must be settled without
  // reading the key.
  EXPECT_EQ(context_of(Bytes{}, -5), context_of(zero, 1));
  // Past 72 bytes the key has no further effect.
  std::mt19937_64 rng(1);
  // The schedule mixes the key into 18 P words of 4 bytes, which is 72 bytes, so bytes 72 to 99
  // are never reached.
  Bytes long_key = random_bytes(rng, 100);
  const Bytes first72(long_key.begin(), long_key.begin() + 72);
  EXPECT_EQ(context_of(long_key, 100), context_of(first72, 72));
}

TEST_F(Blowfish, WeakKeyTestCountsEqualPairsWithinEachBox) {
  // The boxes are filled by hand, with no key set, so the number of equal pairs is known exactly.
  for (auto& box : ctx->s)
    for (uint32_t j = 0; j < 256; ++j) box[j] = j;  // equal across boxes only
  EXPECT_EQ(sy_lb5469317a(ctx.get()), 0);
  // Entry 200 now repeats the 10 held by entry 10, which makes one pair.
  ctx->s[2][200] = ctx->s[2][10];
  EXPECT_EQ(sy_lb5469317a(ctx.get()), 1);
  // Entries 1, 2 and 3 all become 3, giving pairs (1,2), (1,3) and (2,3). With the pair in box 2
  // the count is 4.
  ctx->s[0][1] = ctx->s[0][2] = ctx->s[0][3];  // three equal: three pairs
  EXPECT_EQ(sy_lb5469317a(ctx.get()), 4);
  // Setting a key replaces the hand-made boxes, so the count is now checked on real key material.
  key(hex("0123456789abcdef"));
  int brute = 0;
  for (const auto& box : ctx->s)
    for (int j = 0; j < 256; ++j)
      for (int k = j + 1; k < 256; ++k) brute += box[j] == box[k];
  EXPECT_EQ(sy_lb5469317a(ctx.get()), brute);
}

// A count of 0 changes nothing; an odd count leaves its last word alone
// (it has no partner), and nothing past the count is touched.
TEST_F(Blowfish, CountsOfZeroAndOddCountsStayInBounds) {
  key(hex("f0e1d2c3"));
  // The sixth word lies past the largest count used and shows any write beyond it.
  const uint32_t plain[6] = {1, 2, 3, 4, 5, 0xa5a5a5a5};
  using Op = int32_t (*)(const BlowfishContext*, uint32_t*, int32_t);
  // Host-order encrypt and decrypt, then network-order encrypt and decrypt; they share a
  // signature, so one loop covers the four.
  const Op ops[] = {sy_lb74598752, sy_lb78923511, sy_lb427537943, sy_lb19473267};
  for (Op op : ops) {
    uint32_t buf[6];
    std::memcpy(buf, plain, sizeof buf);
    EXPECT_EQ(op(ctx.get(), buf, 0), 0);
    EXPECT_EQ(std::memcmp(buf, plain, sizeof buf), 0);
    // Five words are two blocks and one word over. The return value is the count passed in, not
    // the 4 words transformed.
    EXPECT_EQ(op(ctx.get(), buf, 5), 5);
    EXPECT_NE(buf[0], plain[0]);
    EXPECT_EQ(buf[4], plain[4]);
    EXPECT_EQ(buf[5], plain[5]);
  }
  uint32_t iv[2] = {7, 8}, buf[6];
  std::memcpy(buf, plain, sizeof buf);
  EXPECT_EQ(sy_lb20382456(ctx.get(), buf, 0, iv), 0);
  // One word is not a whole block, so neither the buffer nor the vector may change.
  EXPECT_EQ(sy_lb65428302(ctx.get(), buf, 1, iv), 1);
  EXPECT_EQ(std::memcmp(buf, plain, sizeof buf), 0);
  EXPECT_EQ(iv[0], 7u);
  EXPECT_EQ(iv[1], 8u);
  // Three words hold one block; the third must come through unchanged.
  EXPECT_EQ(sy_lb20382456(ctx.get(), buf, 3, iv), 3);
  EXPECT_EQ(buf[2], plain[2]);
}

// Random keys of 1 to 56 bytes and random buffers against OpenSSL's ECB and
// CBC (network order is Blowfish's usual byte order).
TEST_F(Blowfish, AgreesWithOpenSsl) {
  // OpenSSL 3 keeps Blowfish in its legacy provider, which has to be loaded before evp_crypt can
  // find it.
  if (!load_legacy_provider()) GTEST_SKIP() << "OpenSSL legacy provider unavailable";
  std::mt19937_64 rng(4168);
  for (int round = 0; round < 200; ++round) {
    const Bytes k = random_bytes(rng, 1 + rng() % 56), iv = random_bytes(rng, 8);
    // 0 to 99 whole blocks, the empty buffer included, so the word count is even and no word is
    // left over.
    const Bytes plain = random_bytes(rng, 8 * (rng() % 100));
    const int32_t words = int32_t(plain.size() / 4);
    const bool cbc = round & 1;
    SCOPED_TRACE("key length " + std::to_string(k.size()) + (cbc ? " CBC" : " ECB"));
    const Bytes expect = evp_crypt(cbc ? "BF-CBC" : "BF-ECB", k, cbc ? iv : Bytes{}, plain, true);
    ASSERT_EQ(expect.size(), plain.size());
    key(k);
    // The vector is copied because the CBC call overwrites it, and the original is needed again
    // for decryption.
    Bytes buf = plain, iv_buf = iv;
    auto* w = reinterpret_cast<uint32_t*>(buf.data());
    auto* v = reinterpret_cast<uint32_t*>(iv_buf.data());
    if (cbc) sy_lb20382456(ctx.get(), w, words, v);
    else sy_lb427537943(ctx.get(), w, words);
    ASSERT_EQ(to_hex(buf), to_hex(expect));
    iv_buf = iv;
    if (cbc) sy_lb65428302(ctx.get(), w, words, v);
    else sy_lb19473267(ctx.get(), w, words);
    ASSERT_EQ(buf, plain);
  }
}

}  // namespace
