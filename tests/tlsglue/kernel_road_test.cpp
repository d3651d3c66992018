// The glue on the kernel's road against real TLS peers on loopback: init_zylssl
// gets the kernel library, the socket callback is a foreign-callable code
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

// Runs the body in native code called from Lisp, the heap released.
void in_lisp(const std::function<void()>& body) {
  run_released([&] {
    body();
    return uint64_t(0);
  });
}

class KernelRoad : public ::testing::Test {
 protected:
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
  // A client connection on a kernel socket; its descriptor in *descriptor.
  std::unique_ptr<GlueConnection> connect_glue(int port, const std::string& host = "localhost",
                                               int* descriptor = nullptr, int index = kSocketIndex) {
    int p = kernelroad::kernel_connect(port);
    EXPECT_GE(p, 0);
    if (descriptor) *descriptor = p;
    auto c = std::make_unique<GlueConnection>(ctx, p, false, index, kernelroad::os_fd(p));
    SSL_set1_host(c->ssl(), host.c_str());
    return c;
  }
};

TEST_F(KernelRoad, TheGlueCallsThroughTheKernelsEntryToTheRegisteredThunk) {
  HMODULE kernel = LoadLibraryA("zyli10196s.dll");
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(kernel, "lisp_call_address")),
            reinterpret_cast<void*>(&lisp_call_address));
  EXPECT_EQ(reinterpret_cast<uint64_t>(lisp_call_address(kSocketIndex)),
            kernelroad::thunk_of(kSocketIndex));
  EXPECT_EQ(lisp_call_address(kUnregisteredIndex), reinterpret_cast<void*>(&lisp_missing_callback));
}

int new_sessions = 0;
int count_session(SSL*, SSL_SESSION*) {
  new_sessions++;
  return 0;  // not kept by us
}

TEST_F(KernelRoad, ClientAgainstReversingServerWithTicketsAndResumption) {
  int port = serve({"-rev", "-tls1_3"});
  ASSERT_GT(port, 0);
  ctx = client_context(keys->ca);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, count_session);
  new_sessions = 0;
  in_lisp([&] {
    SSL_SESSION* ticket = nullptr;
    int descriptor = -1;
    {
      auto c = connect_glue(port, "localhost", &descriptor);
      ASSERT_EQ(c->handshake(), 1) << c->last_error();
      EXPECT_GT(c->handshake_retries(), 0) << "the handshake waited on the non-blocking socket";
      EXPECT_EQ(SSL_version(c->ssl()), TLS1_3_VERSION);
      EXPECT_EQ(SSL_get_verify_result(c->ssl()), X509_V_OK);
      std::string seen;
      for (int i = 0; i < 20; i++) {
        std::string line = "line " + std::to_string(i) + " through the kernel";
        ASSERT_TRUE(c->write_all(line + "\n"));
        ASSERT_TRUE(c->read_until(std::string(line.rbegin(), line.rend()) + "\n", &seen));
      }
      std::string big(8000, 'x');  // s_server reverses lines of up to 16 KB
      big[0] = 'a';
      ASSERT_TRUE(c->write_all(big + "\n"));
      ASSERT_TRUE(c->read_until(std::string(big.rbegin(), big.rend()) + "\n", &seen));
      EXPECT_GE(new_sessions, 1) << "TLS 1.3 tickets arrived through the BIO";
      ticket = SSL_get1_session(c->ssl());
      c->shutdown();
    }
    EXPECT_TRUE(kernelroad::descriptor_closed(descriptor)) << "the close flag closed the kernel socket";

    auto again = connect_glue(port);
    SSL_set_session(again->ssl(), ticket);
    ASSERT_EQ(again->handshake(), 1);
    EXPECT_TRUE(SSL_session_reused(again->ssl()));
    ASSERT_TRUE(again->write_all("abc\n"));
    std::string seen;
    EXPECT_TRUE(again->read_until("cba\n", &seen));
    SSL_SESSION_free(ticket);
  });
  EXPECT_GT(collections(), 0u) << "collections ran inside the callbacks";
}

TEST_F(KernelRoad, ServerAgainstSClientWithClientCertificate) {
  int port = 0;
  int listener = kernelroad::kernel_listen(&port);
  ASSERT_GE(listener, 0);
  Peer client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_3",
               "-CAfile", keys->ca, "-verify_return_error", "-verify_hostname", "localhost",
               "-cert", keys->client_cert, "-key", keys->client_key, "-quiet"},
              keys->file("s_client.out"));
  ASSERT_TRUE(client.started());
  int p = kernelroad::kernel_accept(listener, 10000);
  ipc_closesocket(listener);
  ASSERT_GE(p, 0);
  ctx = server_context(*keys, true);
  in_lisp([&] {
    GlueConnection server(ctx, p, true, kSocketIndex, kernelroad::os_fd(p));
    SSL_set1_host(server.ssl(), "client");
    ASSERT_EQ(server.handshake(), 1) << server.last_error();
    EXPECT_EQ(SSL_get_verify_result(server.ssl()), X509_V_OK);
    client.type("ping\n");
    std::string seen;
    ASSERT_TRUE(server.read_until("ping\n", &seen));
    ASSERT_TRUE(server.write_all("pong:" + seen));
    server.shutdown();
  });
  EXPECT_TRUE(client.wait_output("pong:ping", 10s));
  client.close_input();
  EXPECT_EQ(client.wait_exit(10s), 0);
  EXPECT_TRUE(kernelroad::descriptor_closed(p));
}

struct VerifyCase {
  const char* name;
  bool other_ca;
  const char* host;
  long verify_error;
};

class KernelRoadVerify : public KernelRoad, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(KernelRoadVerify, HandshakeFailsWithTheVerifyError) {
  const VerifyCase& v = GetParam();
  int port = serve({"-rev"});
  ASSERT_GT(port, 0);
  ctx = client_context(v.other_ca ? keys->other_ca : keys->ca);
  in_lisp([&] {
    auto c = connect_glue(port, v.host);
    int r = c->handshake();
    EXPECT_LE(r, 0);
    EXPECT_NE(r, -100) << "handshake did not end";
    EXPECT_EQ(c->last_error(), SSL_ERROR_SSL);
    EXPECT_EQ(SSL_get_verify_result(c->ssl()), v.verify_error);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, KernelRoadVerify,
    ::testing::Values(VerifyCase{"untrusted", true, "localhost",
                                 X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
                      VerifyCase{"wrong_host", false, "wrong.example", X509_V_ERR_HOSTNAME_MISMATCH}),
    [](const auto& info) { return std::string(info.param.name); });

// A raw peer that drops the connection at a chosen point of the handshake.
enum class Drop { AfterHello, MidRecord, Reset };
struct DropCase {
  const char* name;
  bool glue_is_server;
  Drop drop;
};

class KernelRoadDrop : public KernelRoad, public ::testing::WithParamInterface<DropCase> {};

TEST_P(KernelRoadDrop, EndsInAnErrorNotSuccessOrHang) {
  const DropCase& d = GetParam();
  int port = 0, glue = -1, raw = -1;
  if (d.glue_is_server) {
    int listener = kernelroad::kernel_listen(&port);
    ASSERT_GE(listener, 0);
    raw = connect_loopback(port, false);
    glue = kernelroad::kernel_accept(listener, 10000);
    ipc_closesocket(listener);
    ctx = server_context(*keys, false);
  } else {
    int listener = listen_loopback(&port);
    ASSERT_GE(listener, 0);
    glue = kernelroad::kernel_connect(port);
    raw = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    ctx = client_context(keys->ca);
  }
  ASSERT_GE(glue, 0);
  ASSERT_GE(raw, 0);
  std::thread dropper([&] {
    char buffer[4096];
    if (d.drop != Drop::Reset && !d.glue_is_server) (void)!recv(raw, buffer, sizeof buffer, 0);
    if (d.drop == Drop::MidRecord) {
      const unsigned char part[] = {0x16, 0x03, 0x03, 0x00, 0x40, 0x02, 0x00};
      (void)!send(raw, part, sizeof part, MSG_NOSIGNAL);
    }
    if (d.drop == Drop::Reset) {
      linger l{1, 0};
      setsockopt(raw, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(raw);
  });
  in_lisp([&] {
    GlueConnection c(ctx, glue, d.glue_is_server, kSocketIndex, kernelroad::os_fd(glue));
    if (!d.glue_is_server) SSL_set1_host(c.ssl(), "localhost");
    int r = c.handshake(10s);
    dropper.join();
    EXPECT_LE(r, 0);
    EXPECT_NE(r, -100) << "handshake did not end";
    EXPECT_TRUE(c.last_error() == SSL_ERROR_SYSCALL || c.last_error() == SSL_ERROR_SSL)
        << c.last_error();
  });
}

INSTANTIATE_TEST_SUITE_P(
    Drops, KernelRoadDrop,
    ::testing::Values(DropCase{"client_after_hello", false, Drop::AfterHello},
                      DropCase{"client_mid_record", false, Drop::MidRecord},
                      DropCase{"client_reset", false, Drop::Reset},
                      DropCase{"server_mid_record", true, Drop::MidRecord}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelRoad, PeerKilledMidStreamIsAnError) {
  int port = serve({"-rev"});
  ASSERT_GT(port, 0);
  ctx = client_context(keys->ca);
  in_lisp([&] {
    auto c = connect_glue(port);
    ASSERT_EQ(c->handshake(), 1);
    ASSERT_TRUE(c->write_all("one\n"));
    std::string seen;
    ASSERT_TRUE(c->read_until("eno\n", &seen));
    peer->kill_now();
    char buffer[256];
    int r = c->read_some(buffer, sizeof buffer, 10s);
    EXPECT_LE(r, 0);
    EXPECT_NE(r, -100);
    EXPECT_EQ(c->last_error(), SSL_ERROR_SYSCALL);
    EXPECT_FALSE(c->write_all(std::string(100000, 'z')));
  });
}

// A libssl server on a plain descriptor sends "bye", then closes properly or
// just drops the socket: without close_notify the end is an error.
struct EndCase {
  const char* name;
  bool close_notify;
  int ssl_error;
};

class KernelRoadEnd : public KernelRoad, public ::testing::WithParamInterface<EndCase> {};

TEST_P(KernelRoadEnd, EndOfInputWithoutCloseNotifyIsASyscallError) {
  const EndCase& e = GetParam();
  int port = 0;
  int listener = listen_loopback(&port);
  ASSERT_GE(listener, 0);
  SSL_CTX* server_ctx = server_context(*keys, false);
  std::thread server([&] {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    SSL* s = SSL_new(server_ctx);
    SSL_set_fd(s, fd);
    if (SSL_accept(s) == 1) {
      SSL_write(s, "bye", 3);
      if (e.close_notify) SSL_shutdown(s);
    }
    SSL_free(s);
    close(fd);
  });
  ctx = client_context(keys->ca);
  in_lisp([&] {
    auto c = connect_glue(port);
    int hs = c->handshake();
    std::string seen;
    bool got = hs == 1 && c->read_until("bye", &seen);
    server.join();
    ASSERT_TRUE(got);
    char buffer[64];
    EXPECT_LE(c->read_some(buffer, sizeof buffer), 0);
    EXPECT_EQ(c->last_error(), e.ssl_error);
  });
  close(listener);
  SSL_CTX_free(server_ctx);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, KernelRoadEnd,
    ::testing::Values(EndCase{"dropped", false, SSL_ERROR_SYSCALL},
                      EndCase{"close_notify", true, SSL_ERROR_ZERO_RETURN}),
    [](const auto& info) { return std::string(info.param.name); });

// Counts handshake messages of one type seen by a connection, by direction.
struct MessageCount {
  int type;
  int sent = 0, received = 0;
};
void count_messages(int write_p, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
  auto* m = static_cast<MessageCount*>(arg);
  if (content_type != SSL3_RT_HANDSHAKE || len == 0) return;
  if (static_cast<const unsigned char*>(buf)[0] != m->type) return;
  (write_p ? m->sent : m->received)++;
}

// `K` typed into s_server: a key update asking for one back; `r` (TLS 1.2):
// a renegotiation. Both run through the same BIO while the client reads.
struct RekeyCase {
  const char* name;
  int version;
  const char* command;
  int message;       // handshake message type that proves it happened
  int min_received;  // ... received by the client
  int min_sent;      // ... sent by the client
};

class KernelRoadRekey : public KernelRoad, public ::testing::WithParamInterface<RekeyCase> {};

TEST_P(KernelRoadRekey, ContinuesThroughTheSameBio) {
  const RekeyCase& k = GetParam();
  int port = serve({k.version == TLS1_3_VERSION ? "-tls1_3" : "-tls1_2"});
  ASSERT_GT(port, 0);
  ctx = client_context(keys->ca, k.version);
  in_lisp([&] {
    auto c = connect_glue(port);
    MessageCount count{k.message};
    SSL_set_msg_callback(c->ssl(), count_messages);
    SSL_set_msg_callback_arg(c->ssl(), &count);
    ASSERT_EQ(c->handshake(), 1);
    ASSERT_EQ(SSL_version(c->ssl()), k.version);
    int received_at_start = count.received;
    ASSERT_TRUE(c->write_all("before\n"));
    ASSERT_TRUE(peer->wait_output("before", 10s));

    peer->type(k.command);
    auto deadline = Clock::now() + 10s;
    char buffer[256];
    while (count.received - received_at_start < k.min_received && Clock::now() < deadline) {
      int r = c->read_some(buffer, sizeof buffer, 200ms);
      ASSERT_TRUE(r == -100) << "unexpected read result " << r << " error " << c->last_error();
    }
    ASSERT_GE(count.received - received_at_start, k.min_received);

    peer->type("after\n");
    std::string seen;
    ASSERT_TRUE(c->read_until("after\n", &seen));
    ASSERT_TRUE(c->write_all("reply\n"));
    EXPECT_TRUE(peer->wait_output("reply", 10s));
    EXPECT_GE(count.sent, k.min_sent);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Updates, KernelRoadRekey,
    ::testing::Values(RekeyCase{"tls13_key_update", TLS1_3_VERSION, "K\n", SSL3_MT_KEY_UPDATE, 1, 1},
                      RekeyCase{"tls12_renegotiation", TLS1_2_VERSION, "r\n", SSL3_MT_SERVER_HELLO, 1,
                                0}),
    [](const auto& info) { return std::string(info.param.name); });

// A BIO made with an index that has no thunk: the kernel hands the glue
// lisp_missing_callback, which runs the Lisp handler in its global cell;
// the handler's answer (here fixnum -2, the word -16) is an error to libssl,
// never a retry.
std::atomic<int> handler_calls{0};

TEST_F(KernelRoad, AnUnregisteredIndexReachesTheMissingCallbackHandler) {
  constexpr unsigned kMissingCallbackHandlerCell = 0x329;
  tw::World& w = world.world();
  lisp_obj saved = w.cell(kMissingCallbackHandlerCell);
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
  int descriptor = -1;
  in_lisp([&] {
    auto c = connect_glue(port, "localhost", &descriptor, kUnregisteredIndex);
    int r = c->handshake(5s);
    EXPECT_LE(r, 0);
    EXPECT_NE(r, -100) << "handshake did not end";
    EXPECT_EQ(Glue::get().should_retry(c->ssl_bio()), 0);
    EXPECT_EQ(c->last_error(), SSL_ERROR_SYSCALL);
  });
  EXPECT_GE(handler_calls.load(), 2) << "the write and the close reached the handler";
  EXPECT_FALSE(kernelroad::descriptor_closed(descriptor)) << "the handler closed nothing";
  ipc_closesocket(descriptor);
  w.cell(kMissingCallbackHandlerCell) = saved;
  // The next BIO puts the library-wide index back on the registered slot.
  in_lisp([&] {
    auto c = connect_glue(port);
    EXPECT_EQ(c->handshake(), 1);
  });
}

}  // namespace
