// Name lookups, service ports and network interfaces, synchronous and as
// asynchronous requests reporting through fdsynch entries.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel/os/sockets.h"

inline constexpr int kAddressRecordSize = 17;
// The most addresses one lookup writes: the result area stays far below any
// size that could overflow.
inline constexpr int kMaxLookupCount = 1 << 20;

// The head every fdsynch request starts with (win_fdsynch_read reads it).
struct fdsynch_request {
  char* data;
  uint64_t length;
};

extern "C" {
int ipc_locate_port(const char* service, const char* protocol);
int ipc_lookup_hostname2(const char* host, int family, uint8_t* area, int max_count);
int ipc_ipaddr_to_name2(uint32_t address4, const uint8_t* address6, char* buffer, int size);
int win_lookup_hostname2_90(const char* host, int family, int max_count, uint64_t* gate);
int win_ipaddr_to_name2_90(uint32_t address4, const uint8_t* address6, int size, uint64_t* gate);
int64_t win_fdsynch_read(int pseudofd, char* buffer, int64_t length);
int zyl_if_nameindex(uint8_t* buffer, int size);
zylsockaddr* ipc_get_ipaddrs(int* count);

// The interface list as the system's callers expect it, under names of our
// own (libc owns if_nameindex): {index, wide name}, ended by index 0.
struct zyl_if_entry {
  uint32_t index;
  char16_t* name;
};
zyl_if_entry* lisp_if_nameindex(void);
void lisp_if_freenameindex(zyl_if_entry* list);

// Starts a lookup thread; tests replace it to see a start that fails.
extern int (*zyl_start_lookup_thread)(void (*body)(void*), void* argument);
}

// The per-kind close of an fdsynch entry's last reference.
void fdsynch_free_request(uint64_t request);
