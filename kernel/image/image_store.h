// The page-file image store (image_store.cpp): heap bytes kept in a named
// page-file mapping instead of the image file.
#pragma once
#include <cstdint>

#include "platform/win32_base.h"

namespace image {

// The name a save gives its mapping: "ZYLMAP.<pid>.<milliseconds>".
void fill_virtual_image_mapname(char* out, unsigned size);
// Copies n bytes into the mapping at position (a multiple of the allocation
// granularity), through write views of at most 1 GB. false when a view
// fails or the bytes do not fit.
bool write_imagestore(HANDLE mapping, uint64_t position, const void* source, uint64_t n);
// Copies n bytes of the mapping from position, through read views of at
// most 1 GB starting at the granularity. false when a view fails or the
// bytes lie past the mapping's end.
bool read_imagestore(HANDLE mapping, uint64_t position, void* destination, uint64_t n);

}  // namespace image
