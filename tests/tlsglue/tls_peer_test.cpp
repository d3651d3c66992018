// The glue against real TLS peers on loopback (peer_scenarios.inc) with this
// program standing in for the kernel: its socket callback moves the bytes
// with plain recv/send on non-blocking POSIX sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <thread>

#include "tests/tlsglue/peer_harness.h"
#include "tests/tlsglue/standin_callback.h"

using namespace tlsharness;

namespace {

// Token pasting puts the prefix on a name: ROAD_NAME(Peer) becomes StandInPeer, the fixture below.
#define ROAD_NAME(x) StandIn##x

// The run's keys are made once for the suite, while each test gets its own watchdog, peer and
// context.
class StandInPeer : public ::testing::Test {
 public:
  static inline KeyFolder* keys = nullptr;
  static void SetUpTestSuite() { keys = new KeyFolder(); }
  static void TearDownTestSuite() {
    delete keys;
    keys = nullptr;
  }

  // Declared first, so it is destroyed last and its limit still runs while the peer is being
  // ended.
  Watchdog watchdog{60s};
  std::unique_ptr<Peer> peer;
  SSL_CTX* ctx = nullptr;

  void SetUp() override {
    ASSERT_TRUE(keys->ok) << "making the run's keys with openssl failed";
    ASSERT_TRUE(Glue::get().ok) << "zylissl.so did not load or initialise";
  }
  void TearDown() override {
    SSL_CTX_free(ctx);
    ERR_clear_error();
    // The count covers the whole process and is not reset here, so a miss in one test also fails
    // those after it.
    EXPECT_EQ(call_counts().missing, 0);
  }
  int serve(std::vector<std::string> args) {
    Peer* p = nullptr;
    int port = start_s_server(p, *keys, std::move(args), "s_server.out");
    peer.reset(p);
    return port;
  }
  RoadSocket connect_socket(int port) { return {connect_loopback(port, true), -1}; }
  int listen_socket(int* port) { return listen_loopback(port); }
  // Past the deadline both fields stay -1. The flags are given to accept4 because Linux does not
  // pass the listener's non-blocking mode on.
  RoadSocket accept_socket(int listener) {
    if (!wait_readable(listener, 10s)) return {};
    return {accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC), -1};
  }
  void close_listener(int listener) { close(listener); }
  void drive(const std::function<void()>& body) { body(); }
  // Holds only until the system gives the same number to a newly opened descriptor.
  bool closed(const RoadSocket& s) { return fcntl(s.descriptor, F_GETFD) == -1 && errno == EBADF; }
};

#include "tests/tlsglue/peer_scenarios.inc"

}  // namespace
