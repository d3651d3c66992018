// Descriptor readiness kept for Unix-style signal-driven I/O (a set of up to
// 64 descriptors polled with a zero time-out), and the socket event list a
// Lisp thread's descriptor wait also sleeps on.
//
// Invariants:
// - checkfds holds each listed descriptor once, in the order added;
//   checkfds_count[fd] is 1 exactly for the listed ones; checkfds_max is at
//   least the highest listed descriptor + 2 (it only shrinks on removal of
//   the highest).
// - readyarray ends with 0; it changes only when a poll finds something.
// - The set has no lock of its own: callers that share it serialise.
// - watch_for_socket_activity changes only the calling thread's own list and
//   refuses a thread that is not registered (there is no list to write).
#include <sys/select.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/os/pseudofd_table.h"
#include "kernel/threads/thread_registry.h"
#include "launcher_contract.h"

extern "C" {

// A descriptor set as the system's socket layer lays it out: a count, then
// 64 descriptor words.
struct descriptor_set {
  uint32_t count;
  uint32_t pad;
  uint64_t fds[64];
};
static_assert(sizeof(descriptor_set) == 520);

descriptor_set checkfds;
int16_t checkfds_count[64];
int32_t checkfds_max;
descriptor_set maskcopy;
int32_t readyarray[65];

void lisp_add_sigio_fd(int fd) {
  if (fd < 0 || fd > 63) {
    std::fprintf(stderr, "Bad argument: %d to lisp_add_sigio_fd\n", fd);
    std::fflush(stderr);
    return;
  }
  if (checkfds_count[fd]) return;
  checkfds_count[fd] = 1;
  bool listed = false;
  for (uint32_t i = 0; i < checkfds.count; ++i) listed |= checkfds.fds[i] == uint64_t(fd);
  if (!listed && checkfds.count < 64) checkfds.fds[checkfds.count++] = uint64_t(fd);
  if (fd + 2 > checkfds_max) checkfds_max = fd + 2;
}

void lisp_remove_sigio_fd(int fd) {
  if (fd < 0 || fd > 63) {
    std::fprintf(stderr, "Bad argument: %d to lisp_remove_sigio_fd\n", fd);
    std::fflush(stderr);
    return;
  }
  if (!checkfds_count[fd]) return;
  checkfds_count[fd] = 0;
  uint32_t j = 0;
  for (uint32_t i = 0; i < checkfds.count; ++i)
    if (checkfds.fds[i] != uint64_t(fd)) checkfds.fds[j++] = checkfds.fds[i];
  checkfds.count = j;
  if (fd + 2 >= checkfds_max) {
    for (int below = fd - 1; below >= 0; --below)
      if (checkfds_count[below]) {
        checkfds_max = below + 2;
        break;
      }
  }
}

void filter_sigios(void) {
  int saved = errno;
  maskcopy = checkfds;
  fd_set set;
  FD_ZERO(&set);
  for (uint32_t i = 0; i < maskcopy.count; ++i) FD_SET(int(maskcopy.fds[i]), &set);
  timeval zerotimeout{0, 0};
  int c = select(checkfds_max, &set, nullptr, nullptr, &zerotimeout);
  if (c < 0) {
    std::perror("select");
  } else if (c > 0) {
    int j = 0;
    for (int fd = 0; fd < 64; ++fd)
      if (checkfds_count[fd] && FD_ISSET(fd, &set)) readyarray[j++] = fd;
    readyarray[j] = 0;
    if (j != c) {
      std::fprintf(stderr, "error in filter_sigios: j = %d, c = %d\n", j, c);
      std::fflush(stderr);
    }
  }
  errno = saved;
}

int32_t* lisp_query_ready_sigio_array(void) { return readyarray; }
int lisp_number_of_fds(void) { return 64; }
int32_t* lisp_query_unix_sigio_info(void) { return static_cast<int32_t*>(std::calloc(5, sizeof(int32_t))); }

int watch_for_socket_activity(int64_t fd, int for_write) {
  uint64_t block = get_tls_thread();
  if (!block) return -1;
  threadctl* r = threadctl_from_block(block);
  if (fd < 0) {
    threadctl_clear_socket_events(r);
    return 0;
  }
  int index = fd_to_pseudofd(uint64_t(fd), pseudofd_socket);
  pseudofd_entry* e = index < 0 ? nullptr : pseudofd_entry_at(index);
  if (!e) return -1;
  // The entry's events: write, close, read.
  threadctl_append_socket_event(r, reinterpret_cast<void*>(e->word4));
  threadctl_append_socket_event(r, reinterpret_cast<void*>(for_write ? e->word3 : e->word5));
  return r->socket_event_count;
}

}  // extern "C"
