// Sockets as pseudofds.
//
// Invariants:
// - Every socket is made non-blocking and close-on-exec, and IPv6 sockets
//   are IPv6-only (so "::" and 0.0.0.0 can share a port, as on the system's
//   own host). SO_REUSEADDR keeps Linux's meaning: a port in TIME_WAIT may be
//   bound again, a port a live socket listens on may not.
// - Sends carry MSG_NOSIGNAL: a gone peer is an error number, never a
//   signal.
// - A socket entry owns its three events (word3 write, word4 close, word5
//   read, manual-reset) and a watcher slot from its making to win_close.
//   A call that finds a condition consumed (a stream transfer that would
//   block; any accept, datagram or out-of-band call) resets its event and
//   re-arms the slot, so a condition arriving in between is reported again,
//   never lost. An event may be set while its condition is gone: waiters
//   then meet 10035 and wait again.
// - Failures give minus the WSA code, which is also left in the calling
//   thread's last-error word; -1 means a full table or a descriptor that
//   names no socket.
// - While a connect is pending (flag 0x20) result holds the gate; the
//   watcher replaces it by the connect's WSA code (0 when connected) under
//   the events lock, once.
#include "kernel/os/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "kernel/os/descriptor_io.h"
#include "kernel/os/pseudofd_table.h"
#include "kernel/os/socket_watch.h"
#include "platform/win32_crt.h"
#include "platform/win32_sockets.h"
#include "platform/win32_sync.h"
#include "threadctl.h"


namespace {

// How long a blocking readiness wait sleeps on the socket before it looks
// at the close event again.
constexpr int kCloseCheckMs = 50;

int wsa_errno() { return platform_wsa_fail_errno(errno); }
int fail_negated() { return -wsa_errno(); }

// The entry of a socket descriptor, or null.
pseudofd_entry* socket_entry(int pseudofd) {
  if (pseudofd < 0 || pseudofd >= PSEUDOFD_TABLE_SIZE) return nullptr;
  pseudofd_entry* e = pseudofd_entry_at(pseudofd);
  if (e == nullptr || std::atomic_ref<uint16_t>(e->kind).load(std::memory_order_acquire) != pseudofd_socket ||
      e->word3 == 0)
    return nullptr;
  return e;
}

int socket_fd(const pseudofd_entry& e) { return static_cast<int>(e.object); }

int set_option(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : wsa_errno();
}

// Options in the system's order; each "on" bit before its "off" bit; the
// first failure stops. 0 or the WSA code.
int set_socket_flags(int fd, int on, int off) {
  struct option {
    int bit, level, name;
  };
  static constexpr option options[] = {
      {kFlagReuseAddress, SOL_SOCKET, SO_REUSEADDR}, {kFlagBroadcast, SOL_SOCKET, SO_BROADCAST},
      {kFlagKeepAlive, SOL_SOCKET, SO_KEEPALIVE},    {kFlagNoDelay, IPPROTO_TCP, TCP_NODELAY},
      {kFlagOobInline, SOL_SOCKET, SO_OOBINLINE},
  };
  for (const option& o : options) {
    if (on & o.bit)
      if (int err = set_option(fd, o.level, o.name, 1)) return err;
    if (off & o.bit)
      if (int err = set_option(fd, o.level, o.name, 0)) return err;
  }
  return 0;
}

int new_socket(int family, int type) {
  int fd = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (family == AF_INET6) set_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
  return fd;
}

void close_events(const socket_events& ev) {
  for (HANDLE h : {ev.write, ev.close, ev.read})
    if (h != nullptr) CloseHandle(h);
}

// A descriptor for the socket, watched; -1 (socket closed) when the table is
// full or no event or watcher slot can be had.
int make_descriptor(int fd, uint64_t* gate) {
  socket_events ev{CreateEventA(nullptr, TRUE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr),
                   CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  int p = -1;
  if (ev.write && ev.close && ev.read) p = allocate_pseudofd(static_cast<uint64_t>(fd), pseudofd_socket);
  if (p < 0) {
    close_events(ev);
    close(fd);
    return -1;
  }
  pseudofd_entry& e = *pseudofd_entry_at(p);
  e.word4 = reinterpret_cast<uint64_t>(ev.close);
  e.word5 = reinterpret_cast<uint64_t>(ev.read);
  if (gate != nullptr) {
    e.result = reinterpret_cast<uint64_t>(gate);
    e.flags |= kSocketConnectPending;
  }
  std::atomic_ref<uint64_t>(e.word3).store(reinterpret_cast<uint64_t>(ev.write), std::memory_order_release);
  if (!socket_watch_add(p, fd)) {
    win_close(p, nullptr);
    return -1;
  }
  return p;
}

// Closes a descriptor made here and returns -err.
int close_with(int p, int err) {
  win_close(p, nullptr);
  WSASetLastError(err);
  return -err;
}

socklen_t build_address(sockaddr_storage* out, uint32_t address4, const uint8_t* address6, int port,
                        uint32_t scope_id) {
  std::memset(out, 0, sizeof *out);
  if (address6 != nullptr) {
    auto* a = reinterpret_cast<sockaddr_in6*>(out);
    a->sin6_family = AF_INET6;
    std::memcpy(&a->sin6_addr, address6, 16);
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_scope_id = scope_id;
    return sizeof(sockaddr_in6);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(out);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(address4);
  a->sin_port = htons(static_cast<uint16_t>(port));
  return sizeof(sockaddr_in);
}

// A send's result by the system's rule: success sets the write event again;
// a send that would block leaves it reset and re-arms the watcher.
int64_t sent(int pseudofd, const socket_events& ev, ssize_t n) {
  if (n >= 0) {
    SetEvent(ev.write);
    return n;
  }
  int err = wsa_errno();
  if (err == WSAEWOULDBLOCK)
    socket_watch_rearm(pseudofd, kWatchWrite);
  else
    SetEvent(ev.write);
  return -err;
}

// The stream path: a transfer that would block consumed the condition, so
// its event is reset. The watcher is asked again only by a thread that is
// about to sleep on the event (win_watchfor); readiness tests look at the
// socket itself. The watcher's report is level (a condition that came back
// meanwhile is reported at once), so nothing is lost. Transfers that moved
// data leave the event as it is: the condition may still hold, and a waiter
// that wakes for nothing meets 10035 and waits again.
void would_block(HANDLE event) { ResetEvent(event); }

bool local_name(int pseudofd, bool peer, sockaddr_storage* out) {
  pseudofd_entry* e = socket_entry(pseudofd);
  if (e == nullptr) return false;
  socklen_t len = sizeof *out;
  int r = peer ? getpeername(socket_fd(*e), reinterpret_cast<sockaddr*>(out), &len)
               : getsockname(socket_fd(*e), reinterpret_cast<sockaddr*>(out), &len);
  if (r != 0) {
    wsa_errno();
    return false;
  }
  return true;
}

uint32_t address_of(int pseudofd, bool peer, uint8_t* address6) {
  sockaddr_storage ss;
  if (!local_name(pseudofd, peer, &ss)) return 0;
  if (address6 == nullptr) {
    if (ss.ss_family != AF_INET) return 0;
    return ntohl(reinterpret_cast<sockaddr_in*>(&ss)->sin_addr.s_addr);
  }
  if (ss.ss_family != AF_INET6) return 0;
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  std::memcpy(address6, &a->sin6_addr, 16);
  return a->sin6_scope_id;
}

int port_of(int pseudofd, bool peer) {
  sockaddr_storage ss;
  if (!local_name(pseudofd, peer, &ss)) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

}  // namespace

// --- Address records.

extern "C" int zyl_sockaddr_to_sockaddr(const zylsockaddr* record, sockaddr_storage* out, socklen_t* length) {
  if (record->family == 1) {
    uint32_t a;
    std::memcpy(&a, record->address, 4);
    *length = build_address(out, a, nullptr, record->port, 0);
    return 0;
  }
  if (record->family == 2) {
    *length = build_address(out, 0, record->address, record->port, record->scope_id);
    return 0;
  }
  return WSAEPFNOSUPPORT;
}

extern "C" void sockaddr_to_zylsockaddr(zylsockaddr* record, const sockaddr* address, socklen_t length) {
  std::memset(record, 0, sizeof *record);
  if (address->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
    auto* a = reinterpret_cast<const sockaddr_in*>(address);
    record->family = 1;
    uint32_t v = ntohl(a->sin_addr.s_addr);
    std::memcpy(record->address, &v, 4);
    record->port = ntohs(a->sin_port);
  } else if (address->sa_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(address);
    record->family = 2;
    std::memcpy(record->address, &a->sin6_addr, 16);
    record->port = ntohs(a->sin6_port);
    record->scope_id = a->sin6_scope_id;
  }
  // Any other family (a unix peer, an unnamed sender) leaves the record
  // zeroed: family 0 names no address.
}

// --- Set-up. Linux sockets need no start-up; these keep the system's
// entries and their results.

extern "C" void ipc_pre_init(void) {}
extern "C" int ipc_initialize(void) { return 0; }
extern "C" void ipc_shutdown(void) {}

extern "C" int compute_max_backlog(void) { return 0x7FFFFFFF; }
extern "C" int ipc_get_last_error(void) { return WSAGetLastError(); }

// --- Descriptors.

extern "C" int64_t ipc_os_fd(int pseudofd) {
  pseudofd_entry* e = socket_entry(pseudofd);
  return e ? socket_fd(*e) : -1;
}
extern "C" int64_t ipc_closesocket(int pseudofd) { return win_close(pseudofd, nullptr); }
extern "C" int64_t ipc_end_pending_connect(int pseudofd) { return win_close(pseudofd, nullptr); }
extern "C" int64_t ipc_data_available(int pseudofd) { return win_no_hang(pseudofd, nullptr, 0); }

extern "C" intptr_t fd_socket_events(int pseudofd) {
  pseudofd_entry* e = socket_entry(pseudofd);
  return e ? reinterpret_cast<intptr_t>(&e->word3) : -1;
}

// --- Making sockets.

extern "C" int ipc_inet_socket_connect4(uint32_t local4, const uint8_t* local6, int local_port, uint32_t remote4,
                                        const uint8_t* remote6, int remote_port, uint32_t scope_id, int flags_on,
                                        int flags_off, uint64_t* gate) {
  int family = remote6 != nullptr ? AF_INET6 : AF_INET;
  int fd = new_socket(family, SOCK_STREAM);
  if (fd < 0) return fail_negated();
  int p = make_descriptor(fd, gate);
  if (p < 0) return -1;
  set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  if (int err = set_socket_flags(fd, flags_on, flags_off)) return close_with(p, err);
  sockaddr_storage ss;
  if (local_port > 0 || (family == AF_INET ? local4 != 0 : local6 != nullptr)) {
    socklen_t len = build_address(&ss, local4, family == AF_INET6 ? (local6 ? local6 : in6addr_any.s6_addr) : nullptr,
                                  local_port > 0 ? local_port : 0, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return close_with(p, wsa_errno());
  }
  socklen_t len = build_address(&ss, remote4, remote6, remote_port, scope_id);
  int r;
  do r = connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  while (r != 0 && errno == EINTR);
  int err = r == 0 ? 0 : wsa_errno();
  if (r == 0 || err == WSAEWOULDBLOCK) socket_watch_rearm(p, kWatchRead | kWatchWrite);
  if (r == 0) return p;
  if (err == WSAEWOULDBLOCK) return p + kConnectPendingOffset;
  return close_with(p, err);
}

extern "C" int ipc_inet_socket_passive2(const zylsockaddr* address, int backlog, int flags_on, int flags_off) {
  sockaddr_storage ss;
  socklen_t len;
  if (int err = zyl_sockaddr_to_sockaddr(address, &ss, &len)) {
    WSASetLastError(err);
    return -err;
  }
  int fd = new_socket(ss.ss_family, SOCK_STREAM);
  if (fd < 0) return fail_negated();
  int p = make_descriptor(fd, nullptr);
  if (p < 0) return -1;
  if (int err = set_socket_flags(fd, flags_on, flags_off)) return close_with(p, err);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return close_with(p, wsa_errno());
  if (listen(fd, backlog < 0 ? compute_max_backlog() : backlog) != 0) return close_with(p, wsa_errno());
  socket_watch_rearm(p, kWatchRead | kWatchWrite);
  return p;
}

extern "C" int ipc_accept_connection(int listener, zylsockaddr* peer) {
  pseudofd_entry* e = socket_entry(listener);
  if (e == nullptr) return -1;
  ResetEvent(socket_events_of(*e).read);
  sockaddr_storage ss;
  socklen_t len;
  int fd;
  do {
    len = sizeof ss;
    fd = accept4(socket_fd(*e), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  int err = fd < 0 ? wsa_errno() : 0;
  socket_watch_rearm(listener, kWatchRead);
  if (fd < 0) return -err;
  if (peer != nullptr) sockaddr_to_zylsockaddr(peer, reinterpret_cast<sockaddr*>(&ss), len);
  int p = make_descriptor(fd, nullptr);
  if (p < 0) return -1;
  set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  socket_watch_rearm(p, kWatchRead | kWatchWrite);
  return p;
}

extern "C" int ipc_inet_dgram_socket4(uint32_t local4, const uint8_t* local6, int local_port, int flags_on,
                                      int flags_off) {
  int family = local6 != nullptr ? AF_INET6 : AF_INET;
  int fd = new_socket(family, SOCK_DGRAM);
  if (fd < 0) return fail_negated();
  int p = make_descriptor(fd, nullptr);
  if (p < 0) return -1;
  if (int err = set_socket_flags(fd, flags_on, flags_off)) return close_with(p, err);
  sockaddr_storage ss;
  socklen_t len = build_address(&ss, local4, local6, local_port, 0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return close_with(p, wsa_errno());
  socket_watch_rearm(p, kWatchRead | kWatchWrite);
  return p;
}

// --- Data.

extern "C" int64_t ipc_inet_send_to2(int pseudofd, uint32_t address4, const uint8_t* address6, uint32_t scope_id,
                                     int port, const char* data, int64_t length) {
  pseudofd_entry* e = socket_entry(pseudofd);
  if (e == nullptr) return -1;
  if (length < 0) {
    WSASetLastError(WSAEINVAL);
    return -WSAEINVAL;
  }
  sockaddr_storage ss;
  socklen_t len = build_address(&ss, address4, address6, port, scope_id);
  socket_events ev = socket_events_of(*e);
  ResetEvent(ev.write);
  ssize_t n = sendto(socket_fd(*e), data, size_t(length), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
  return sent(pseudofd, ev, n);
}

extern "C" int64_t ipc_inet_receive_from2(int pseudofd, char* buffer, int64_t size, int ipv6, uint8_t* sender) {
  pseudofd_entry* e = socket_entry(pseudofd);
  if (e == nullptr) return -1;
  if (size < 0) {
    WSASetLastError(WSAEINVAL);
    return -WSAEINVAL;
  }
  ResetEvent(socket_events_of(*e).read);
  sockaddr_storage ss{};
  socklen_t len = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  ssize_t n = recvfrom(socket_fd(*e), buffer, size_t(size), 0, reinterpret_cast<sockaddr*>(&ss), &len);
  int err = n < 0 ? wsa_errno() : 0;
  socket_watch_rearm(pseudofd, kWatchRead);
  if (n < 0) return -err;
  if (sender != nullptr) {
    std::memset(sender, 0, ipv6 ? 22 : 6);
    if (!ipv6 && ss.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      std::memcpy(sender, &a->sin_port, 2);
      std::memcpy(sender + 2, &a->sin_addr, 4);
    } else if (ipv6 && ss.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      std::memcpy(sender, &a->sin6_port, 2);
      std::memcpy(sender + 2, &a->sin6_addr, 16);
      uint32_t scope = htonl(a->sin6_scope_id);
      std::memcpy(sender + 18, &scope, 4);
    }
  }
  return n;
}

extern "C" int64_t ipc_write_sequence_oob(int pseudofd, const char* data, int64_t start, int64_t end,
                                          int element_size) {
  if (element_size > 1) start *= element_size, end *= element_size;
  if (start >= end || start < 0) return 0;
  pseudofd_entry* e = socket_entry(pseudofd);
  if (e == nullptr) return -1;
  socket_events ev = socket_events_of(*e);
  ResetEvent(ev.write);
  ssize_t n = send(socket_fd(*e), data + start, size_t(end - start), MSG_OOB | MSG_NOSIGNAL);
  return sent(pseudofd, ev, n);
}

extern "C" int64_t ipc_read_sequence_oob(int pseudofd, char* buffer, int64_t start, int64_t end, int element_size) {
  if (element_size > 1) start *= element_size, end *= element_size;
  if (start >= end || start < 0) return 0;
  pseudofd_entry* e = socket_entry(pseudofd);
  if (e == nullptr) return -1;
  ResetEvent(socket_events_of(*e).read);
  ssize_t n = recv(socket_fd(*e), buffer + start, size_t(end - start), MSG_OOB);
  int err = n < 0 ? errno : 0;
  socket_watch_rearm(pseudofd, kWatchRead);
  if (n >= 0) return n;
  // Linux says EINVAL when no urgent byte is waiting.
  if (err == EAGAIN || err == EINVAL) return 0;
  return -platform_wsa_fail_errno(err);
}

extern "C" int ipc_listen_oob(int pseudofd) {
  pseudofd_entry* e = socket_entry(pseudofd);
  if (e == nullptr) return 0;
  pollfd p{socket_fd(*e), POLLPRI, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLPRI) ? 1 : 0;
}

// --- Options and names.

extern "C" int ipc_sockshutdown(int pseudofd, int how) {
  pseudofd_entry* e = socket_entry(pseudofd);
  if (e == nullptr) return -1;
  return shutdown(socket_fd(*e), how) == 0 ? 0 : fail_negated();
}

extern "C" int ipc_set_socket_flags(int pseudofd, int flags_on, int flags_off) {
  pseudofd_entry* e = socket_entry(pseudofd);
  if (e == nullptr) return -1;
  return -set_socket_flags(socket_fd(*e), flags_on, flags_off);
}

extern "C" int ipc_set_socket_option_value(int pseudofd, int option, int value) {
  pseudofd_entry* e = socket_entry(pseudofd);
  if (e == nullptr) return -1;
  if (option != 1 && option != 2) {
    // The runtime's errno says "unknown option"; the last error may still be
    // 0, which would read as success: the option's own WSA code instead.
    *_errno() = 129;
    WSASetLastError(WSAENOPROTOOPT);
    return -WSAENOPROTOOPT;
  }
  return -set_option(socket_fd(*e), SOL_SOCKET, option == 1 ? SO_RCVBUF : SO_SNDBUF, value);
}

extern "C" int ipc_get_sock_name(int pseudofd, zylsockaddr* record) {
  sockaddr_storage ss;
  if (!local_name(pseudofd, false, &ss)) return socket_entry(pseudofd) ? -WSAGetLastError() : -1;
  sockaddr_to_zylsockaddr(record, reinterpret_cast<sockaddr*>(&ss), sizeof ss);
  return 0;
}

extern "C" uint32_t ipc_get_socket_ipaddr2(int pseudofd, uint8_t* address6) {
  return address_of(pseudofd, false, address6);
}
extern "C" uint32_t ipc_get_socket_peer_ipaddr2(int pseudofd, uint8_t* address6) {
  return address_of(pseudofd, true, address6);
}
extern "C" int ipc_get_socket_port2(int pseudofd, int) { return port_of(pseudofd, false); }
extern "C" int ipc_get_socket_peer_port2(int pseudofd, int) { return port_of(pseudofd, true); }

// --- The socket branches of the descriptor entries.

int64_t socket_read(int, pseudofd_entry& e, char* buffer, int64_t length, int* error) {
  if (std::atomic_ref<uint64_t>(e.word3).load(std::memory_order_acquire) == 0) return -1;
  ssize_t n = recv(socket_fd(e), buffer, size_t(length), 0);
  if (n >= 0) return n;  // the condition may hold still: the event stays
  int err = wsa_errno();
  if (err == WSAEWOULDBLOCK) would_block(socket_events_of(e).read);
  if (error) *error = err;
  return -1;
}

int64_t socket_write(int, pseudofd_entry& e, const char* data, int64_t length, int* error) {
  if (std::atomic_ref<uint64_t>(e.word3).load(std::memory_order_acquire) == 0) return -1;
  ssize_t n = send(socket_fd(e), data, size_t(length), MSG_NOSIGNAL);
  if (n >= 0) return n;
  int err = wsa_errno();
  if (err == WSAEWOULDBLOCK) would_block(socket_events_of(e).write);
  if (error) *error = err;
  return -1;
}

int64_t socket_no_hang(pseudofd_entry& e, bool write_direction, int*, int wait) {
  if (std::atomic_ref<uint64_t>(e.word3).load(std::memory_order_acquire) == 0) return -1;
  // Readiness is the socket's own: the kernel answers at once and wakes a
  // blocking wait directly, not through the watcher (whose events serve
  // the thread waits). A close by another thread changes the entry's kind,
  // which the next round sees: the sleep is bounded for that.
  pollfd p{socket_fd(e), static_cast<short>(write_direction ? POLLOUT : POLLIN | POLLPRI | POLLRDHUP), 0};
  for (;;) {
    if (std::atomic_ref<uint16_t>(e.kind).load(std::memory_order_acquire) != pseudofd_socket) return 1;
    int n = poll(&p, 1, wait ? kCloseCheckMs : 0);
    if (n > 0) return 1;  // ready, hung up or in error: the next call says which
    if (!wait) return 0;
  }
}

int64_t socket_close(int pseudofd, const pseudofd_entry& old, int* error) {
  socket_watch_remove(pseudofd);
  socket_events ev = socket_events_of(old);
  for (HANDLE h : {ev.close, ev.write, ev.read})
    if (h != nullptr) SetEvent(h);
  close_events(ev);
  if (old.flags & kSocketLeftOpen) return 0;
  if (close(socket_fd(old)) != 0) {
    int err = wsa_errno();
    if (error) *error = err;
    return -1;
  }
  return 0;
}
