// The root-set step of a scavenge: the dirty cards of old space (root_scan.cpp).
// Calling context: world stopped, inside scavenge1.
#pragma once
#include <cstdint>

extern "C" {
void scan_rootset_entries(void);
void rootscan_others(uint64_t area);
void rootscan_pages(uint64_t area, uint64_t first_page, uint64_t end);
void rootscan_cons_page(uint64_t page);
uint64_t count_root_bits(void);
}
