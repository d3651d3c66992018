// libFuzzer target over the image checks (clang builds).
#include "tests/kernel/image/image_check_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  image_check_fuzz_one(data, size);
  return 0;
}
