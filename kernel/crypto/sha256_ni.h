// SHA-256 compression through the processor's SHA instructions (internal to
// kernel/crypto). Callers check crypto_use_sha_instructions() first.
#pragma once

#include <cstddef>
#include <cstdint>

// Compresses count consecutive 64-byte blocks into state (H0..H7).
void sha256_ni_blocks(uint32_t* state, const uint8_t* blocks, size_t count);
