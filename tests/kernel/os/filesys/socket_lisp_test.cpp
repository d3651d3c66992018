// Descriptors from Lisp code: thread operation 35 sleeps (heap released) on
// a socket, or a runtime pipe descriptor, in the thread's watch_objects until
// a peer writes; then filesys (slot 70) reads and writes the descriptor.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "../descriptors/descriptor_table.h"
#include "kernel/os/pseudofd_table.h"
#include "kernel/os/sockets.h"
#include "lisp_waits.h"
#include "threadctl.h"
#include "threadctl_offsets.h"
#include "tools/testworld/testworld.h"


namespace {

using lisp::fixnum_value;
using lisp::make_fixnum;

TEST(SocketFromLisp, ThreadSelectThenFilesys) {
  descriptor_table table;
  tw::World& w = tw::World::get();
  uint64_t block = w.thread_block();
  threadctl* r = threadctl_from_block(block);
  lisp_wait_hooks hooks(r);

  zylsockaddr local{};
  local.family = 1;
  uint32_t loopback = 0x7f000001;
  // The address is stored in host byte order, unlike the sockaddr_in below, which needs htonl.
  std::memcpy(local.address, &loopback, 4);
  // Port 0 lets the system choose a free port, which is then read back for the peer to connect to.
  int listener = ipc_inet_socket_passive2(&local, 1, 0, 0);
  ASSERT_GE(listener, 4);
  int port = ipc_get_socket_port2(listener, 0);
  int peer = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(loopback);
  // This succeeds before anything is accepted, since the system completes connections to a
  // listening socket on its own; one thread can therefore play both ends.
  ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int s;
  // Accepting may fail while the connection is not yet reported, so each failure is followed by a
  // wait on the listener.
  int error = 0;
  while ((s = ipc_accept_connection(listener, nullptr)) < 0) win_no_hang(listener, &error, 1);

  r->watch_objects = w.list({make_fixnum(s)});
  std::thread writer([&] {
    auto state = std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(block + THREAD_BLOCK_GCSTATE_OFFSET));
    while (state.load() != GCSTATE_FOREIGN || r->run_state != RUN_STATE_IO_WAIT) std::this_thread::yield();
    // Sent only after the thread is seen asleep with the heap released, so the select must be
    // woken by it and cannot find the data already there.
    EXPECT_EQ(send(peer, "ping", 4, 0), 4);
  });
  tw::call(w.entry_relay(213), {w.nil(), make_fixnum(35), w.nil()});
  writer.join();
  EXPECT_GE(r->socket_event_count, 2) << "the socket's close and read events were watched";

  lisp_obj filesys = w.entry_relay(70);
  lisp_bytes buf(16);
  EXPECT_EQ(tw::call1(filesys, {make_fixnum(9), make_fixnum(s), buf.ref(), make_fixnum(0), make_fixnum(16)}),
            make_fixnum(4));
  EXPECT_EQ(std::string(buf.data(), 4), "ping");
  std::memcpy(buf.data(), "pong", 4);
  EXPECT_EQ(tw::call1(filesys, {make_fixnum(8), make_fixnum(s), buf.ref(), make_fixnum(0), make_fixnum(4)}),
            make_fixnum(4));
  char back[4];
  // MSG_WAITALL because a stream may deliver the four bytes in pieces.
  EXPECT_EQ(recv(peer, back, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(back, 4), "pong");
  EXPECT_EQ(tw::call1(filesys, {make_fixnum(3), make_fixnum(s)}), w.t()) << "closed through filesys";
  close(peer);
  ipc_closesocket(listener);
  r->watch_objects = w.nil();
}

// A runtime descriptor on a pipe (standard input without a console, say):
// the thread waits on an event a watcher sets, twice, so a report that was
// consumed is not taken for new data.
TEST(SocketFromLisp, RuntimePipeDescriptorWakesThreadSelect) {
  descriptor_table table;
  tw::World& w = tw::World::get();
  uint64_t block = w.thread_block();
  threadctl* r = threadctl_from_block(block);
  lisp_wait_hooks hooks(r);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // The descriptor now owns the read end, so the test later closes it through filesys and closes
  // only fds[1] itself.
  int p = allocate_pseudofd(uint64_t(fds[0]), pseudofd_crt);
  ASSERT_GE(p, 4);
  r->watch_objects = w.list({make_fixnum(p)});
  lisp_obj filesys = w.entry_relay(70);
  lisp_bytes buf(16);
  // Each round reads its three bytes completely, so the second starts with an empty pipe. If the
  // first round's report were still pending, the thread would not stay asleep for the writer to
  // see.
  for (const char* word : {"one", "two"}) {
    SCOPED_TRACE(word);
    std::thread writer([&] {
      auto state = std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(block + THREAD_BLOCK_GCSTATE_OFFSET));
      while (state.load() != GCSTATE_FOREIGN || r->run_state != RUN_STATE_IO_WAIT) std::this_thread::yield();
      EXPECT_EQ(write(fds[1], word, 3), 3);
    });
    tw::call(w.entry_relay(213), {w.nil(), make_fixnum(35), w.nil()});
    writer.join();
    // Still 1 in the second round: the watch is set up afresh for each wait and does not add up.
    EXPECT_EQ(r->event_watch_count, 1) << "one event for the descriptor";
    EXPECT_EQ(tw::call1(filesys, {make_fixnum(9), make_fixnum(p), buf.ref(), make_fixnum(0), make_fixnum(16)}),
              make_fixnum(3));
    EXPECT_EQ(std::string(buf.data(), 3), word);
  }
  EXPECT_NE(table[p].word3, 0u) << "the descriptor has its watch events";
  EXPECT_EQ(tw::call1(filesys, {make_fixnum(3), make_fixnum(p)}), w.t());
  // Closing through filesys has to free the table entry as well, not just the pipe end.
  EXPECT_EQ(table[p].kind, pseudofd_free);
  close(fds[1]);
  r->watch_objects = w.nil();
}

}  // namespace
