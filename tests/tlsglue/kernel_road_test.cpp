// The glue on the kernel's road against real TLS peers on loopback
// (peer_scenarios.inc), and what only this road has: init_zylssl gets the
// kernel library, the socket callback is a foreign-callable code
// vector reached through its thunk, and it moves the bytes with the kernel's
// win_read / win_write / win_close on non-blocking ipc_* sockets. Every
// connection is driven from native code that Lisp called with the heap
// released; the callback conses, and a small nursery makes collections run
// inside it (every allocation collects in the stress tree).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "kernel/os/sockets.h"
#include "platform/win32.h"
#include "tests/tlsglue/kernel_road.h"
#include "tests/tlsglue/peer_harness.h"
#include "tools/testworld/alloc_world.h"

extern "C" void* lisp_call_address(int index);
extern "C" uint64_t lisp_missing_callback();

using namespace tlsharness;
using kernelroad::run_released;

namespace {

constexpr int kUnregisteredIndex = 5;
constexpr int64_t kNursery = 16 << 10;
constexpr int kCells = 64;  // conses per callback: 1 KB

#define ROAD_NAME(x) KernelRoad##x

class KernelRoadPeer : public ::testing::Test {
 public:
  static inline KeyFolder* keys = nullptr;
  static void SetUpTestSuite() {
    keys = new KeyFolder();
    kernelroad::install({{kSocketIndex, kernelroad::Callback::KernelSockets, kCells}});
  }
  static void TearDownTestSuite() {
    delete keys;
    keys = nullptr;
  }

  Watchdog watchdog{60s};
  std::unique_ptr<Peer> peer;
  SSL_CTX* ctx = nullptr;
  tw::AllocWorld& world = tw::AllocWorld::get();
  uint64_t collections_at_start = 0;

  void SetUp() override {
    ASSERT_TRUE(keys->ok) << "making the run's keys with openssl failed";
    ASSERT_TRUE(Glue::get().ok) << "zylissl.so did not load or initialise on the kernel";
    world.set_budget_cap(kNursery);
    collections_at_start = world.collections();
  }
  void TearDown() override {
    world.set_budget_cap(0);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    EXPECT_EQ(world.world().internal_error_calls(), 0u);
  }
  uint64_t collections() const { return world.collections() - collections_at_start; }
  int serve(std::vector<std::string> args) {
    Peer* p = nullptr;
    int port = start_s_server(p, *keys, std::move(args), "s_server.out");
    peer.reset(p);
    return port;
  }
  RoadSocket connect_socket(int port) {
    int p = kernelroad::kernel_connect(port);
    return {p, p < 0 ? -1 : kernelroad::os_fd(p)};
  }
  int listen_socket(int* port) { return kernelroad::kernel_listen(port); }
  RoadSocket accept_socket(int listener) {
    int p = kernelroad::kernel_accept(listener, 10000);
    return {p, p < 0 ? -1 : kernelroad::os_fd(p)};
  }
  void close_listener(int listener) { ipc_closesocket(listener); }
  void drive(const std::function<void()>& body) {
    run_released([&] {
      body();
      return uint64_t(0);
    });
  }
  bool closed(const RoadSocket& s) { return kernelroad::descriptor_closed(s.descriptor); }
};

TEST_F(KernelRoadPeer, TheGlueCallsThroughTheKernelsEntryToTheRegisteredThunk) {
  HMODULE kernel = LoadLibraryA("zyli10196s.dll");
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(kernel, "lisp_call_address")),
            reinterpret_cast<void*>(&lisp_call_address));
  EXPECT_EQ(reinterpret_cast<uint64_t>(lisp_call_address(kSocketIndex)),
            kernelroad::thunk_of(kSocketIndex));
  EXPECT_EQ(lisp_call_address(kUnregisteredIndex), reinterpret_cast<void*>(&lisp_missing_callback));
}

#include "tests/tlsglue/peer_scenarios.inc"

// Enough traffic through the consing callback that the small nursery fills
// inside it: collections move its cells while it runs.
TEST_F(KernelRoadPeer, CollectionsRunInsideTheCallbacks) {
  int port = serve({"-rev"});
  ASSERT_GT(port, 0);
  ctx = client_context(keys->ca);
  drive([&] {
    auto c = road_client(*this, ctx, port);
    ASSERT_EQ(c->handshake(), 1);
    std::string seen;
    for (int i = 0; i < 50; i++) {
      std::string line = "line " + std::to_string(i);
      ASSERT_TRUE(c->write_all(line + "\n"));
      ASSERT_TRUE(c->read_until(std::string(line.rbegin(), line.rend()) + "\n", &seen));
    }
  });
  EXPECT_GT(collections(), 0u);
}

// A BIO made with an index that has no thunk: the kernel hands the glue
// lisp_missing_callback, which runs the Lisp handler in its global cell;
// the handler's answer (here fixnum -2, the word -16) is an error to libssl,
// never a retry.
std::atomic<int> handler_calls{0};

TEST_F(KernelRoadPeer, AnUnregisteredIndexReachesTheMissingCallbackHandler) {
  constexpr unsigned kMissingCallbackHandlerCell = 0x329;
  tw::World& w = world.world();
  tw::root_cell saved(w.cell(kMissingCallbackHandlerCell));  // put back after collections
  w.cell(kMissingCallbackHandlerCell) = w.native_relay(
      [](lisp_obj, uint64_t) -> lisp_obj {
        handler_calls++;
        return lisp::make_fixnum(-2);
      },
      false);
  handler_calls = 0;
  int port = serve({"-rev"});
  ASSERT_GT(port, 0);
  ctx = client_context(keys->ca);
  RoadSocket socket;
  drive([&] {
    auto c = road_client(*this, ctx, port, "localhost", &socket, kUnregisteredIndex);
    int r = c->handshake(5s);
    EXPECT_LE(r, 0);
    EXPECT_NE(r, -100) << "handshake did not end";
    EXPECT_EQ(Glue::get().should_retry(c->ssl_bio()), 0);
    EXPECT_EQ(c->last_error(), SSL_ERROR_SYSCALL);
  });
  EXPECT_GE(handler_calls.load(), 2) << "the write and the close reached the handler";
  EXPECT_FALSE(closed(socket)) << "the handler closed nothing";
  ipc_closesocket(socket.descriptor);
  w.cell(kMissingCallbackHandlerCell) = saved.get();
  // The next BIO puts the library-wide index back on the registered slot.
  drive([&] {
    auto c = road_client(*this, ctx, port);
    EXPECT_EQ(c->handshake(), 1);
  });
}

}  // namespace
