// The kernel's descriptor entries (win_read, win_write, win_close,
// win_no_hang, win_watchfor): every pseudofd kind the launcher does not serve.
#pragma once
#include <climits>
#include <cstdint>

#include "launcher_contract.h"
#include "platform/win32_base.h"
#include "platform/win32_crt.h"

extern "C" {
// Each first stores 0 through error (when not null); failures store an error
// number there and return -1. Any thread.
int64_t win_read(int pseudofd, char* buffer, int64_t length, int* error);
int64_t win_write(int pseudofd, const char* data, int64_t length, int* error);
int64_t win_close(int pseudofd, int* error);
// fd is the pseudofd (read direction) or its complement (write direction);
// 1 ready, 0 not ready, -1 error.
int64_t win_no_hang(int fd, int* error, int wait);
// -10000 empties the thread's watch list; else adds the descriptor's wake-up
// event (complement: write direction).
intptr_t win_watchfor(intptr_t fd, intptr_t thread);
}

// The event a thread sleeps on until a runtime descriptor is ready (null: a
// file, always ready), and its release at the close.
HANDLE crt_watch_event(int index, pseudofd_entry& e, bool write_direction);
void crt_unwatch(int index, const pseudofd_entry& old);

// Error numbers of the descriptor layer.
inline constexpr int kErrInterrupted = 4;
inline constexpr int kErrPipeEnded = 5;
inline constexpr int kErrBadDescriptor = 9;
inline constexpr int kErrInvalid = 22;
inline constexpr int kErrWouldBlock = 10035;

// win_read of a runtime descriptor (error cleared by the caller); inline, so
// that the file layer's read of a file reaches _read without the dispatch.
inline int64_t crt_read(const pseudofd_entry& e, char* buffer, int64_t length, int* error) {
  int n = _read(static_cast<int>(e.object), buffer, length > INT_MAX ? unsigned(INT_MAX) : unsigned(length));
  if (n < 0) {
    *error = *_errno();
    return -1;
  }
  if (n == 0 && (e.flags & 8) && length > 0) {
    *error = kErrInterrupted;
    return -1;
  }
  return n;
}
