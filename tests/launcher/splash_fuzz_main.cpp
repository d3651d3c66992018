// libFuzzer's entry point over the splash reader.
#include "splash_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  splash_fuzz_one(data, size);
  return 0;
}
