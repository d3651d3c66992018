// Readability checks for the printer and the stack browser.
//
// Invariants:
// - A page counts as readable only when the kernel reads a byte of it for
//   us (process_vm_readv fails instead of faulting); a few pages found
//   readable lately are remembered, as a debugger command reads little.
// - A range longer than 4 GB, or one that wraps, is never readable.
// Calling context: a stopped process or a debugger's call; no lock.
#include "kernel/diagnostics/debug_reads.h"

#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr uint64_t kProbePage = 4096;
constexpr uint64_t kMaxExtent = uint64_t(1) << 32;

uint64_t readable_pages[8];
unsigned readable_next;

bool page_readable(uint64_t address) {
  uint64_t page = address & ~(kProbePage - 1);
  if (page == 0) return false;
  for (uint64_t p : readable_pages)
    if (p == page) return true;
  char byte;
  iovec local{&byte, 1};
  iovec remote{reinterpret_cast<void*>(page), 1};
  if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != 1) return false;
  readable_pages[readable_next++ % 8] = page;
  return true;
}

}  // namespace

bool debug_range_readable(uint64_t start, uint64_t bytes) {
  if (bytes == 0) return page_readable(start);
  if (bytes > kMaxExtent || start + bytes < start) return false;
  for (uint64_t p = start & ~(kProbePage - 1); p < start + bytes; p += kProbePage)
    if (!page_readable(p)) return false;
  return true;
}

bool debug_peek(uint64_t address, uint64_t* out) {
  if ((address & 7) != 0 || !debug_range_readable(address, 8)) return false;
  *out = *reinterpret_cast<const uint64_t*>(address);
  return true;
}
