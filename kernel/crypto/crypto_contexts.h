// Context records of the ciphers and digests, and their exports.
//
// The Lisp side allocates every record below and passes its address; the
// layouts are therefore fixed to the byte and checked here. Every export works
// in place on caller memory, allocates nothing, takes no lock and reports no
// error. Words are in the processor's byte order unless a field says
// otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// AES-256: the 15 round keys of the standard key expansion as bytes in the
// order the expansion produces them (the first 32 bytes are the key itself),
// then the CBC IV or the CTR counter block.
struct AesContext {
  uint8_t round_keys[240];
  uint8_t iv[16];
};

// Blowfish: the P-array, then the four S-boxes one after the other.
struct BlowfishContext {
  uint32_t p[18];
  uint32_t s[4][256];
};

// RC4: the generator's indices i (x) and j (y), then the state, one value
// 0..255 per 32-bit word.
struct Rc4Key {
  uint32_t x;
  uint32_t y;
  uint32_t state[256];
};

// MD5: state words A..D, the message length in bits (low word first), and the
// partial block.
struct Md5Context {
  uint32_t state[4];
  uint32_t count[2];
  uint8_t buffer[64];
};

// SHA-256: the partial block, how many of its bytes are filled, the number of
// message bits already compressed, and H0..H7.
struct Sha256Context {
  uint8_t data[64];
  uint32_t datalen;
  uint32_t reserved;
  uint64_t bitlen;
  uint32_t state[8];
};

inline constexpr std::size_t AES_CTX_SIZE = 256, AES_CTX_IV_OFFSET = 240;
inline constexpr std::size_t BF_CTX_SIZE = 4168, BF_CTX_S_OFFSET = 72;
inline constexpr std::size_t RC4_KEY_SIZE = 1032, RC4_KEY_Y_OFFSET = 4, RC4_KEY_STATE_OFFSET = 8;
inline constexpr std::size_t MD5_CTX_SIZE = 88, MD5_CTX_COUNT_OFFSET = 16, MD5_CTX_BUFFER_OFFSET = 24;
inline constexpr std::size_t SHA256_CTX_SIZE = 112, SHA256_CTX_DATALEN_OFFSET = 64,
                             SHA256_CTX_BITLEN_OFFSET = 72, SHA256_CTX_STATE_OFFSET = 80;

static_assert(std::is_standard_layout_v<AesContext> && sizeof(AesContext) == AES_CTX_SIZE);
static_assert(offsetof(AesContext, iv) == AES_CTX_IV_OFFSET);
static_assert(std::is_standard_layout_v<BlowfishContext> && sizeof(BlowfishContext) == BF_CTX_SIZE);
static_assert(offsetof(BlowfishContext, s) == BF_CTX_S_OFFSET);
static_assert(std::is_standard_layout_v<Rc4Key> && sizeof(Rc4Key) == RC4_KEY_SIZE);
static_assert(offsetof(Rc4Key, y) == RC4_KEY_Y_OFFSET && offsetof(Rc4Key, state) == RC4_KEY_STATE_OFFSET);
static_assert(std::is_standard_layout_v<Md5Context> && sizeof(Md5Context) == MD5_CTX_SIZE);
static_assert(offsetof(Md5Context, count) == MD5_CTX_COUNT_OFFSET);
static_assert(offsetof(Md5Context, buffer) == MD5_CTX_BUFFER_OFFSET);
static_assert(std::is_standard_layout_v<Sha256Context> && sizeof(Sha256Context) == SHA256_CTX_SIZE);
static_assert(offsetof(Sha256Context, datalen) == SHA256_CTX_DATALEN_OFFSET);
static_assert(offsetof(Sha256Context, bitlen) == SHA256_CTX_BITLEN_OFFSET);
static_assert(offsetof(Sha256Context, state) == SHA256_CTX_STATE_OFFSET);

extern "C" {

// ---- AES-256 (aes256.cpp) ----
// Key expansion into ctx.
void sy_lb17826060(AesContext* ctx, const uint8_t* key32);
// Key expansion, then the IV (or counter block) into ctx.
void sy_lb540499916(AesContext* ctx, const uint8_t* key32, const uint8_t* iv16);
// ECB encryption / decryption of n blocks in place; returns n.
uint32_t sy_lb364915399(AesContext* ctx, uint8_t* buf, uint32_t n);
uint32_t sy_lb905434098(AesContext* ctx, uint8_t* buf, uint32_t n);
// CBC encryption in place; returns the address of ctx's IV field. A trailing
// part shorter than a block is left as it is.
uint8_t* sy_lb23186520(AesContext* ctx, uint8_t* buf, uint32_t length);
// CBC decryption in place; returns length. A trailing partial block is left.
uint32_t sy_lb721663020(AesContext* ctx, uint8_t* buf, uint32_t length);
// CTR transformation in place, any length; returns length. Each call starts
// a fresh keystream block: unused keystream bytes of a call are discarded.
uint32_t sy_lb454545545(AesContext* ctx, uint8_t* buf, uint32_t length);
void AES_ctx_set_iv(AesContext* ctx, const uint8_t* iv16);
void AES_ECB_encrypt(const AesContext* ctx, uint8_t* block16);
void AES_ECB_decrypt(const AesContext* ctx, uint8_t* block16);

// ---- Blowfish (blowfish.cpp) ----
// Key schedule. Keys longer than 72 bytes use only their first 72; a length
// of 0 or less acts as the one-byte key 0.
void sy_lb3456764(BlowfishContext* ctx, const uint8_t* key, int32_t key_length);
// Weak-key test: pairs of equal words within each S-box, summed.
int32_t sy_lb5469317a(const BlowfishContext* ctx);
// One block in place (left and right halves).
void sy_lb54567786(const BlowfishContext* ctx, uint32_t* left, uint32_t* right);
void sy_lb236468534(const BlowfishContext* ctx, uint32_t* left, uint32_t* right);
// Buffer operations over words in pairs; return count. A last unpaired word
// of an odd count is left as it is.
int32_t sy_lb74598752(const BlowfishContext* ctx, uint32_t* words, int32_t count);   // ECB enc, host
int32_t sy_lb78923511(const BlowfishContext* ctx, uint32_t* words, int32_t count);   // ECB dec, host
int32_t sy_lb427537943(const BlowfishContext* ctx, uint32_t* words, int32_t count);  // ECB enc, network
int32_t sy_lb19473267(const BlowfishContext* ctx, uint32_t* words, int32_t count);   // ECB dec, network
int32_t sy_lb20382456(const BlowfishContext* ctx, uint32_t* words, int32_t count,
                      uint32_t* iv);  // CBC enc, network
int32_t sy_lb65428302(const BlowfishContext* ctx, uint32_t* words, int32_t count,
                      uint32_t* iv);  // CBC dec, network

// ---- RC4 (rc4.cpp) ----
int32_t sizeof_rc4_key(void);
// Key scheduling; x and y become 0. A length of 0 or less acts as the
// one-byte key 0. Returns 256.
int32_t zyl_RC4_set_key(Rc4Key* key, int32_t length, const uint8_t* data);
// XORs the next length keystream bytes into (in_base + in_offset) and stores
// them at (out_base + out_offset); the two may be the same bytes. Returns key.
Rc4Key* zyl_RC4_help(Rc4Key* key, uint32_t length, const uint8_t* in_base, uint32_t in_offset,
                     uint8_t* out_base, uint32_t out_offset);

// ---- MD5 (md5.cpp), reached through system calls 107..110 ----
// A negative length digests nothing.
void zylMD5String(const uint8_t* bytes, int32_t length, uint8_t* digest16);
void zylMD5Init(Md5Context* ctx);
void zylMD5Update(Md5Context* ctx, const uint8_t* bytes, uint32_t length);
void zylMD5Final(uint8_t* digest16, Md5Context* ctx);

// ---- SHA-256 (sha256.cpp) ----
void zylSHA256String(const uint8_t* bytes, uint64_t length, uint8_t* digest32);
void zylSHA256Init(Sha256Context* ctx);
void zylSHA256Update(Sha256Context* ctx, const uint8_t* bytes, uint64_t length);
void zylSHA256Final(uint8_t* digest32, Sha256Context* ctx);

}  // extern "C"

// Which of the processor's instructions the AES and SHA-256 operations may
// use, where the processor has them: none (portable code), the AES and SHA
// instructions, or also the 256-bit AES instructions (the default). Every
// level gives identical results; tests and benchmarks lower it to run each
// path on one machine.
enum : int { CRYPTO_LEVEL_PORTABLE = 0, CRYPTO_LEVEL_AES_SHA = 1, CRYPTO_LEVEL_WIDE = 2 };
void crypto_set_instruction_level(int level);
bool crypto_has_aes_instructions();
bool crypto_has_wide_aes_instructions();
bool crypto_has_sha_instructions();
