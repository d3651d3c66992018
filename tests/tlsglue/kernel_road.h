// The glue on the kernel's road, as the Lisp world sets it up: init_zylssl
// gets the kernel library (LoadLibraryA("zyli10196s.dll")); the socket
// callbacks are foreign-callable code vectors of the test world registered
// in callback_vector, each with its thunk (new_foreign_callback) in
// callback_address_vector, so the glue finds them through the kernel's
// lisp_call_address. Connections are driven from native code that Lisp
// called through ff_funcall with the heap released, so every callback takes
// the heap, runs Lisp code and gives it back. Sockets are the kernel's own
// (ipc_*), non-blocking, in a descriptor table with the kernel's entries.
//
// Invariants:
// - The vectors and the ff_funcall arguments live in the world's old space,
//   which a global collection compacts (every fourth in the stress tree):
//   the vectors are reached from global cells, the arguments kept in C++
//   are root cells. The thunks are never freed (one per slot per process).
// - A slot not installed holds 0 in callback_address_vector: the glue then
//   calls lisp_missing_callback, which runs the handler in its global cell.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "tools/testworld/testworld.h"

namespace kernelroad {

// The socket callback code vectors (tools/testworld/tls_socket_code.S), or
// a foreign-callable relay that calls native(block, thread block) with the
// heap released and returns its result as a Lisp word (tw_cb_native_released).
enum class Callback { KernelSockets, SystemDescriptors, Native };

struct Slot {
  int index;
  Callback callback;
  int cells = 8;  // conses per call (KernelSockets)
  uint64_t (*native)(uint64_t block, uint64_t thread_block) = nullptr;
};
// Sets up the allocation test world, the type cells ff_funcall needs, and
// the two callback vectors with the slots given (indexes below 16).
void install(const std::vector<Slot>& slots);

// The thunk's address for an installed slot (0 for another).
uint64_t thunk_of(int index);

// Runs fn in native code called from Lisp through ff_funcall with the heap
// released; its result.
uint64_t run_released(const std::function<uint64_t()>& fn);

// Kernel sockets on 127.0.0.1: a connected one (-1 on failure), a listener
// with its port, and an accepted one (waits at most limit_ms; -1 on
// failure). The system descriptor of a socket is ipc_os_fd(p).
int kernel_connect(int port);
int kernel_listen(int* port);
int kernel_accept(int listener, int limit_ms);
int os_fd(int pseudofd);
// Whether the pseudofd's entry is free (closed).
bool descriptor_closed(int pseudofd);

}  // namespace kernelroad
