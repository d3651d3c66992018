// AES-256 through the processor's AES instructions (internal to
// kernel/crypto). Callers check crypto_use_aes_instructions() first. Round
// keys are the 240 bytes of the standard key expansion; the results are those
// of the portable path in aes256.cpp, byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

void aesni_ecb_encrypt(const uint8_t* round_keys, uint8_t* buf, size_t blocks);
void aesni_ecb_decrypt(const uint8_t* round_keys, uint8_t* buf, size_t blocks);
// iv: in, the previous ciphertext block; out, the last ciphertext block.
void aesni_cbc_encrypt(const uint8_t* round_keys, uint8_t* iv, uint8_t* buf, size_t blocks);
void aesni_cbc_decrypt(const uint8_t* round_keys, uint8_t* iv, uint8_t* buf, size_t blocks);
// counter: the big-endian 128-bit counter block, advanced once per keystream
// block made (ceil(length / 16) times).
void aesni_ctr(const uint8_t* round_keys, uint8_t* counter, uint8_t* buf, size_t length);

// The same through the 256-bit AES instructions, two blocks per register,
// sixteen blocks per step. Each does the leading whole multiple of 16 blocks
// it can (for CTR: while the counter's low 64 bits cannot wrap within a
// step) and returns how many blocks it did; IV and counter are left ready
// for the 128-bit functions above to finish the rest.
size_t vaes_ecb_encrypt(const uint8_t* round_keys, uint8_t* buf, size_t blocks);
size_t vaes_ecb_decrypt(const uint8_t* round_keys, uint8_t* buf, size_t blocks);
size_t vaes_cbc_decrypt(const uint8_t* round_keys, uint8_t* iv, uint8_t* buf, size_t blocks);
size_t vaes_ctr(const uint8_t* round_keys, uint8_t* counter, uint8_t* buf, size_t blocks);
