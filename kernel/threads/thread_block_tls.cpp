// The block slot: where each thread keeps its thread block, so that assembly
// finds it in two loads on any thread, including one that enters from native
// code and never met the kernel.
//
// Invariants:
// - The slot is an initial-exec thread-local pointer: it lies at the same
//   fs-relative offset in every thread's static TLS block and starts as 0 in
//   each, so a thread without a record reads 0, never faults.
// - That offset is fixed for the life of the process. It is kept in the
//   global cell nil - 0x19 and is a multiple of 8 (read as a fixnum by the
//   root scan of that cell). lisp_tls_index holds this offset; the host
//   slot the kernel's entry allocates (lisp_tls_slot) only keeps the
//   launcher's contract.
// - The kernel has one block slot: set_tls_thread stores into it whatever
//   slot number its caller names. Only the owning thread writes its slot.
#include <cstdint>

#include "global_table.h"
#include "kernel/threads/thread_registry.h"

extern "C" {
__thread uint64_t lisp_thread_block_slot __attribute__((tls_model("initial-exec"))) = 0;

int64_t thread_block_tls_offset(void) {
  uint64_t fs_base;
  asm("movq %%fs:0, %0" : "=r"(fs_base));
  return int64_t(reinterpret_cast<uint64_t>(&lisp_thread_block_slot) - fs_base);
}

void set_tls_thread(int64_t offset, uint64_t value) {
  (void)offset;
  lisp_thread_block_slot = value;
}
void rs_set_tls_thread(int64_t offset, uint64_t value) { set_tls_thread(offset, value); }
void set_tls_thread_from_threadctl(threadctl* record) {
  lisp_thread_block_slot = record ? thread_block_of(record) : 0;
}
}
