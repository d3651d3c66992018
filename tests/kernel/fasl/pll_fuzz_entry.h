// Fuzz entries of the pure library's and code storage's file readers: any
// bytes as a pll (checked, and when accepted adopted and searched), as a
// string file and a dump file (our tool's readers), and as a code file
// (page-in records read and checked). None crashes or reads out of bounds.
#pragma once
#include <cstddef>
#include <cstdint>

void pll_fuzz_one(const uint8_t* data, size_t size);
void strfile_fuzz_one(const uint8_t* data, size_t size);
void dumpfile_fuzz_one(const uint8_t* data, size_t size);
void codefile_fuzz_one(const uint8_t* data, size_t size);
