// Child-process pipes: the record shared by a pipe's thread and the
// descriptor entries, and the pipe branches of win_read, win_write, win_close
// and win_no_hang.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "launcher_contract.h"
#include "platform/win32_base.h"

inline constexpr int kPipeBufferSize = 1024;
inline constexpr uint16_t kPipeEnded = 1;    // entry flag: the pipe's thread has ended it
inline constexpr uint16_t kPipeFromChild = 2;
inline constexpr uint16_t kPipeToChild = 4;

struct pipe_thread_record {
  HANDLE pipe;         // the parent's end; the thread closes it as it ends
  HANDLE go_event;     // auto-reset: the buffer handed over, the reader armed, or the pipe let go
  HANDLE ready_event;  // manual-reset: data ready (reader) / buffer empty (writer)
  HANDLE process;      // the child's process handle (recorded only)
  std::mutex owner_lock;            // guards owner against win_close
  pseudofd_entry* owner = nullptr;  // cleared by win_close
  std::atomic<int> state{1};        // 1 attached, 2 detached
  std::atomic<int> position{0};
  std::atomic<int> length{0};
  std::atomic<int> users{2};  // the thread and the entry: the last frees the record
  // A reader's pipe is read by its thread or straight by win_read, never by
  // both at once (pipe_io.cpp); the thread reads ahead only when armed.
  std::atomic<int> claim{0};
  std::atomic<bool> armed{false};
  bool writer = false;
  char buffer[kPipeBufferSize];
};

// A record for the parent's end `pipe` (taken over), with its thread started;
// null (and the pipe closed) when the events or the thread cannot be had.
pipe_thread_record* pipe_start_reader(HANDLE pipe);
pipe_thread_record* pipe_start_writer(HANDLE pipe);
// Hands the record to a table entry (word3, owner, flags).
void pipe_attach(pipe_thread_record* record, pseudofd_entry& entry, uint16_t direction_flag);

int64_t pipe_read(pseudofd_entry& e, char* buffer, int64_t length, int* error);
int64_t pipe_write(pseudofd_entry& e, const char* data, int64_t length, int* error);
int64_t pipe_no_hang(pseudofd_entry& e, bool write_direction, int* error, int wait);
// Per-kind close; `old` is the entry as it was before the close.
void pipe_close(pseudofd_entry& closing, const pseudofd_entry& old);
// The event a waiter adds for the entry (null: none).
HANDLE pipe_wake_event(const pseudofd_entry& e);
