// Helpers shared by the cipher and digest tests: hex conversion, a fixed-seed
// random source, and OpenSSL's EVP implementations as the reference.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/crypto/crypto_contexts.h"

namespace crypto_test {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(std::string_view s) {
  Bytes out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(uint8_t(nibble(s[i]) << 4 | nibble(s[i + 1])));
  return out;
}

inline std::string to_hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

inline Bytes random_bytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// Blowfish and RC4 live in OpenSSL 3's legacy provider; returns false when it
// cannot be loaded.
inline bool load_legacy_provider() {
  static OSSL_PROVIDER* base = nullptr;
  static OSSL_PROVIDER* legacy = nullptr;
  static const bool loaded = [] {
    // Loading one provider explicitly stops the default one loading by
    // itself, so load both; unload them at exit for the leak checker.
    base = OSSL_PROVIDER_load(nullptr, "default");
    legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    std::atexit([] {
      if (legacy) OSSL_PROVIDER_unload(legacy);
      if (base) OSSL_PROVIDER_unload(base);
    });
    return legacy != nullptr;
  }();
  return loaded;
}

// One EVP cipher pass over data (no padding); key_length overrides the
// cipher's default key length for variable-key ciphers.
inline Bytes evp_crypt(const char* name, const Bytes& key, const Bytes& iv, const Bytes& data,
                       bool encrypt) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (!cipher) return {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(data.size() + 32);
  int n = 0, m = 0;
  bool ok = EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt, nullptr) &&
            EVP_CIPHER_CTX_set_key_length(ctx, int(key.size())) &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) &&
            EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt,
                               nullptr) &&
            EVP_CipherUpdate(ctx, out.data(), &n, data.data(), int(data.size())) &&
            EVP_CipherFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  if (!ok) return {};
  out.resize(size_t(n + m));
  return out;
}

inline Bytes evp_digest(const char* name, const uint8_t* data, size_t n) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  // EVP takes size_t but feed in pieces to stay clear of any int limits.
  for (size_t done = 0; done < n;) {
    const size_t piece = std::min<size_t>(n - done, size_t(1) << 30);
    EVP_DigestUpdate(ctx, data + done, piece);
    done += piece;
  }
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  out.resize(len);
  return out;
}

// Suites parameterised on an instruction level run each path the processor
// offers: portable code, the AES and SHA instructions, and the 256-bit AES
// instructions.
inline std::string level_name(const testing::TestParamInfo<int>& info) {
  return info.param == CRYPTO_LEVEL_PORTABLE ? "portable"
         : info.param == CRYPTO_LEVEL_AES_SHA ? "instructions"
                                              : "wide_instructions";
}

}  // namespace crypto_test
