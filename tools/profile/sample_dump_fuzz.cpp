// libFuzzer entry: any bytes, read as a sample file, end in a listing or a
// corrupt-file report, never a fault.
#include <cstddef>
#include <cstdint>

#include "tools/profile/sample_file_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sample_file::failure why;
  sample_file::dump({data, size}, nullptr, &why);
  return 0;
}
