// libFuzzer's entry point over the codefile reader.
#include "pll_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  codefile_fuzz_one(data, size);
  return 0;
}
