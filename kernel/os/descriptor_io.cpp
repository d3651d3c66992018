// Descriptor I/O by kind: runtime descriptors, sockets, the null device,
// child pipes and file handles.
//
// Invariants:
// - Every entry folds an index outside 0..4095 to the sink 4095 and reads
//   the table without the lock; kinds it does not serve give error 9.
// - A negative length is refused with error 22 before any kind is served; a
//   length above what one runtime call takes is cut (a short count).
// - win_close runs the per-kind work between the two locked halves of the
//   close (pseudofd_table.cpp); a second closer returns only after the first
//   closer's work is done.
#include "kernel/os/descriptor_io.h"

#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <atomic>
#include <climits>
#include <mutex>

#include "kernel/os/name_lookups.h"
#include "kernel/os/pipe_io.h"
#include "kernel/os/pseudofd_table.h"
#include "kernel/os/socket_watch.h"
#include "kernel/os/sockets.h"
#include "platform/win32_crt.h"
#include "platform/win32_sync.h"
#include "platform/win32_threads.h"

namespace {

int64_t fail(int* error, int code) {
  if (error) *error = code;
  return -1;
}

void clear(int* error) {
  if (error) *error = 0;
}

unsigned runtime_count(int64_t length) {
  return length > INT_MAX ? static_cast<unsigned>(INT_MAX) : static_cast<unsigned>(length);
}

// Pipes, FIFOs, sockets and terminals may block; files never do.
bool may_block(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode);
}

int64_t crt_no_hang(int fd, bool write_direction, int* error, int wait) {
  if (!may_block(fd)) return 1;
  pollfd p{fd, static_cast<short>(write_direction ? POLLOUT : POLLIN), 0};
  for (;;) {
    int r = poll(&p, 1, wait ? -1 : 0);
    if (r > 0) return 1;  // ready, or hung up / in error: the next call says which
    if (r == 0) return 0;
    if (errno != EINTR) return fail(error, platform_crt_errno_from_errno(errno));
  }
}

// The entry a read or write serves, after the error word is cleared; null
// (error stored) without a table or for a negative length.
pseudofd_entry* transfer_entry(int pseudofd, int64_t length, int* error) {
  clear(error);
  pseudofd_entry* e = pseudofd_entry_at(pseudofd);
  if (e == nullptr) {
    fail(error, kErrBadDescriptor);
    return nullptr;
  }
  if (length < 0) {
    fail(error, kErrInvalid);
    return nullptr;
  }
  return e;
}

}  // namespace

// A runtime descriptor that may block gets the three events of a socket
// entry and a watcher slot at its first watch (epoll serves pipes and
// terminals as it serves sockets); files are always ready.
HANDLE crt_watch_event(int index, pseudofd_entry& e, bool write_direction) {
  int fd = static_cast<int>(e.object);
  if (!may_block(fd)) return nullptr;
  static std::mutex setup;
  std::lock_guard<std::mutex> hold(setup);
  if (std::atomic_ref<uint64_t>(e.word3).load(std::memory_order_acquire) == 0) {
    HANDLE w = CreateEventA(nullptr, TRUE, FALSE, nullptr), c = CreateEventA(nullptr, TRUE, FALSE, nullptr),
           r = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    e.word4 = reinterpret_cast<uint64_t>(c);
    e.word5 = reinterpret_cast<uint64_t>(r);
    std::atomic_ref<uint64_t>(e.word3).store(reinterpret_cast<uint64_t>(w), std::memory_order_release);
    if (!w || !c || !r || !socket_watch_add(index, fd, false)) {
      crt_unwatch(index, e);
      e.word3 = e.word4 = e.word5 = 0;
      return nullptr;
    }
  }
  socket_events ev = socket_events_of(e);
  HANDLE h = write_direction ? ev.write : ev.read;
  // What was reported before may be consumed: report it again if it holds.
  ResetEvent(h);
  socket_watch_rearm(index, write_direction ? kWatchWrite : kWatchRead);
  return h;
}

void crt_unwatch(int index, const pseudofd_entry& old) {
  if (old.word3 == 0) return;
  socket_watch_remove(index);
  socket_events ev = socket_events_of(old);
  for (HANDLE h : {ev.write, ev.close, ev.read})
    if (h != nullptr) {
      SetEvent(h);
      CloseHandle(h);
    }
}

extern "C" int64_t win_read(int pseudofd, char* buffer, int64_t length, int* error) {
  pseudofd_entry* e = transfer_entry(pseudofd, length, error);
  if (e == nullptr) return -1;
  switch (e->kind) {
    case pseudofd_crt: {
      int ignored;
      return crt_read(*e, buffer, length, error ? error : &ignored);
    }
    case pseudofd_socket:
      return socket_read(pseudofd_fold(pseudofd), *e, buffer, length, error);
    case pseudofd_null:
      return 0;
    case pseudofd_pipe:
      return pipe_read(*e, buffer, length, error);
    default:
      return fail(error, kErrBadDescriptor);
  }
}

extern "C" int64_t win_write(int pseudofd, const char* data, int64_t length, int* error) {
  pseudofd_entry* e = transfer_entry(pseudofd, length, error);
  if (e == nullptr) return -1;
  switch (e->kind) {
    case pseudofd_crt: {
      int n = _write(static_cast<int>(e->object), data, runtime_count(length));
      if (n < 0) return fail(error, *_errno());
      return n;
    }
    case pseudofd_socket:
      return socket_write(pseudofd_fold(pseudofd), *e, data, length, error);
    case pseudofd_null:
      return length;
    case pseudofd_pipe:
      return pipe_write(*e, data, length, error);
    default:
      return fail(error, kErrBadDescriptor);
  }
}

extern "C" int64_t win_close(int pseudofd, int* error) {
  clear(error);
  if (pseudofd_entry_at(pseudofd) == nullptr) return fail(error, kErrBadDescriptor);
  int index = pseudofd_fold(pseudofd);
  pseudofd_close_ticket ticket = pseudofd_begin_close(index);
  if (ticket.was_free || ticket.fdsynch_kept) return 0;
  if (ticket.second_closer) {
    pseudofd_wait_for_first_closer(ticket);
    pseudofd_end_close(index, ticket);
    return 0;
  }
  int64_t result = 0;
  const pseudofd_entry& old = ticket.before;
  switch (old.kind) {
    case pseudofd_crt:
      crt_unwatch(index, old);
      if (_close(static_cast<int>(old.object)) < 0) result = fail(error, *_errno());
      break;
    case pseudofd_socket:
      result = socket_close(index, old, error);
      break;
    case pseudofd_pipe:
      pipe_close(*pseudofd_entry_at(index), old);
      break;
    case pseudofd_fdsynch:
      fdsynch_free_request(old.word4);
      break;
    case pseudofd_handle:
      if (!CloseHandle(reinterpret_cast<HANDLE>(old.object))) result = fail(error, static_cast<int>(GetLastError()));
      break;
    default:
      break;
  }
  pseudofd_end_close(index, ticket);
  return result;
}

extern "C" int64_t win_no_hang(int fd, int* error, int wait) {
  clear(error);
  bool write_direction = fd < 0;
  int index = pseudofd_fold(write_direction ? ~static_cast<int64_t>(fd) : fd);
  pseudofd_entry* e = pseudofd_entry_at(index);
  if (e == nullptr) return fail(error, kErrBadDescriptor);
  switch (e->kind) {
    case pseudofd_crt:
      return crt_no_hang(static_cast<int>(e->object), write_direction, error, wait);
    case pseudofd_socket:
      return socket_no_hang(*e, write_direction, error, wait);
    case pseudofd_null:
      return 1;
    case pseudofd_pipe:
      return pipe_no_hang(*e, write_direction, error, wait);
    default:
      return fail(error, kErrBadDescriptor);
  }
}
