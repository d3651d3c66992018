// Offsets of the heap descriptor's words, for assembly and the image writer.
// #define only; heap_descriptor.h asserts them against the record.
#pragma once

#define HEAP_DESCRIPTOR_START_OFFSET 0x00
#define HEAP_DESCRIPTOR_BRK_OFFSET 0x08
#define HEAP_DESCRIPTOR_COMMITTED_END_OFFSET 0x10
#define HEAP_DESCRIPTOR_DESIRED_END_OFFSET 0x18
#define HEAP_DESCRIPTOR_RESERVED_END_OFFSET 0x20
#define HEAP_DESCRIPTOR_SPARE_OFFSET 0x28
#define HEAP_DESCRIPTOR_SIZE 0x30
