// libFuzzer's entry point over the pll reader.
#include "pll_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pll_fuzz_one(data, size);
  return 0;
}
