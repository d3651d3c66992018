// The fuzz entry of the bundle lookup and the loose-file timestamp reader:
// any bytes, taken as a bundle and as a loose fasl; never crashes.
#pragma once
#include <cstddef>
#include <cstdint>

void bundle_fuzz_one(const uint8_t* data, size_t size);
