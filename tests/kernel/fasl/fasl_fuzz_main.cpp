// libFuzzer's entry point over the fasl reader.
#include "fasl_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fasl_fuzz_one(data, size);
  return 0;
}
