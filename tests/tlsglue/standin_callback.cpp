// See standin_callback.h.
//
// Invariants:
// - Reads answer the bytes read, 0 at end of input, -1 when nothing is there
//   now, -2 on an error; writes send everything, waiting for room (at most
//   kWriteLimit), or answer -2; closes answer 0, or -2.
#include "tests/tlsglue/standin_callback.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/win32.h"
#include "tests/tlsglue/peer_harness.h"

namespace tlsharness {

CallCounts& call_counts() {
  static CallCounts counts;
  return counts;
}

void* glue_kernel_module() { return GetModuleHandleA(nullptr); }

namespace {

constexpr auto kWriteLimit = 20s;  // a write waits this long for room at most

int missing_callback(int, int, void*, int) {
  call_counts().missing++;
  return -2;
}

}  // namespace

int socket_callback(int descriptor, int op, void* buffer, int length) {
  switch (op) {
    case ZYLSOCK_READ: {
      call_counts().reads++;
      for (;;) {
        ssize_t n = recv(descriptor, buffer, static_cast<size_t>(length), 0);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
      }
    }
    case ZYLSOCK_WRITE: {
      call_counts().writes++;
      auto deadline = Clock::now() + kWriteLimit;
      int done = 0;
      while (done < length) {
        ssize_t n = send(descriptor, static_cast<const char*>(buffer) + done,
                         static_cast<size_t>(length - done), MSG_NOSIGNAL);
        if (n > 0) {
          done += static_cast<int>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          if (Clock::now() > deadline) return -2;
          pollfd p{descriptor, POLLOUT, 0};
          poll(&p, 1, 100);
        } else {
          return -2;
        }
      }
      return done;
    }
    case ZYLSOCK_CLOSE:
      call_counts().closes++;
      return close(descriptor) == 0 ? 0 : -2;
    default:
      return -2;
  }
}

}  // namespace tlsharness

// The kernel's export, found by name in this program's module.
extern "C" __attribute__((visibility("default"))) void* lisp_call_address(int index) {
  using namespace tlsharness;
  if (index == kSocketIndex || index == kOtherSocketIndex)
    return reinterpret_cast<void*>(&socket_callback);
  return reinterpret_cast<void*>(&missing_callback);
}
