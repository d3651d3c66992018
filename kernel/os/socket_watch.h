// The socket watchers: groups of 63 sockets, one thread and one epoll set
// each, turning readiness into the three events of a socket's entry.
#pragma once
#include <cstdint>

#include "launcher_contract.h"
#include "platform/win32_base.h"

// Entry flags of a socket.
inline constexpr uint16_t kSocketLeftOpen = 0x10;       // win_close leaves the socket open
inline constexpr uint16_t kSocketConnectPending = 0x20;  // result holds the gate until the connect ends

// What a consumer re-arms after it took the condition (recv, accept, a send
// that would block).
inline constexpr unsigned kWatchRead = 1;
inline constexpr unsigned kWatchWrite = 2;

inline constexpr int kSocketsPerGroup = 63;

// The three events of a socket entry, in entry order (word3 write, word4
// close, word5 read).
struct socket_events {
  HANDLE write, close, read;
};
inline socket_events socket_events_of(const pseudofd_entry& e) {
  return {reinterpret_cast<HANDLE>(e.word3), reinterpret_cast<HANDLE>(e.word4), reinterpret_cast<HANDLE>(e.word5)};
}

// Takes a slot for the entry's socket (its events already in the entry),
// not yet armed: the maker arms it with socket_watch_rearm once the socket
// is connecting, bound or listening. socket: a socket entry (else a runtime
// descriptor, which has no connect). False when no group could be made.
bool socket_watch_add(int pseudofd, int fd, bool socket = true);
// Releases the entry's slot; on return the watcher no longer touches the
// entry or its events. Nothing for an entry without a slot.
void socket_watch_remove(int pseudofd);
// Arms the slot again for what the caller just consumed.
void socket_watch_rearm(int pseudofd, unsigned what);
// Groups made so far (each with its thread).
int socket_watch_groups();

extern "C" {
// Guards the connect-pending flag and result of every socket entry.
void socket_events_lock();
void socket_events_unlock();
}
