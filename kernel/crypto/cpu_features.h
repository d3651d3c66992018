// Run-time choice between the portable and the instruction-set paths of the
// ciphers and digests (internal to kernel/crypto).
#pragma once

bool crypto_use_aes_instructions();
// The 256-bit AES instructions (with AVX2); implies crypto_use_aes_instructions.
bool crypto_use_wide_aes_instructions();
bool crypto_use_sha_instructions();
