// libFuzzer's entry point over the dumpfile reader.
#include "pll_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dumpfile_fuzz_one(data, size);
  return 0;
}
