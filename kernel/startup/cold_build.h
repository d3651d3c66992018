// The cold build's options and its set-up sequence (cold_build.cpp).
#pragma once
#include <cstdint>

struct build_options {
  uint64_t new_size = 0x500000;
  uint64_t old_size = 0x100000;
  uint64_t code_size = 100000000;
  bool code_size_given = false;
  int64_t spread = 1;
  uint64_t new_reserve = 51200;
  uint64_t lisp_start = 0, lisp_size = 0, zylmalloc_start = 0, zylmalloc_size = 0;
};

extern "C" {
extern uint64_t ucl_start_argsave, ucl_start_prof, use_pll_file;
// 1 with the size in *out; 0 not a size; -1 an unknown multiplier letter.
int size_decode_checked(const char* text, uint64_t* out);
// The size, or the process ends with status 1 after the option message.
uint64_t size_decode(const char* text);
// Heaps, collector, first thread record, cold objects, first Lisp thread.
[[noreturn]] void run_cold_build(const build_options& options);
}
