// Pipe threads and the pipe branches of the descriptor entries.
//
// Invariants:
// - The buffer is handed over whole through the two events: a reader thread
//   fills it only after win_read drained it and set the go event; a writer
//   thread empties it only after win_write filled it and set the go event.
// - A record has two users, its thread and its table entry; whichever lets go
//   last frees it, so a win_read that fetched the record never meets freed
//   memory. The entry keeps word3 until win_close; the end-of-pipe flag (set
//   by the thread) is tested first by every reader of the entry.
// - The thread touches its owner entry only under owner_lock, and win_close
//   clears the owner under it, so a closed (and perhaps reused) entry is
//   never marked.
// - A reader's pipe has one reader at a time, named by the record's claim:
//   its thread, or a win_read reading it straight (the bytes then skip the
//   thread's hop). Either takes the claim only with the buffer handed out,
//   so bytes keep their order. The thread reads ahead only when armed (a
//   wait on the ready event, or win_no_hang waiting), and keeps the claim
//   when it ends: nobody reads a pipe it has closed.
// - win_read blocks holding nothing, in poll or on the ready event, so a
//   redirect or an unwind from its wait leaves the record as it was.
#include "kernel/os/pipe_io.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>

#include "kernel/os/descriptor_io.h"
#include "platform/win32_crt.h"
#include "platform/win32_file_io.h"
#include "platform/win32_memory.h"
#include "platform/win32_sync.h"
#include "platform/win32_threads.h"

namespace {

std::atomic_ref<uint16_t> flags_of(pseudofd_entry& e) { return std::atomic_ref<uint16_t>(e.flags); }

bool pipe_ended(pseudofd_entry& e) { return (flags_of(e).load(std::memory_order_acquire) & kPipeEnded) != 0; }

pipe_thread_record* record_of(pseudofd_entry& e) {
  return reinterpret_cast<pipe_thread_record*>(std::atomic_ref<uint64_t>(e.word3).load(std::memory_order_acquire));
}

void release(pipe_thread_record* r) {
  if (r->users.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  CloseHandle(r->go_event);
  CloseHandle(r->ready_event);
  delete r;
}

// The thread's side of the end: mark the owner, close the pipe.
void end_pipe(pipe_thread_record* r) {
  r->state.store(2, std::memory_order_release);
  {
    std::lock_guard<std::mutex> hold(r->owner_lock);
    if (r->owner) flags_of(*r->owner).fetch_or(kPipeEnded, std::memory_order_acq_rel);
  }
}

constexpr int kLispReads = 1, kThreadReads = 2, kThreadWaits = 4;

bool buffered(pipe_thread_record* r) {
  return r->position.load(std::memory_order_acquire) < r->length.load(std::memory_order_acquire);
}

// The thread's turn at the pipe; false, noted, while a straight read holds
// it: that read gives the go event again as it lets go.
bool thread_takes_pipe(pipe_thread_record* r) {
  int v = r->claim.load(std::memory_order_acquire);
  for (;;) {
    if (v & kLispReads) {
      if (r->claim.compare_exchange_weak(v, v | kThreadWaits, std::memory_order_acq_rel)) return false;
    } else if (r->claim.compare_exchange_weak(v, kThreadReads, std::memory_order_acq_rel)) {
      return true;
    }
  }
}

bool lisp_takes_pipe(pipe_thread_record* r) {
  int v = 0;
  return r->claim.compare_exchange_strong(v, kLispReads, std::memory_order_acq_rel);
}

void lisp_leaves_pipe(pipe_thread_record* r) {
  if (r->claim.exchange(0, std::memory_order_acq_rel) & kThreadWaits) SetEvent(r->go_event);
}

void arm(pipe_thread_record* r) {
  r->armed.store(true, std::memory_order_release);
  SetEvent(r->go_event);
}

DWORD reader_thread(LPVOID parameter) {
  auto* r = static_cast<pipe_thread_record*>(parameter);
  for (;;) {
    WaitForSingleObject(r->go_event, INFINITE);
    if (!thread_takes_pipe(r)) continue;
    if (r->state.load(std::memory_order_acquire) == 2) break;  // detached
    if (buffered(r) || !r->armed.exchange(false, std::memory_order_acq_rel)) {
      r->claim.store(0, std::memory_order_release);
      continue;
    }
    DWORD got = 0;
    BOOL ok = ReadFile(r->pipe, r->buffer, kPipeBufferSize, &got, nullptr);
    if (!ok || got == 0) {
      end_pipe(r);
      SetEvent(r->ready_event);
      break;
    }
    r->position.store(0, std::memory_order_relaxed);
    r->length.store(static_cast<int>(got), std::memory_order_release);
    r->claim.store(0, std::memory_order_release);
    SetEvent(r->ready_event);
  }
  CloseHandle(r->pipe);
  release(r);
  return 0;
}

DWORD writer_thread(LPVOID parameter) {
  auto* r = static_cast<pipe_thread_record*>(parameter);
  for (;;) {
    WaitForSingleObject(r->go_event, INFINITE);
    int length = r->length.load(std::memory_order_acquire);
    int position = r->position.load(std::memory_order_relaxed);
    while (position < length) {
      DWORD put = 0;
      if (!WriteFile(r->pipe, r->buffer + position, static_cast<DWORD>(length - position), &put, nullptr)) {
        end_pipe(r);
        position = length;  // the rest is dropped
        break;
      }
      position += static_cast<int>(put);
    }
    r->position.store(position, std::memory_order_release);
    SetEvent(r->ready_event);
    // Detached and nothing left: a write handed over just before the detach
    // (its go coalesced with the close's) is still written out first.
    if (r->state.load(std::memory_order_acquire) == 2 &&
        r->position.load(std::memory_order_acquire) >= r->length.load(std::memory_order_acquire))
      break;
  }
  CloseHandle(r->pipe);
  release(r);
  return 0;
}

pipe_thread_record* start(HANDLE pipe, bool writer) {
  auto* r = new pipe_thread_record;
  r->pipe = pipe;
  r->process = nullptr;
  r->writer = writer;
  r->go_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  r->ready_event = CreateEventA(nullptr, TRUE, writer ? TRUE : FALSE, nullptr);
  HANDLE thread = nullptr;
  if (r->go_event && r->ready_event)
    thread = CreateThread(nullptr, 0, writer ? writer_thread : reader_thread, r, 0, nullptr);
  if (thread == nullptr) {
    if (r->go_event) CloseHandle(r->go_event);
    if (r->ready_event) CloseHandle(r->ready_event);
    CloseHandle(pipe);
    delete r;
    return nullptr;
  }
  CloseHandle(thread);
  return r;
}

int64_t fail(int* error, int code) {
  if (error) *error = code;
  return -1;
}

// The writer thread is idle and its buffer empty (everything handed over
// before is in the pipe): when the pipe has room the bytes go straight in,
// saving the thread's hop. A pipe takes up to PIPE_BUF bytes whole once poll
// says it is writable. A gone reader is left to the thread, which ends the
// pipe as it always does; SIGPIPE is blocked in the calling thread first, as
// in all our threads, so such a write can only fail.
bool write_directly(pipe_thread_record* r, const char* data, int n) {
  static_assert(kPipeBufferSize <= PIPE_BUF);
  thread_local bool sigpipe_blocked = false;
  if (!sigpipe_blocked) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    sigpipe_blocked = true;
  }
  int fd = platform_file_descriptor(r->pipe);
  if (fd < 0) return false;
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, 0) != 1 || (p.revents & (POLLERR | POLLHUP)) || !(p.revents & POLLOUT)) return false;
  ssize_t w;
  do w = write(fd, data, size_t(n));
  while (w < 0 && errno == EINTR);
  return w == n;
}

constexpr int64_t kThreadsTurn = -1, kNothingYet = -2;
constexpr int kStraightWaitSliceMs = 50;

bool pipe_readable_now(pipe_thread_record* r) {
  pollfd p{platform_file_descriptor(r->pipe), POLLIN, 0};
  return p.fd < 0 || poll(&p, 1, 0) == 1;  // bytes, or the writer gone
}

// A read straight from the pipe while the thread is idle and nothing is
// buffered: the bytes read (0 at the end of the pipe, which then ends as the
// thread would end it), kNothingYet, or kThreadsTurn.
int64_t read_straight(pipe_thread_record* r, char* buffer, int64_t length) {
  if (!lisp_takes_pipe(r)) return kThreadsTurn;
  if (buffered(r)) {
    lisp_leaves_pipe(r);
    return kThreadsTurn;
  }
  if (!pipe_readable_now(r)) {
    lisp_leaves_pipe(r);
    return kNothingYet;
  }
  int fd = platform_file_descriptor(r->pipe);
  ssize_t n = fd < 0 ? -1 : platform_read_descriptor(fd, buffer, size_t(std::min<int64_t>(length, INT_MAX)));
  if (n <= 0) {
    end_pipe(r);
    SetEvent(r->ready_event);
  }
  lisp_leaves_pipe(r);
  if (n <= 0) SetEvent(r->go_event);  // the thread ends
  return n < 0 ? 0 : n;
}

// Until the pipe may have bytes, holding nothing. The slice bounds the one
// case poll cannot see: a waiter armed the thread, which took the bytes into
// its buffer before this poll began.
void await_pipe(pipe_thread_record* r) {
  pollfd p{platform_file_descriptor(r->pipe), POLLIN, 0};
  if (p.fd >= 0) poll(&p, 1, kStraightWaitSliceMs);
}

}  // namespace

pipe_thread_record* pipe_start_reader(HANDLE pipe) { return start(pipe, false); }
pipe_thread_record* pipe_start_writer(HANDLE pipe) { return start(pipe, true); }

void pipe_attach(pipe_thread_record* record, pseudofd_entry& entry, uint16_t direction_flag) {
  {
    std::lock_guard<std::mutex> hold(record->owner_lock);
    record->owner = &entry;
    // The thread may already have ended the pipe before it had an owner.
    if (record->state.load(std::memory_order_acquire) == 2 && !record->writer)
      direction_flag |= kPipeEnded;
    entry.flags = direction_flag;
  }
  std::atomic_ref<uint64_t>(entry.word3).store(reinterpret_cast<uint64_t>(record), std::memory_order_release);
}

int64_t pipe_read(pseudofd_entry& e, char* buffer, int64_t length, int* error) {
  if (pipe_ended(e)) return 0;
  pipe_thread_record* r = record_of(e);
  if (r == nullptr || r->writer) return fail(error, kErrBadDescriptor);
  if (length == 0) arm(r);  // nothing to read straight: wait for the thread's bytes
  while (length > 0 && WaitForSingleObject(r->ready_event, 0) != WAIT_OBJECT_0) {
    int64_t n = read_straight(r, buffer, length);
    if (n >= 0) return n;
    if (n == kThreadsTurn) break;
    await_pipe(r);
    if (pipe_ended(e)) return 0;
  }
  WaitForSingleObject(r->ready_event, INFINITE);
  int available = r->length.load(std::memory_order_acquire) - r->position.load(std::memory_order_relaxed);
  if (available <= 0 && pipe_ended(e)) return 0;
  int position = r->position.load(std::memory_order_relaxed);
  if (length < available) {
    std::copy_n(r->buffer + position, length, buffer);
    r->position.store(position + static_cast<int>(length), std::memory_order_release);
    return length;
  }
  std::copy_n(r->buffer + position, available, buffer);
  // Handed out whole: the ready event goes off before the thread may refill.
  ResetEvent(r->ready_event);
  r->position.store(position + available, std::memory_order_release);
  if (r->armed.load(std::memory_order_acquire)) SetEvent(r->go_event);
  return available;
}

int64_t pipe_write(pseudofd_entry& e, const char* data, int64_t length, int* error) {
  if (pipe_ended(e)) return fail(error, kErrPipeEnded);
  pipe_thread_record* r = record_of(e);
  if (r == nullptr || !r->writer) return fail(error, kErrBadDescriptor);
  if (WaitForSingleObject(r->ready_event, 0) != WAIT_OBJECT_0) return fail(error, kErrWouldBlock);
  if (pipe_ended(e)) return fail(error, kErrPipeEnded);
  int n = length > kPipeBufferSize ? kPipeBufferSize : static_cast<int>(length);
  if (n > 0 && write_directly(r, data, n)) return n;
  std::copy_n(data, n, r->buffer);
  r->position.store(0, std::memory_order_relaxed);
  r->length.store(n, std::memory_order_release);
  ResetEvent(r->ready_event);
  SetEvent(r->go_event);
  return n;
}

int64_t pipe_no_hang(pseudofd_entry& e, bool, int* error, int wait) {
  if (pipe_ended(e)) return 1;
  pipe_thread_record* r = record_of(e);
  if (r == nullptr) return fail(error, kErrBadDescriptor);
  if (WaitForSingleObject(r->ready_event, 0) == WAIT_OBJECT_0) return 1;
  if (!r->writer) {
    if (!wait) return pipe_readable_now(r) ? 1 : 0;
    arm(r);
  }
  return WaitForSingleObject(r->ready_event, wait ? INFINITE : 0) == WAIT_OBJECT_0 ? 1 : 0;
}

void pipe_close(pseudofd_entry& closing, const pseudofd_entry& old) {
  auto* r = reinterpret_cast<pipe_thread_record*>(old.word3);
  std::atomic_ref<uint64_t>(closing.word3).store(0, std::memory_order_release);
  if (r == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(r->owner_lock);
    r->owner = nullptr;
  }
  // Detach: a reader ends at once; a writer first writes out its buffer.
  if (r->state.exchange(2, std::memory_order_acq_rel) != 2) SetEvent(r->go_event);
  release(r);
}

HANDLE pipe_wake_event(const pseudofd_entry& e) {
  auto* r = reinterpret_cast<pipe_thread_record*>(e.word3);
  if (r == nullptr) return nullptr;
  if (!r->writer) arm(r);
  return r->ready_event;
}
