// Non-blocking reads and writes through the launcher's entries.
//
// Invariants:
// - One spin word per descriptor and direction (0 free, 1 held); an index
//   outside 0..4095 takes no lock and is reported, as is a release of a word
//   that is not held (it returns rather than spinning for ever).
// - The transfer happens only when the readiness test said ready, so the
//   call never blocks.
#include "kernel/os/select_io.h"

#include <atomic>

#include "kernel/os/file_layer.h"
#include "kernel/os/kernel_messages.h"
#include "kernel/startup/kernel_entry.h"
#include "launcher_contract.h"
#include "platform/win32_crt.h"

namespace {

uint64_t fn_read_locks[PSEUDOFD_TABLE_SIZE];
uint64_t fn_write_locks[PSEUDOFD_TABLE_SIZE];

bool check_fn(int pseudofd) {
  if (pseudofd >= 0 && pseudofd < PSEUDOFD_TABLE_SIZE) return true;
  zylfprintf(stderr, "WARNING: No lock for file descriptor %d. Out of range.\n", pseudofd);
  return false;
}

void take(uint64_t* locks, int pseudofd) {
  if (!check_fn(pseudofd)) return;
  std::atomic_ref<uint64_t> word(locks[pseudofd]);
  uint64_t expected = 0;
  while (!word.compare_exchange_weak(expected, 1, std::memory_order_acquire)) expected = 0;
}

void give(uint64_t* locks, int pseudofd) {
  if (!check_fn(pseudofd)) return;
  std::atomic_ref<uint64_t> word(locks[pseudofd]);
  if (word.exchange(0, std::memory_order_release) != 1)
    zylfprintf(stderr, "WARNING: Lock for file descriptor %d released while free.\n", pseudofd);
}

int64_t select_1(int pseudofd, lisp_obj buffer, int64_t start, int64_t count, bool write) {
  char* data;
  uint64_t bytes;
  if (!lisp_vector_bytes(buffer, &data, &bytes) || start < 0 || count < 0 ||
      static_cast<uint64_t>(start) > bytes || static_cast<uint64_t>(count) > bytes - static_cast<uint64_t>(start))
    return -(CRT_EINVAL)-10;
  if (redir == nullptr) return -(CRT_EBADF)-10;
  int64_t ready = redir->no_hang(write ? ~pseudofd : pseudofd, nullptr, 0);
  int error = 0;
  int64_t n = 0;
  if (ready != 0)
    n = write ? redir->write(pseudofd, data + start, count, &error) : redir->read(pseudofd, data + start, count, &error);
  if (n > 0) return n;
  if (n < 0) return -static_cast<int64_t>(error) - 10;
  if (write) return count == 0 ? -3 : 0;
  return count == 0 ? -3 : -1;
}

}  // namespace

extern "C" int64_t cl_select_read(int pseudofd, lisp_obj buffer, int64_t start, int64_t count) {
  take(fn_read_locks, pseudofd);
  int64_t n = select_1(pseudofd, buffer, start, count, false);
  give(fn_read_locks, pseudofd);
  return n;
}

extern "C" int64_t cl_select_write(int pseudofd, lisp_obj buffer, int64_t start, int64_t count) {
  take(fn_write_locks, pseudofd);
  int64_t n = select_1(pseudofd, buffer, start, count, true);
  give(fn_write_locks, pseudofd);
  return n;
}
