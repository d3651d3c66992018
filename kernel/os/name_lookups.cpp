// Name lookups and network interfaces.
//
// Invariants:
// - Every lookup is reentrant (getaddrinfo, gethostbyaddr_r, getifaddrs);
//   none keeps state between calls.
// - Results are written within the caller's area: counts are checked before
//   any size is computed, and a name that does not fit is skipped.
// - An asynchronous lookup's entry holds two references (its thread's and
//   the caller's); whichever close drops the last one frees the request. A
//   thread that cannot start is undone before the caller sees a descriptor.
#include "kernel/os/name_lookups.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/os/descriptor_io.h"
#include "kernel/os/pseudofd_table.h"
#include "kernel/threads/gates.h"

namespace {

// Returns pthread_create's error number, 0 for a started thread. The thread is detached because
// nothing joins it: its end shows through the pseudofd entry and the gate.
int start_detached(void (*body)(void*), void* argument) {
  pthread_t t;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int r = pthread_create(&t, &attr, reinterpret_cast<void* (*)(void*)>(reinterpret_cast<void*>(body)), argument);
  pthread_attr_destroy(&attr);
  return r;
}

// Both kinds of request; the head comes first, as win_fdsynch_read reads it.
struct lookup_request {
  fdsynch_request head;
  int pseudofd = -1;
  int family = 0;     // forward: the family selector
  int max_count = 0;  // forward
  bool ipv6 = false;  // reverse
  uint32_t address4 = 0;
  uint8_t address6[16] = {};
  std::string name;
  std::vector<char> data;  // forward: the 17-byte records; reverse: the names
};
// An entry's word4 holds the address of head, and fdsynch_free_request casts that same address
// back to the whole request, so the two must coincide.
static_assert(offsetof(lookup_request, head) == 0);

// Stores the result, opens the gate and drops the thread's reference.
void finish(int pseudofd, int64_t result) {
  // The order matters: the result is in place before the gate wakes a waiter, and the reference
  // goes last. That close may free the request, so a thread body must not touch it after calling
  // finish.
  pseudofd_entry* e = pseudofd_entry_at(pseudofd);
  e->result = uint64_t(result);
  auto* gate = reinterpret_cast<uint64_t*>(e->word5);
  if (gate != nullptr) open_zyl_gate(gate);
  win_close(pseudofd, nullptr);
}

void forward_thread(void* argument) {
  auto* r = static_cast<lookup_request*>(argument);
  int n = ipc_lookup_hostname2(r->name.c_str(), r->family, reinterpret_cast<uint8_t*>(r->data.data()), r->max_count);
  // A failed lookup (-1) leaves no bytes to read, while 3 addresses give 3 * 17 = 51. It is set
  // before finish, while the thread's reference still keeps the request alive.
  r->head.length = n > 0 ? uint64_t(n) * kAddressRecordSize : 0;
  finish(r->pseudofd, n);
}

void reverse_thread(void* argument) {
  auto* r = static_cast<lookup_request*>(argument);
  // The vector was made one byte longer than the caller's size; that last byte is never offered to
  // the lookup and stays 0.
  int size = int(r->data.size()) - 1;
  int n = ipc_ipaddr_to_name2(r->address4, r->ipv6 ? r->address6 : nullptr, r->data.data(), size);
  // The length is the whole area, not the part used: a reader gets the packed names followed by
  // zeros, and counts them by the entry's result.
  r->head.length = uint64_t(size);
  finish(r->pseudofd, n);
}

// The entry for a request; -1 (request freed) when the table is full or the
// thread cannot start.
int start_request(lookup_request* r, uint64_t* gate, void (*body)(void*)) {
  // Takes ownership of the request: on every failure it is gone when -1 comes back, so callers
  // must not delete it.
  int p = allocate_pseudofd(0, pseudofd_fdsynch);
  if (p < 0) {
    delete r;
    return -1;
  }
  pseudofd_entry* e = pseudofd_entry_at(p);
  // One reference for the thread and one for the caller, set before the thread exists because it
  // may finish and close at once.
  e->word3 = 2;
  e->word4 = reinterpret_cast<uint64_t>(&r->head);
  e->word5 = reinterpret_cast<uint64_t>(gate);
  e->result = 0;
  r->pseudofd = p;
  if (zyl_start_lookup_thread(body, r) != 0) {
    // No thread ran to drop its reference, so the count goes down to the caller's alone and the
    // close below is the last.
    e->word3 = 1;
    win_close(p, nullptr);  // frees the request
    return -1;
  }
  return p;
}

}  // namespace

extern "C" {
int (*zyl_start_lookup_thread)(void (*)(void*), void*) = start_detached;
}

void fdsynch_free_request(uint64_t request) { delete reinterpret_cast<lookup_request*>(request); }

extern "C" int ipc_locate_port(const char* service, const char* protocol) {
  if (service == nullptr || protocol == nullptr) return -1;
  // The match is exact and lower case: "TCP" is refused like any unknown protocol.
  int type = std::strcmp(protocol, "tcp") == 0 ? SOCK_STREAM : std::strcmp(protocol, "udp") == 0 ? SOCK_DGRAM : -1;
  if (type < 0) return -1;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  addrinfo* res = nullptr;
  // No host is given since only the port matters. A decimal service such as "80" is accepted too
  // and comes back as its own number.
  if (getaddrinfo(nullptr, service, &hints, &res) != 0 || res == nullptr) return -1;
  int port = 65535;
  if (res->ai_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_port);
  if (res->ai_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_port);
  freeaddrinfo(res);
  return port;
}

extern "C" int ipc_lookup_hostname2(const char* host, int family, uint8_t* area, int max_count) {
  if (host == nullptr || area == nullptr || max_count < 0 || max_count > kMaxLookupCount) return -1;
  addrinfo hints{};
  // Selector 0 asks for IPv4, 1 for IPv6, and any other value for both.
  hints.ai_family = family == 0 ? AF_INET : family == 1 ? AF_INET6 : AF_UNSPEC;
  // Fixing type and protocol keeps getaddrinfo from listing an address once per socket type, which
  // would use up the caller's records with repeats.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0) return -1;
  int count = 0;
  for (addrinfo* a = res; a != nullptr && count < max_count; a = a->ai_next, ++count) {
    // Record 2 starts at byte 34. Its first byte tells the family, 0 or 1; after an IPv4 address
    // the remaining 12 bytes are left as they were.
    uint8_t* rec = area + size_t(count) * kAddressRecordSize;
    if (a->ai_family == AF_INET) {
      rec[0] = 0;
      std::memcpy(rec + 1, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
    } else if (a->ai_family == AF_INET6) {
      rec[0] = 1;
      std::memcpy(rec + 1, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
    }
  }
  freeaddrinfo(res);
  return count;
}

extern "C" int ipc_ipaddr_to_name2(uint32_t address4, const uint8_t* address6, char* buffer, int size) {
  if (buffer == nullptr || size < 0) return -1;
  // address4 comes in host order, the resolver wants network order. It is ignored when address6 is
  // given.
  uint32_t net4 = htonl(address4);
  const void* addr = address6 ? static_cast<const void*>(address6) : &net4;
  socklen_t len = address6 ? 16 : 4;
  int family = address6 ? AF_INET6 : AF_INET;
  hostent he, *found = nullptr;
  std::vector<char> work(1024);
  int herr = 0;
  for (;;) {
    int r = gethostbyaddr_r(addr, len, family, &he, work.data(), work.size(), &found, &herr);
    // ERANGE means the work area was too small: it doubles from 1024 bytes up to 1 MiB, and an
    // answer too big even for that counts as not found.
    if (r == ERANGE && work.size() < (1u << 20)) {
      work.resize(work.size() * 2);
      continue;
    }
    if (r != 0) found = nullptr;
    break;
  }
  if (found == nullptr) return -1;
  int copied = 0, room = size;
  char* out = buffer;
  // Packs names one after another, each with its NUL. With size 10, "host" takes 5, "alias" needs
  // 6 and is skipped, and "web" still fits in the 5 left. A return of 0 thus means found but
  // nothing stored, unlike -1.
  auto copy = [&](const char* name) {
    if (name == nullptr || name[0] == 0) return;
    int n = int(strnlen(name, 4096));
    if (n + 1 > room) return;
    std::memcpy(out, name, size_t(n) + 1);
    out += n + 1;
    room -= n + 1;
    ++copied;
  };
  copy(found->h_name);
  for (char** alias = found->h_aliases; alias && *alias; ++alias) copy(*alias);
  return copied;
}

extern "C" int win_lookup_hostname2_90(const char* host, int family, int max_count, uint64_t* gate) {
  if (host == nullptr || max_count < 0 || max_count > kMaxLookupCount) return -1;
  auto* r = new (std::nothrow) lookup_request;
  if (r == nullptr) return -1;
  r->family = family;
  r->max_count = max_count;
  r->name = host;
  // The extra byte keeps data() non-null for a max_count of 0; ipc_lookup_hostname2 refuses a null
  // area.
  r->data.assign(size_t(max_count) * kAddressRecordSize + 1, 0);
  r->head.data = r->data.data();
  r->head.length = 0;
  return start_request(r, gate, forward_thread);
}

extern "C" int win_ipaddr_to_name2_90(uint32_t address4, const uint8_t* address6, int size, uint64_t* gate) {
  if (size < 0 || size > (1 << 24)) return -1;
  auto* r = new (std::nothrow) lookup_request;
  if (r == nullptr) return -1;
  r->ipv6 = address6 != nullptr;
  r->address4 = address4;
  // Copied because the thread may run after the caller's array is gone.
  if (address6) std::memcpy(r->address6, address6, 16);
  r->data.assign(size_t(size) + 1, 0);
  r->head.data = r->data.data();
  r->head.length = 0;
  return start_request(r, gate, reverse_thread);
}

extern "C" int64_t win_fdsynch_read(int pseudofd, char* buffer, int64_t length) {
  if (pseudofd < 0 || pseudofd >= PSEUDOFD_TABLE_SIZE || length <= 0) return 0;
  pseudofd_entry* e = pseudofd_entry_at(pseudofd);
  if (e == nullptr || e->kind != pseudofd_fdsynch || e->word4 == 0) return 0;
  auto* head = reinterpret_cast<fdsynch_request*>(e->word4);
  // No position is kept: each call copies from the start, so a second read gives the same bytes
  // again. Before the thread has set the length this yields 0.
  uint64_t n = std::min<uint64_t>(uint64_t(length), head->length);
  std::memcpy(buffer, head->data, n);
  return int64_t(n);
}

extern "C" zyl_if_entry* lisp_if_nameindex(void) {
  struct if_nameindex* list = if_nameindex();
  if (list == nullptr) return nullptr;
  size_t n = 0;
  while (list[n].if_index != 0) ++n;
  // One zeroed entry more than there are interfaces: its index 0 ends the list.
  auto* out = static_cast<zyl_if_entry*>(calloc(n + 1, sizeof(zyl_if_entry)));
  if (out == nullptr) {
    if_freenameindex(list);
    return nullptr;
  }
  for (size_t i = 0; i < n; ++i) {
    size_t len = strlen(list[i].if_name);
    auto* name = static_cast<char16_t*>(calloc(len + 1, sizeof(char16_t)));
    if (name == nullptr) continue;
    // Widened through uint8_t so a byte of 0x80 or more becomes 0x0080 to 0x00FF instead of being
    // sign-extended.
    for (size_t k = 0; k < len; ++k) name[k] = char16_t(uint8_t(list[i].if_name[k]));
    out[i] = {list[i].if_index, name};
  }
  if_freenameindex(list);
  return out;
}

extern "C" void lisp_if_freenameindex(zyl_if_entry* list) {
  if (list == nullptr) return;
  for (zyl_if_entry* e = list; e->index != 0; ++e) free(e->name);
  free(list);
}

// Packs {index in network order, wide name with NUL} records of 2 * len + 6 bytes. The first that
// does not fit ends the list, with no later, shorter one tried.
extern "C" int zyl_if_nameindex(uint8_t* buffer, int size) {
  zyl_if_entry* list = lisp_if_nameindex();
  if (list == nullptr) return -errno;
  int count = 0;
  uint8_t* out = buffer;
  int room = size;
  for (zyl_if_entry* e = list; e->index != 0 && room > 3; ++e) {
    if (e->name == nullptr) continue;
    size_t len = 0;
    while (e->name[len]) ++len;
    if (int64_t(2 * len + 2) > room - 4) break;
    uint32_t index = htonl(e->index);
    // Copied bytewise since records need not be aligned: "lo" takes 10 bytes, so the next index
    // starts at offset 10.
    std::memcpy(out, &index, 4);
    std::memcpy(out + 4, e->name, 2 * len + 2);
    out += 2 * len + 6;
    room -= int(2 * len + 6);
    ++count;
  }
  lisp_if_freenameindex(list);
  return count;
}

extern "C" zylsockaddr* ipc_get_ipaddrs(int* count) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    *count = -1;
    return nullptr;
  }
  int n = 0;
  // Counts with the same test as the filling pass below; the two must stay alike or the array
  // would be overrun.
  for (ifaddrs* a = list; a; a = a->ifa_next)
    if (a->ifa_addr && (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6)) ++n;
  // The spare element keeps the result non-null when no address is found, so null means failure
  // only. The caller owns the array.
  auto* out = static_cast<zylsockaddr*>(calloc(size_t(n) + 1, sizeof(zylsockaddr)));
  if (out == nullptr) {
    freeifaddrs(list);
    *count = -1;
    return nullptr;
  }
  int i = 0;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) continue;
    sockaddr_to_zylsockaddr(&out[i++], a->ifa_addr,
                            a->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  }
  freeifaddrs(list);
  *count = n;
  return out;
}
