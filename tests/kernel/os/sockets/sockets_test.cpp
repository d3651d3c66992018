// Sockets on loopback: ipc_* makers, the descriptor entries' socket
// branches with their waits, the watcher groups, a plain C++ peer, and bad
// input. The three events of an entry are what a waiting Lisp thread sleeps
// on, so every wait here goes through win_no_hang.
#include "kernel/os/sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../descriptors/descriptor_table.h"
#include "kernel/os/pseudofd_table.h"
#include "kernel/os/socket_watch.h"
#include "kernel/threads/gates.h"
#include "platform/win32_sockets.h"

namespace {

constexpr uint32_t kLoopback4 = 0x7f000001;
const uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kAny6[16] = {};

zylsockaddr address4(uint32_t a, int port) {
  zylsockaddr r{};
  r.family = 1;
  std::memcpy(r.address, &a, 4);
  r.port = uint16_t(port);
  return r;
}
zylsockaddr address6(const uint8_t* a, int port) {
  zylsockaddr r{};
  r.family = 2;
  std::memcpy(r.address, a, 16);
  r.port = uint16_t(port);
  return r;
}

void wait_readable(int p) {
  int error = 0;
  ASSERT_EQ(win_no_hang(p, &error, 1), 1) << error;
}
void wait_writable(int p) {
  int error = 0;
  ASSERT_EQ(win_no_hang(~p, &error, 1), 1) << error;
}

// Everything asked for, waiting whenever the socket would block.
void write_all(int p, const char* data, size_t n) {
  while (n > 0) {
    int error = 0;
    int64_t w = win_write(p, data, int64_t(n), &error);
    if (w < 0) {
      ASSERT_EQ(error, WSAEWOULDBLOCK);
      wait_writable(p);
      continue;
    }
    data += w;
    n -= size_t(w);
  }
}
void read_all(int p, char* data, size_t n) {
  while (n > 0) {
    int error = 0;
    int64_t r = win_read(p, data, int64_t(n), &error);
    if (r < 0) {
      ASSERT_EQ(error, WSAEWOULDBLOCK);
      wait_readable(p);
      continue;
    }
    ASSERT_GT(r, 0) << "end of stream before the data";
    data += r;
    n -= size_t(r);
  }
}

// Whether the gate opens (a watchdog, not a time limit on the test).
bool gate_opens(const uint64_t* gate) {
  for (int i = 0; i < 20000; ++i) {
    if (std::atomic_ref<const uint64_t>(gate[0]).load() & 1) return true;
    usleep(1000);
  }
  return false;
}

int accept_one(int listener, zylsockaddr* peer) {
  for (;;) {
    int a = ipc_accept_connection(listener, peer);
    if (a != -WSAEWOULDBLOCK) return a;
    wait_readable(listener);
  }
}

struct connection {
  int listener = -1, client = -1, server = -1;
};

// A listener on the loopback of the family, a client connected to it with a
// gate, and the accepted end.
connection connect_pair(bool v6) {
  connection c;
  zylsockaddr local = v6 ? address6(kLoopback6, 0) : address4(kLoopback4, 0);
  c.listener = ipc_inet_socket_passive2(&local, 5, 0, 0);
  EXPECT_GE(c.listener, 4);
  int port = ipc_get_socket_port2(c.listener, v6);
  EXPECT_GT(port, 0);
  uint64_t gate[3];
  init_zyl_gate(gate, 0);
  int r = ipc_inet_socket_connect4(0, nullptr, 0, v6 ? 0 : kLoopback4, v6 ? kLoopback6 : nullptr, port, 0, 0, 0,
                                   gate);
  EXPECT_GE(r, 4);
  c.client = r & 0xffff;
  zylsockaddr peer{};
  c.server = accept_one(c.listener, &peer);
  EXPECT_GE(c.server, 4);
  EXPECT_EQ(peer.family, v6 ? 2 : 1);
  EXPECT_EQ(peer.port, ipc_get_socket_port2(c.client, v6));
  wait_writable(c.client);
  EXPECT_TRUE(gate_opens(gate)) << "the watcher ended the connect";
  EXPECT_EQ(win_fdsynch_get_retval(c.client), 0u) << "a connect that succeeded";
  return c;
}

void close_pair(const connection& c) {
  for (int p : {c.client, c.server, c.listener}) EXPECT_EQ(ipc_closesocket(p), 0);
}

class Sockets : public ::testing::Test {
 protected:
  descriptor_table table_;
};

TEST_F(Sockets, TcpOnBothLoopbacks) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
    connection c = connect_pair(v6);
    EXPECT_EQ(table_[c.client].kind, pseudofd_socket);
    EXPECT_EQ(ipc_data_available(c.server), 0);
    write_all(c.client, "hello", 5);
    wait_readable(c.server);
    EXPECT_EQ(ipc_data_available(c.server), 1);
    char buf[16] = {};
    read_all(c.server, buf, 5);
    EXPECT_STREQ(buf, "hello");
    int error = 0;
    EXPECT_EQ(win_read(c.server, buf, 16, &error), -1);
    EXPECT_EQ(error, WSAEWOULDBLOCK);
    EXPECT_EQ(win_no_hang(c.server, &error, 0), 0) << "the read event was reset by the read";
    if (v6) {
      uint8_t a[16];
      EXPECT_EQ(ipc_get_socket_peer_ipaddr2(c.server, a), 0u);
      EXPECT_EQ(std::memcmp(a, kLoopback6, 16), 0);
      EXPECT_EQ(ipc_get_socket_ipaddr2(c.server, nullptr), 0u) << "not an IPv4 socket";
    } else {
      EXPECT_EQ(ipc_get_socket_ipaddr2(c.server, nullptr), kLoopback4);
      EXPECT_EQ(ipc_get_socket_peer_ipaddr2(c.client, nullptr), kLoopback4);
      EXPECT_EQ(ipc_get_socket_peer_port2(c.client, 0), ipc_get_socket_port2(c.listener, 0));
    }
    zylsockaddr name{};
    EXPECT_EQ(ipc_get_sock_name(c.listener, &name), 0);
    EXPECT_EQ(name.family, v6 ? 2 : 1);
    // The peer's close: the close event and end of stream.
    EXPECT_EQ(ipc_closesocket(c.client), 0);
    wait_readable(c.server);
    EXPECT_EQ(win_read(c.server, buf, 16, &error), 0);
    EXPECT_EQ(ipc_closesocket(c.server), 0);
    EXPECT_EQ(ipc_closesocket(c.listener), 0);
    EXPECT_EQ(table_[c.server].kind, pseudofd_free);
  }
}

// A full send buffer: 10035, not writable until the peer drains it.
TEST_F(Sockets, FullSendBufferWaitsForThePeer) {
  connection c = connect_pair(false);
  std::vector<char> chunk(65536, 'q');
  int error = 0;
  size_t sent_bytes = 0;
  for (;;) {
    int64_t w = win_write(c.client, chunk.data(), int64_t(chunk.size()), &error);
    if (w < 0) break;
    sent_bytes += size_t(w);
  }
  EXPECT_EQ(error, WSAEWOULDBLOCK);
  EXPECT_EQ(win_no_hang(~c.client, &error, 0), 0) << "not writable while the buffer is full";
  std::thread drain([&] {
    std::vector<char> buf(sent_bytes);
    read_all(c.server, buf.data(), buf.size());
  });
  wait_writable(c.client);
  drain.join();
  EXPECT_EQ(win_write(c.client, "z", 1, &error), 1);
  close_pair(c);
}

// A plain blocking C++ client and server against our sockets.
TEST_F(Sockets, PlainPeerBothWays) {
  zylsockaddr local = address4(kLoopback4, 0);
  int listener = ipc_inet_socket_passive2(&local, -1, kFlagReuseAddress, 0);
  ASSERT_GE(listener, 4);
  int port = ipc_get_socket_port2(listener, 0);
  std::thread peer([port] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(kLoopback4);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string big(200000, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
    size_t off = 0;
    while (off < big.size()) off += size_t(send(fd, big.data() + off, big.size() - off, 0));
    char back[4];
    size_t got = 0;
    while (got < 4) got += size_t(recv(fd, back + got, 4 - got, 0));
    EXPECT_EQ(std::string(back, 4), "done");
    close(fd);
  });
  int s = accept_one(listener, nullptr);
  ASSERT_GE(s, 4);
  std::vector<char> in(200000);
  read_all(s, in.data(), in.size());
  for (size_t i = 0; i < in.size(); i += 9999) EXPECT_EQ(in[i], char('a' + i % 26));
  write_all(s, "done", 4);
  peer.join();
  ipc_closesocket(s);
  ipc_closesocket(listener);
}

// A refused connect is pending first; the watcher ends it with 10061 and
// opens the gate.
TEST_F(Sockets, RefusedConnectOpensTheGate) {
  zylsockaddr local = address4(kLoopback4, 0);
  int l = ipc_inet_socket_passive2(&local, 1, 0, 0);
  int port = ipc_get_socket_port2(l, 0);
  ipc_closesocket(l);  // nothing listens on the port now
  uint64_t gate[3];
  init_zyl_gate(gate, 0);
  int r = ipc_inet_socket_connect4(0, nullptr, 0, kLoopback4, nullptr, port, 0, 0, 0, gate);
  if (r == -WSAECONNREFUSED) GTEST_SKIP() << "the host refused at once";
  ASSERT_GE(r, kConnectPendingOffset);
  int p = r - kConnectPendingOffset;
  EXPECT_TRUE(gate_opens(gate));
  EXPECT_EQ(win_fdsynch_get_retval(p), uint64_t(WSAECONNREFUSED));
  EXPECT_EQ(table_[p].flags & kSocketConnectPending, 0);
  EXPECT_EQ(ipc_end_pending_connect(p), 0);
}

TEST_F(Sockets, DatagramsWithTheirSender) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
    int a = ipc_inet_dgram_socket4(v6 ? 0 : kLoopback4, v6 ? kLoopback6 : nullptr, 0, 0, 0);
    int b = ipc_inet_dgram_socket4(v6 ? 0 : kLoopback4, v6 ? kLoopback6 : nullptr, 0, 0, 0);
    ASSERT_GE(a, 4);
    ASSERT_GE(b, 4);
    int port_b = ipc_get_socket_port2(b, v6);
    EXPECT_EQ(ipc_inet_send_to2(a, kLoopback4, v6 ? kLoopback6 : nullptr, 0, port_b, "datagram", 8), 8);
    wait_readable(b);
    char buf[32] = {};
    uint8_t sender[22];
    EXPECT_EQ(ipc_inet_receive_from2(b, buf, sizeof buf, v6, sender), 8);
    EXPECT_STREQ(buf, "datagram");
    uint16_t port;
    std::memcpy(&port, sender, 2);
    EXPECT_EQ(ntohs(port), ipc_get_socket_port2(a, v6));
    if (v6) {
      EXPECT_EQ(std::memcmp(sender + 2, kLoopback6, 16), 0);
    } else {
      uint32_t addr;
      std::memcpy(&addr, sender + 2, 4);
      EXPECT_EQ(ntohl(addr), kLoopback4);
    }
    EXPECT_EQ(ipc_inet_receive_from2(b, buf, sizeof buf, v6, sender), -WSAEWOULDBLOCK);
    ipc_closesocket(a);
    ipc_closesocket(b);
  }
}

TEST_F(Sockets, OutOfBandData) {
  connection c = connect_pair(false);
  char none[8];
  EXPECT_EQ(ipc_read_sequence_oob(c.server, none, 4, 4, 1), 0) << "start not below end";
  EXPECT_EQ(ipc_listen_oob(c.server), 0);
  EXPECT_EQ(ipc_read_sequence_oob(c.server, none, 0, 1, 1), 0) << "nothing waiting";
  write_all(c.client, "ab", 2);
  EXPECT_EQ(ipc_write_sequence_oob(c.client, "xyz!", 3, 4, 1), 1);
  wait_readable(c.server);
  for (int i = 0; i < 1000 && ipc_listen_oob(c.server) == 0; ++i) usleep(1000);
  EXPECT_EQ(ipc_listen_oob(c.server), 1);
  char byte[4] = {};
  EXPECT_EQ(ipc_read_sequence_oob(c.server, byte, 2, 3, 1), 1);
  EXPECT_EQ(byte[2], '!');
  char ab[2];
  read_all(c.server, ab, 2);
  EXPECT_EQ(std::string(ab, 2), "ab");
  close_pair(c);
}

// "::" and 0.0.0.0 share a port (IPv6 sockets are IPv6-only); a second
// listener on a live port is refused even with SO_REUSEADDR.
TEST_F(Sockets, WildcardsOfBothFamiliesShareAPort) {
  zylsockaddr any4 = address4(0, 0);
  int a = ipc_inet_socket_passive2(&any4, 5, kFlagReuseAddress, 0);
  ASSERT_GE(a, 4);
  int port = ipc_get_socket_port2(a, 0);
  zylsockaddr any6 = address6(kAny6, port);
  int b = ipc_inet_socket_passive2(&any6, 5, kFlagReuseAddress, 0);
  EXPECT_GE(b, 4);
  zylsockaddr again = address4(0, port);
  EXPECT_EQ(ipc_inet_socket_passive2(&again, 5, kFlagReuseAddress, 0), -WSAEADDRINUSE);
  ipc_closesocket(a);
  ipc_closesocket(b);
}

TEST_F(Sockets, BadInput) {
  zylsockaddr odd{};
  odd.family = 7;
  EXPECT_EQ(ipc_inet_socket_passive2(&odd, 5, 0, 0), -10046) << "the system's number for another family";
  sockaddr_storage ss;
  socklen_t len;
  EXPECT_EQ(zyl_sockaddr_to_sockaddr(&odd, &ss, &len), 10046);
  // Another family into the record: zeroed, never the end of the process.
  zylsockaddr rec;
  std::memset(&rec, 0x5a, sizeof rec);
  sockaddr unix_address{};
  unix_address.sa_family = AF_UNIX;
  sockaddr_to_zylsockaddr(&rec, &unix_address, sizeof unix_address);
  EXPECT_EQ(rec.family, 0);
  EXPECT_EQ(rec.port, 0);
  // Descriptors that name no socket.
  int error = 0;
  for (int p : {-1, 0, 3, 4094, 4095, 5000}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(ipc_os_fd(p), -1);
    EXPECT_EQ(ipc_accept_connection(p, nullptr), -1);
    EXPECT_EQ(ipc_inet_send_to2(p, kLoopback4, nullptr, 0, 9, "x", 1), -1);
    EXPECT_EQ(ipc_sockshutdown(p, 2), -1);
    EXPECT_EQ(fd_socket_events(p), -1);
  }
  int d = ipc_inet_dgram_socket4(kLoopback4, nullptr, 0, 0, 0);
  ASSERT_GE(d, 4);
  WSASetLastError(0);
  EXPECT_EQ(ipc_set_socket_option_value(d, 3, 100), -WSAENOPROTOOPT) << "never minus a last error of 0";
  EXPECT_EQ(ipc_set_socket_option_value(d, 1, 65536), 0);
  EXPECT_EQ(ipc_set_socket_flags(d, kFlagNoDelay, 0), -WSAENOPROTOOPT) << "no Nagle on a datagram socket";
  EXPECT_EQ(ipc_set_socket_flags(d, kFlagBroadcast, kFlagReuseAddress), 0);
  EXPECT_EQ(ipc_get_last_error(), WSAENOPROTOOPT);
  EXPECT_EQ(ipc_inet_send_to2(d, kLoopback4, nullptr, 0, 9, "x", -1), -WSAEINVAL);
  char b[4];
  EXPECT_EQ(win_read(d, b, -5, &error), -1);
  EXPECT_EQ(error, 22);
  EXPECT_EQ(ipc_closesocket(d), 0);
  EXPECT_EQ(ipc_os_fd(d), -1) << "closed";
  // A socket left open by its entry (flag 0x10) survives the close.
  int k = ipc_inet_dgram_socket4(kLoopback4, nullptr, 0, 0, 0);
  int fd = int(ipc_os_fd(k));
  socket_events_lock();  // the watcher reads the flags under it
  table_[k].flags |= kSocketLeftOpen;
  socket_events_unlock();
  EXPECT_EQ(ipc_closesocket(k), 0);
  EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the socket is still open";
  close(fd);
}

// The 64th socket starts a new group; a freed slot is taken again before a
// group is made. Groups live for the process, so the slots earlier cases
// (or runs) freed in them are taken first, until a group is made; that
// group takes 63 sockets and the next socket makes another.
TEST_F(Sockets, SixtyFourthSocketStartsAGroup) {
  std::vector<int> open;
  // Sockets opened until a group is made (bounded; -1 when one fails).
  auto until_a_group_is_made = [&]() -> int {
    int before = socket_watch_groups();
    int n = 0;
    while (socket_watch_groups() == before && n < 1000) {
      int d = ipc_inet_dgram_socket4(kLoopback4, nullptr, 0, 0, 0);
      if (d < 4) return -1;
      open.push_back(d);
      ++n;
    }
    EXPECT_EQ(socket_watch_groups(), before + 1);
    return n;
  };
  ASSERT_GE(until_a_group_is_made(), 1);
  int before = socket_watch_groups();
  EXPECT_EQ(until_a_group_is_made(), kSocketsPerGroup);
  ASSERT_EQ(socket_watch_groups(), before + 1);
  // Every socket still works: one datagram through the last and the first.
  int last = open.back(), first = open.front();
  int port = ipc_get_socket_port2(last, 0);
  EXPECT_EQ(ipc_inet_send_to2(first, kLoopback4, nullptr, 0, port, "z", 1), 1);
  wait_readable(last);
  char c;
  EXPECT_EQ(ipc_inet_receive_from2(last, &c, 1, 0, nullptr), 1);
  ipc_closesocket(open[0]);
  int again = ipc_inet_dgram_socket4(kLoopback4, nullptr, 0, 0, 0);
  EXPECT_EQ(socket_watch_groups(), before + 1) << "the freed slot was taken";
  open[0] = again;
  for (int d : open) ipc_closesocket(d);
}

// Closes race the watcher's reports: a peer writes and hangs up while the
// entry is closed; nothing the watcher does may touch the closed entry's
// events or a reused entry.
TEST_F(Sockets, CloseRacesTheWatcher) {
  for (int round = 0; round < 300; ++round) {
    connection c = connect_pair(round % 2 == 1);
    std::thread writer([&] {
      int error = 0;
      for (int i = 0; i < 20; ++i) win_write(c.client, "ping", 4, &error);
      ipc_closesocket(c.client);
    });
    std::thread closer([&] { ipc_closesocket(c.server); });
    writer.join();
    closer.join();
    ipc_closesocket(c.listener);
  }
}

// Random-size ping-pongs between two threads through the entries and their
// waits: every byte arrives in order and nothing stalls.
TEST_F(Sockets, RandomSizePingPong) {
  connection c = connect_pair(false);
  constexpr int kRounds = 100000;
  std::thread echo([&] {
    std::vector<char> buf(70000);
    for (int i = 0; i < kRounds; ++i) {
      uint32_t n;
      read_all(c.server, reinterpret_cast<char*>(&n), 4);
      read_all(c.server, buf.data(), n);
      write_all(c.server, buf.data(), n);
    }
  });
  std::mt19937 rng(7);
  std::vector<char> out(70000), in(70000);
  for (int i = 0; i < kRounds; ++i) {
    uint32_t n = rng() % (i % 500 == 0 ? 65536 : 200) + 1;
    for (uint32_t k = 0; k < n; ++k) out[k] = char(rng());
    write_all(c.client, reinterpret_cast<char*>(&n), 4);
    write_all(c.client, out.data(), n);
    read_all(c.client, in.data(), n);
    ASSERT_EQ(std::memcmp(in.data(), out.data(), n), 0) << i;
  }
  echo.join();
  close_pair(c);
}

}  // namespace
