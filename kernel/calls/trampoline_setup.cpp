// setup_trampoline: fills the 0x80 bytes in front of a new thread record
// with the saving trampoline (kind 1), so that every new thread runs kind 1
// until it synchronises with tramp_kind. Called once per allocation, before
// the record's thread runs; touches only that allocation.
#include <cstdint>
#include <cstring>

#include "threadctl_offsets.h"

extern "C" {
extern const uint8_t sym_save_tramp_tls[];
extern const uint8_t symbol_save_tramp_tls[];

uint64_t setup_trampoline(uint64_t threadctl) {
  uint64_t block = threadctl + THREAD_BLOCK_FROM_RECORD;
  uint64_t body = reinterpret_cast<uint64_t>(sym_save_tramp_tls);
  std::memcpy(reinterpret_cast<void*>(block + THREAD_BLOCK_TRAMPOLINE_COPY_OFFSET),
              reinterpret_cast<const void*>(body + THREAD_BLOCK_TRAMPOLINE_COPY_OFFSET),
              THREAD_BLOCK_TRAMPOLINE_COPY_SIZE);
  auto word = [block](int64_t off) -> uint64_t& {
    return *reinterpret_cast<uint64_t*>(block + off);
  };
  word(THREAD_BLOCK_ENTRY_FUNCTION_OFFSET) = body + 8;
  word(THREAD_BLOCK_ENTRY_SYMBOL_OFFSET) = body + 4;
  word(THREAD_BLOCK_ENTRY_TWO_ARGS_OFFSET) = body - 2;
  return reinterpret_cast<uint64_t>(symbol_save_tramp_tls);
}
}
