// libFuzzer's entry point over the kernel symbol table's checks.
#include "symbol_table_fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  symbol_table_fuzz_one(data, size);
  return 0;
}
