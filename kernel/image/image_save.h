// Image save (image_save.cpp): the writer the gc controller calls with the
// world stopped, and the pieces the tests reach.
#pragma once
#include <cstdint>

extern "C" {
// Result codes as dumplisp returns them (0 written).
int32_t save_image_file(const char* file, const char* prefix_file, uint64_t* vmap_out);
int32_t dodump(void* vmap_out, const char* file, void* prefix_file, int flag);
void gsgcd_walk_areas_save_image(void (*proc)(uint64_t start, uint64_t end, void* data),
                                 void* data);
uint32_t collect_heap_info(uint64_t start, uint64_t end, void* table);
// Copies a prefix file; the bytes copied, 0 when it is empty or its first
// digit disagrees with its length, -1 when a read or write fails.
int64_t copy_hpiheader(int out, int in);
}
