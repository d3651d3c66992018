// Internal to the platform library: the table of address ranges this layer
// made (reservations and file views), shared by memory.cpp and
// file_mappings.cpp. Not exported.
#pragma once
#include <sys/types.h>

#include "platform/win32_memory.h"

namespace platform_memory {

constexpr uintptr_t kPageSize = 4096;
constexpr uintptr_t kGranularity = 65536;

// Linux protection bits for a PAGE_* value; -1 for a value we do not offer.
int prot_from_page(DWORD protect);

// Maps size bytes at exactly address (or anywhere on the granularity when
// address is 0) with the given fd/offset (fd -1: anonymous) and protection,
// without replacing anything. Returns the base or nullptr with the last error
// set (ERROR_INVALID_ADDRESS when the range is taken).
void* map_at(uintptr_t address, size_t size, int prot, int flags, int fd, off_t offset);

// Takes the placeholder [base, base + size) out of the table for a view to
// map over (its host range stays reserved); false, with
// ERROR_INVALID_ADDRESS, unless exactly that placeholder is there.
bool take_placeholder(uintptr_t base, size_t size);
// Re-reserves and records a placeholder a failed replacement left.
void restore_placeholder(uintptr_t base, size_t size);

// Our own mapping or unmapping of host memory outside the table (a thread's
// alternate stack): the next query of memory we did not record reads the
// host's map again.
void host_mapping_changed();

// Records a file view [base, base + size) whose pages all have protect.
void add_view(uintptr_t base, size_t size, DWORD protect);
// Forgets the view starting at base; returns its size, or 0 when base starts
// no view.
size_t remove_view(uintptr_t base);
// The size of the view starting at base, or 0.
size_t view_size(uintptr_t base);

}  // namespace platform_memory
