// Word access to the collector's raw addresses: heap words, old-area headers
// and the 8 KB page. For the scavenger's own files (world stopped or the
// owning thread).
#pragma once
#include <cstdint>

#include "gs_area.h"

namespace gsw {
inline uint64_t& W(uint64_t a) { return *reinterpret_cast<uint64_t*>(a); }
inline uint64_t* P(uint64_t a) { return reinterpret_cast<uint64_t*>(a); }
inline gs_area& area_at(uint64_t a) { return *reinterpret_cast<gs_area*>(a); }
constexpr uint64_t kPage = GS_PAGE_BYTES;
}  // namespace gsw
