// Socket watchers.
//
// Invariants:
// - A group holds up to 63 sockets, an epoll set and the thread that waits
//   on it; groups and their threads live for the process. The first group
//   with a free slot takes a new socket; a 64th socket starts a new group.
// - A slot is armed first by its maker once the socket is connected, bound
//   or listening (a fresh socket reports a hang-up). Every slot is armed
//   EPOLLONESHOT with the conditions still wanted
//   (read, write; hang-up and errors always). When the watcher reports a
//   condition it stops wanting it; the call that consumes the condition
//   (recv, accept, a send that would block) wants it again through
//   socket_watch_rearm. So a condition is reported once per consumption, as
//   the entry's events expect, and an idle ready socket costs nothing.
// - A group's lock guards its slots, the wanted conditions and every epoll
//   change; the watcher holds it while it sets an entry's events. epoll data
//   carries the slot and its generation: an event for a slot released (and
//   perhaps taken again) since the wait returned is dropped. So once
//   socket_watch_remove returns, the watcher never touches the old entry,
//   and the caller may close its events and its socket. Removals take the
//   lock for a moment and never wait for the watcher, so two removals in a
//   group never share state.
// - A pending connect ends once: the first write-ready or error report reads
//   SO_ERROR and, under the events lock, moves the entry from pending (gate
//   in result) to done (the WSA code in result) and opens the gate.
#include "kernel/os/socket_watch.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "kernel/os/kernel_messages.h"
#include "kernel/os/pseudofd_table.h"
#include "kernel/startup/kernel_entry.h"
#include "kernel/threads/gates.h"
#include "platform/win32_sockets.h"
#include "platform/win32_sync.h"

namespace {

struct watch_slot {
  int owner = -1;  // pseudofd, -1 free
  int fd = -1;
  uint32_t generation = 0;
  unsigned wanted = 0;  // kWatchRead | kWatchWrite
  bool in_epoll = false;  // added at the first arming
  bool socket = false;    // a socket (which may have a connect to end)
};

struct watch_group {
  std::mutex lock;
  int epoll = -1;
  watch_slot slots[kSocketsPerGroup];
  watch_group* next = nullptr;
};

std::mutex groups_lock;  // the list and the slot index below
watch_group* groups = nullptr;
std::atomic<int> group_count{0};
std::mutex events_mutex;

// By pseudofd: the slot an entry holds. Written under groups_lock, read
// without it by re-arms, which check the slot's owner under the group lock.
struct slot_ref {
  std::atomic<watch_group*> group{nullptr};
  std::atomic<int> slot{0};
};
slot_ref slot_of[PSEUDOFD_TABLE_SIZE];

uint64_t epoll_key(int slot, uint32_t generation) { return uint64_t(generation) << 32 | uint32_t(slot); }

uint32_t epoll_mask(unsigned wanted) {
  uint32_t m = EPOLLONESHOT | EPOLLRDHUP;
  if (wanted & kWatchRead) m |= EPOLLIN | EPOLLPRI;
  if (wanted & kWatchWrite) m |= EPOLLOUT;
  return m;
}

// Under the group lock.
void arm(watch_group& g, int slot) {
  watch_slot& s = g.slots[slot];
  epoll_event ev{};
  ev.events = epoll_mask(s.wanted);
  ev.data.u64 = epoll_key(slot, s.generation);
  epoll_ctl(g.epoll, s.in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s.fd, &ev);
  s.in_epoll = true;
}

// A pending connect ends: the socket's error (0 when connected) replaces the
// gate in result, and the gate opens.
void end_connect(pseudofd_entry& e, int fd) {
  uint64_t* gate = nullptr;
  {
    std::lock_guard<std::mutex> hold(events_mutex);
    if (!(e.flags & kSocketConnectPending)) return;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    gate = reinterpret_cast<uint64_t*>(e.result);
    e.flags &= static_cast<uint16_t>(~kSocketConnectPending);
    e.result = err == 0 ? 0 : static_cast<uint64_t>(platform_wsa_error_from_errno(err));
  }
  if (gate != nullptr) open_zyl_gate(gate);
}

// Under the group lock: the slot's socket reported `events`.
void report(watch_group& g, int slot, uint32_t events) {
  watch_slot& s = g.slots[slot];
  pseudofd_entry* e = pseudofd_entry_at(s.owner);
  if (e == nullptr) return;
  socket_events ev = socket_events_of(*e);
  bool broken = events & (EPOLLERR | EPOLLHUP);
  // Runtime descriptors are watched too; only a socket has a connect (a
  // runtime descriptor's flag 0x20 means something else).
  if (s.socket && events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) end_connect(*e, s.fd);
  if (events & (EPOLLIN | EPOLLPRI | EPOLLRDHUP) || broken) {
    s.wanted &= ~kWatchRead;
    SetEvent(ev.read);
  }
  if (events & EPOLLOUT || broken) {
    s.wanted &= ~kWatchWrite;
    SetEvent(ev.write);
  }
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) SetEvent(ev.close);
  // A hang-up is level: re-arming it would report it for ever.
  if (s.wanted != 0 && !broken) arm(g, slot);
}

[[noreturn]] void watcher_failed(int err) {
  zylfprintf(stderr, "socket watcher: epoll_wait failed. Err: %d\n", err);
  fflush(stderr);
  _exit(1);
}

void watch(watch_group* g) {
  epoll_event events[kSocketsPerGroup + 1];
  for (;;) {
    int n = epoll_wait(g->epoll, events, kSocketsPerGroup + 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      watcher_failed(errno);
    }
    std::lock_guard<std::mutex> hold(g->lock);
    for (int i = 0; i < n; ++i) {
      int slot = static_cast<int>(events[i].data.u64 & 0xffffffff);
      uint32_t generation = static_cast<uint32_t>(events[i].data.u64 >> 32);
      if (slot < 0 || slot >= kSocketsPerGroup) continue;
      watch_slot& s = g->slots[slot];
      if (s.owner < 0 || s.generation != generation) continue;  // released since
      report(*g, slot, events[i].events);
    }
  }
}

// Under groups_lock. Null when the group cannot be made.
watch_group* new_group() {
  auto* g = new (std::nothrow) watch_group;
  if (g == nullptr) return nullptr;
  g->epoll = epoll_create1(EPOLL_CLOEXEC);
  if (g->epoll < 0) {
    delete g;
    return nullptr;
  }
  try {
    std::thread(watch, g).detach();
  } catch (...) {
    close(g->epoll);
    delete g;
    return nullptr;
  }
  g->next = groups;
  groups = g;
  group_count.fetch_add(1, std::memory_order_relaxed);
  return g;
}

}  // namespace

bool socket_watch_add(int pseudofd, int fd, bool socket) {
  if (pseudofd < 0 || pseudofd >= PSEUDOFD_TABLE_SIZE) return false;
  std::lock_guard<std::mutex> hold(groups_lock);
  for (int pass = 0; pass < 2; ++pass) {
    for (watch_group* g = groups; g != nullptr; g = g->next) {
      std::lock_guard<std::mutex> group_hold(g->lock);
      for (int i = 0; i < kSocketsPerGroup; ++i) {
        watch_slot& s = g->slots[i];
        if (s.owner >= 0) continue;
        s.owner = pseudofd;
        s.fd = fd;
        s.generation += 1;
        s.wanted = 0;
        s.in_epoll = false;
        s.socket = socket;
        slot_of[pseudofd].slot.store(i, std::memory_order_relaxed);
        slot_of[pseudofd].group.store(g, std::memory_order_release);
        return true;
      }
    }
    if (pass == 0 && new_group() == nullptr) return false;
  }
  return false;
}

void socket_watch_remove(int pseudofd) {
  if (pseudofd < 0 || pseudofd >= PSEUDOFD_TABLE_SIZE) return;
  std::lock_guard<std::mutex> hold(groups_lock);
  watch_group* g = slot_of[pseudofd].group.exchange(nullptr, std::memory_order_acq_rel);
  if (g == nullptr) return;
  std::lock_guard<std::mutex> group_hold(g->lock);
  watch_slot& s = g->slots[slot_of[pseudofd].slot.load(std::memory_order_relaxed)];
  if (s.in_epoll) epoll_ctl(g->epoll, EPOLL_CTL_DEL, s.fd, nullptr);
  s.in_epoll = false;
  s.owner = -1;
  s.fd = -1;
  s.wanted = 0;
  s.generation += 1;
}

void socket_watch_rearm(int pseudofd, unsigned what) {
  if (pseudofd < 0 || pseudofd >= PSEUDOFD_TABLE_SIZE) return;
  watch_group* g = slot_of[pseudofd].group.load(std::memory_order_acquire);
  if (g == nullptr) return;
  int slot = slot_of[pseudofd].slot.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> group_hold(g->lock);
  watch_slot& s = g->slots[slot];
  if (s.owner != pseudofd) return;  // released or moved meanwhile
  s.wanted |= what;
  arm(*g, slot);
}

int socket_watch_groups() { return group_count.load(std::memory_order_relaxed); }

extern "C" void socket_events_lock() { events_mutex.lock(); }
extern "C" void socket_events_unlock() { events_mutex.unlock(); }
