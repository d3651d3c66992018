// The stand-in kernel of the glue's real-peer tests: this program exports
// lisp_call_address, and the socket callback it hands out for the socket
// slots moves bytes with plain POSIX recv/send (in place of the kernel's
// socket layer and the Lisp world's callback). Other slots get a callback
// that counts and answers -2.
#pragma once
#include <atomic>

namespace tlsharness {

struct CallCounts {
  std::atomic<long> reads{0}, writes{0}, closes{0}, missing{0};
};
CallCounts& call_counts();

int socket_callback(int descriptor, int op, void* buffer, int length);

}  // namespace tlsharness
