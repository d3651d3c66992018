// libFuzzer's entry point over the bundle lookup.
#include "bundle_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bundle_fuzz_one(data, size);
  return 0;
}
