// The fuzz entry of the kernel symbol table's checks: any bytes, taken as
// the resource; never crashes, and a table it accepts is well formed.
#pragma once
#include <cstddef>
#include <cstdint>

void symbol_table_fuzz_one(const uint8_t* data, size_t size);
