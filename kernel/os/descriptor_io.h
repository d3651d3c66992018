// The kernel's descriptor entries (win_read, win_write, win_close,
// win_no_hang, win_watchfor): every pseudofd kind the launcher does not serve.
#pragma once
#include <cstdint>

#include "platform/win32_base.h"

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

struct pseudofd_entry;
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
