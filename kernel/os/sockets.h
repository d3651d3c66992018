// Sockets as pseudofds: the ipc_* exports, the address record exchanged with
// Lisp, and the socket branches of the descriptor entries.
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "launcher_contract.h"

// The address record Lisp reads by offset.
struct zylsockaddr {
  int32_t family;  // 1 IPv4, 2 IPv6; 0 after an unknown family
  uint8_t address[1024];  // IPv4: 32 bits in host order; IPv6: 16 bytes in network order
  uint16_t port;  // host order
  uint16_t padding;
  uint32_t scope_id;
};
static_assert(std::is_standard_layout_v<zylsockaddr>);
static_assert(offsetof(zylsockaddr, address) == 4);
static_assert(offsetof(zylsockaddr, port) == 1028);
static_assert(offsetof(zylsockaddr, scope_id) == 1032);
static_assert(sizeof(zylsockaddr) == 1036);

inline constexpr int kConnectPendingOffset = 0x10000;

extern "C" {
int zyl_sockaddr_to_sockaddr(const zylsockaddr* record, sockaddr_storage* out, socklen_t* length);
// Another family zeroes the record (it carries family 0).
void sockaddr_to_zylsockaddr(zylsockaddr* record, const sockaddr* address, socklen_t length);

void ipc_pre_init(void);
int ipc_initialize(void);
void ipc_shutdown(void);
int64_t ipc_os_fd(int pseudofd);
int64_t ipc_closesocket(int pseudofd);
int64_t ipc_end_pending_connect(int pseudofd);
int64_t ipc_data_available(int pseudofd);
int ipc_inet_socket_connect4(uint32_t local4, const uint8_t* local6, int local_port, uint32_t remote4,
                             const uint8_t* remote6, int remote_port, uint32_t scope_id, int flags_on,
                             int flags_off, uint64_t* gate);
int ipc_inet_socket_passive2(const zylsockaddr* address, int backlog, int flags_on, int flags_off);
int ipc_accept_connection(int listener, zylsockaddr* peer);
int ipc_inet_dgram_socket4(uint32_t local4, const uint8_t* local6, int local_port, int flags_on, int flags_off);
int64_t ipc_inet_send_to2(int pseudofd, uint32_t address4, const uint8_t* address6, uint32_t scope_id, int port,
                          const char* data, int64_t length);
int64_t ipc_inet_receive_from2(int pseudofd, char* buffer, int64_t size, int ipv6, uint8_t* sender);
int64_t ipc_write_sequence_oob(int pseudofd, const char* data, int64_t start, int64_t end, int element_size);
int64_t ipc_read_sequence_oob(int pseudofd, char* buffer, int64_t start, int64_t end, int element_size);
int ipc_listen_oob(int pseudofd);
int ipc_sockshutdown(int pseudofd, int how);
int ipc_set_socket_flags(int pseudofd, int flags_on, int flags_off);
int ipc_set_socket_option_value(int pseudofd, int option, int value);
int ipc_get_sock_name(int pseudofd, zylsockaddr* record);
uint32_t ipc_get_socket_ipaddr2(int pseudofd, uint8_t* address6);
uint32_t ipc_get_socket_peer_ipaddr2(int pseudofd, uint8_t* address6);
int ipc_get_socket_port2(int pseudofd, int ipv6);
int ipc_get_socket_peer_port2(int pseudofd, int ipv6);
int ipc_get_last_error(void);
int compute_max_backlog(void);
// The three events (write, close, read) of a socket entry, or -1.
intptr_t fd_socket_events(int pseudofd);
// Adds a socket's close event and its read (or write) event to the calling
// Lisp thread's socket event list; fd is the socket's system descriptor,
// negative to empty the list. The new count, or -1.
int watch_for_socket_activity(int64_t fd, int for_write);
}

// Socket flag bits of ipc_*: each turns an option on (one mask) or off.
inline constexpr int kFlagReuseAddress = 1;
inline constexpr int kFlagBroadcast = 2;
inline constexpr int kFlagKeepAlive = 4;
inline constexpr int kFlagNoDelay = 8;
inline constexpr int kFlagOobInline = 0x10;

// The socket branches of the descriptor entries.
int64_t socket_read(int pseudofd, pseudofd_entry& e, char* buffer, int64_t length, int* error);
int64_t socket_write(int pseudofd, pseudofd_entry& e, const char* data, int64_t length, int* error);
int64_t socket_no_hang(pseudofd_entry& e, bool write_direction, int* error, int wait);
// Per-kind close: `old` is the entry as it was.
int64_t socket_close(int pseudofd, const pseudofd_entry& old, int* error);
