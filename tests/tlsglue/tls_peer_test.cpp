// The glue against real TLS peers on loopback: `openssl s_server` and
// `s_client`, raw sockets that drop a connection at chosen points, and
// libssl servers on plain descriptors. I/O goes through the glue's BIO and
// this program's socket callback (the harness), as Lisp code will drive it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "tests/tlsglue/peer_harness.h"
#include "tests/tlsglue/standin_callback.h"

using namespace tlsharness;

namespace {

class TlsPeer : public ::testing::Test {
 protected:
  static inline KeyFolder* keys = nullptr;
  static void SetUpTestSuite() { keys = new KeyFolder(); }
  static void TearDownTestSuite() {
    delete keys;
    keys = nullptr;
  }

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
  }
  int serve(std::vector<std::string> args, const char* output = "s_server.out") {
    Peer* p = nullptr;
    int port = start_s_server(p, *keys, std::move(args), output);
    peer.reset(p);
    return port;
  }
  std::unique_ptr<GlueConnection> connect_glue(int port, const std::string& host = "localhost") {
    int fd = connect_loopback(port, true);
    EXPECT_GE(fd, 0);
    auto c = std::make_unique<GlueConnection>(ctx, fd, false);
    SSL_set1_host(c->ssl(), host.c_str());
    return c;
  }
};

int new_sessions = 0;
int count_session(SSL*, SSL_SESSION*) {
  new_sessions++;
  return 0;  // not kept by us
}

TEST_F(TlsPeer, ClientAgainstReversingServerWithTicketsAndResumption) {
  int port = serve({"-rev", "-tls1_3"});
  ASSERT_GT(port, 0);
  ctx = client_context(keys->ca);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, count_session);
  new_sessions = 0;
  long closes = call_counts().closes;

  SSL_SESSION* ticket = nullptr;
  {
    auto c = connect_glue(port);
    ASSERT_EQ(c->handshake(), 1) << c->last_error();
    EXPECT_EQ(SSL_version(c->ssl()), TLS1_3_VERSION);
    EXPECT_EQ(SSL_get_verify_result(c->ssl()), X509_V_OK);
    ASSERT_TRUE(c->write_all("hello glue\n"));
    std::string seen;
    ASSERT_TRUE(c->read_until("eulg olleh\n", &seen));
    std::string big(8000, 'x');  // s_server reverses lines of up to 16 KB
    big[0] = 'a';
    ASSERT_TRUE(c->write_all(big + "\n"));
    std::string reversed(big.rbegin(), big.rend());
    ASSERT_TRUE(c->read_until(reversed + "\n", &seen));
    EXPECT_GE(new_sessions, 1);  // TLS 1.3 tickets arrived through the BIO
    ticket = SSL_get1_session(c->ssl());
    c->shutdown();
  }
  EXPECT_EQ(call_counts().closes, closes + 1);  // the close flag closed the socket

  auto again = connect_glue(port);
  SSL_set_session(again->ssl(), ticket);
  ASSERT_EQ(again->handshake(), 1);
  EXPECT_TRUE(SSL_session_reused(again->ssl()));
  ASSERT_TRUE(again->write_all("abc\n"));
  std::string seen;
  EXPECT_TRUE(again->read_until("cba\n", &seen));
  SSL_SESSION_free(ticket);
  EXPECT_EQ(call_counts().missing, 0);
}

TEST_F(TlsPeer, ServerAgainstSClientWithClientCertificate) {
  int port = 0;
  int listener = listen_loopback(&port);
  ASSERT_GE(listener, 0);
  Peer client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_3",
               "-CAfile", keys->ca, "-verify_return_error", "-verify_hostname", "localhost",
               "-cert", keys->client_cert, "-key", keys->client_key, "-quiet"},
              keys->file("s_client.out"));
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(wait_readable(listener, 10s));
  int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  close(listener);
  ASSERT_GE(fd, 0);
  ctx = server_context(*keys, true);
  GlueConnection server(ctx, fd, true);
  SSL_set1_host(server.ssl(), "client");
  ASSERT_EQ(server.handshake(), 1) << server.last_error();
  EXPECT_EQ(SSL_get_verify_result(server.ssl()), X509_V_OK);
  client.type("ping\n");
  std::string seen;
  ASSERT_TRUE(server.read_until("ping\n", &seen));
  ASSERT_TRUE(server.write_all("pong:" + seen));
  server.shutdown();
  EXPECT_TRUE(client.wait_output("pong:ping", 10s));
  client.close_input();
  EXPECT_EQ(client.wait_exit(10s), 0);
}

struct VerifyCase {
  const char* name;
  bool other_ca;
  const char* host;
  long verify_error;
};

class VerifyRefusal : public TlsPeer, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifyRefusal, HandshakeFailsWithTheVerifyError) {
  const VerifyCase& v = GetParam();
  int port = serve({"-rev"});
  ASSERT_GT(port, 0);
  ctx = client_context(v.other_ca ? keys->other_ca : keys->ca);
  auto c = connect_glue(port, v.host);
  int r = c->handshake();
  EXPECT_LE(r, 0);
  EXPECT_NE(r, -100) << "handshake did not end";
  EXPECT_EQ(c->last_error(), SSL_ERROR_SSL);
  EXPECT_EQ(SSL_get_verify_result(c->ssl()), v.verify_error);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, VerifyRefusal,
    ::testing::Values(VerifyCase{"untrusted", true, "localhost",
                                 X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
                      VerifyCase{"wrong_host", false, "wrong.example", X509_V_ERR_HOSTNAME_MISMATCH}),
    [](const auto& info) { return std::string(info.param.name); });

// A peer that drops the connection at a chosen point of the handshake.
enum class Drop { AtOnce, AfterHello, MidRecord, Reset };
struct DropCase {
  const char* name;
  bool glue_is_server;
  Drop drop;
};

class HandshakeDrop : public TlsPeer, public ::testing::WithParamInterface<DropCase> {};

TEST_P(HandshakeDrop, EndsInAnErrorNotSuccessOrHang) {
  const DropCase& d = GetParam();
  int port = 0;
  int listener = listen_loopback(&port);
  ASSERT_GE(listener, 0);
  int glue_fd = -1, raw_fd = -1;
  if (d.glue_is_server) {
    raw_fd = connect_loopback(port, false);
    glue_fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ctx = server_context(*keys, false);
  } else {
    glue_fd = connect_loopback(port, true);
    raw_fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ctx = client_context(keys->ca);
  }
  close(listener);
  ASSERT_GE(glue_fd, 0);
  ASSERT_GE(raw_fd, 0);
  std::thread dropper([&] {
    char buffer[4096];
    if (d.drop != Drop::AtOnce && d.drop != Drop::Reset && !d.glue_is_server)
      (void)!recv(raw_fd, buffer, sizeof buffer, 0);  // the ClientHello
    if (d.drop == Drop::MidRecord) {
      const unsigned char part[] = {0x16, 0x03, 0x03, 0x00, 0x40, 0x02, 0x00};
      (void)!send(raw_fd, part, sizeof part, MSG_NOSIGNAL);
    }
    if (d.drop == Drop::Reset) {
      linger l{1, 0};
      setsockopt(raw_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(raw_fd);
  });
  GlueConnection c(ctx, glue_fd, d.glue_is_server);
  if (!d.glue_is_server) SSL_set1_host(c.ssl(), "localhost");
  int r = c.handshake(10s);
  dropper.join();
  EXPECT_LE(r, 0);
  EXPECT_NE(r, -100) << "handshake did not end";
  EXPECT_TRUE(c.last_error() == SSL_ERROR_SYSCALL || c.last_error() == SSL_ERROR_SSL)
      << c.last_error();
}

INSTANTIATE_TEST_SUITE_P(
    Drops, HandshakeDrop,
    ::testing::Values(DropCase{"client_at_once", false, Drop::AtOnce},
                      DropCase{"client_after_hello", false, Drop::AfterHello},
                      DropCase{"client_mid_record", false, Drop::MidRecord},
                      DropCase{"client_reset", false, Drop::Reset},
                      DropCase{"server_at_once", true, Drop::AtOnce},
                      DropCase{"server_mid_record", true, Drop::MidRecord}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsPeer, PeerKilledMidStreamIsAnError) {
  int port = serve({"-rev"});
  ASSERT_GT(port, 0);
  ctx = client_context(keys->ca);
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
}

// A libssl server on a plain descriptor that sends "bye" and then either
// closes properly or just drops the socket.
struct EndCase {
  const char* name;
  bool close_notify;
  int ssl_error;
};

class StreamEnd : public TlsPeer, public ::testing::WithParamInterface<EndCase> {};

TEST_P(StreamEnd, EndOfInputWithoutCloseNotifyIsASyscallError) {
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
  auto c = connect_glue(port);
  int hs = c->handshake();
  std::string seen;
  bool got = hs == 1 && c->read_until("bye", &seen);
  server.join();
  close(listener);
  SSL_CTX_free(server_ctx);
  ASSERT_TRUE(got);
  char buffer[64];
  EXPECT_LE(c->read_some(buffer, sizeof buffer), 0);
  EXPECT_EQ(c->last_error(), e.ssl_error);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, StreamEnd,
    ::testing::Values(EndCase{"dropped", false, SSL_ERROR_SYSCALL},
                      EndCase{"close_notify", true, SSL_ERROR_ZERO_RETURN}),
    [](const auto& info) { return std::string(info.param.name); });

// Counts handshake messages of one type seen by a connection, by direction.
struct MessageCount {
  int type;
  int sent = 0, received = 0;
};
void count_messages(int write_p, int, int content_type, const void* buf, size_t len, SSL*,
                    void* arg) {
  auto* m = static_cast<MessageCount*>(arg);
  if (content_type != SSL3_RT_HANDSHAKE || len == 0) return;
  if (static_cast<const unsigned char*>(buf)[0] != m->type) return;
  (write_p ? m->sent : m->received)++;
}

// `K` typed into s_server makes it send a key update that asks for one back;
// `r` (TLS 1.2) makes it ask for a renegotiation. Both run through the BIO
// while the client reads, and data flows both ways afterwards.
struct RekeyCase {
  const char* name;
  int version;
  const char* command;
  int message;        // handshake message type that proves it happened
  int min_received;   // ... received by the client
  int min_sent;       // ... sent by the client
};

class Rekey : public TlsPeer, public ::testing::WithParamInterface<RekeyCase> {};

TEST_P(Rekey, ContinuesThroughTheSameBio) {
  const RekeyCase& k = GetParam();
  int port = serve({k.version == TLS1_3_VERSION ? "-tls1_3" : "-tls1_2"});
  ASSERT_GT(port, 0);
  ctx = client_context(keys->ca, k.version);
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
  // Reading lets the client process the server's request (and, for the
  // renegotiation, run the new handshake) before any data arrives.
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
}

INSTANTIATE_TEST_SUITE_P(
    Updates, Rekey,
    ::testing::Values(RekeyCase{"tls13_key_update", TLS1_3_VERSION, "K\n", SSL3_MT_KEY_UPDATE, 1, 1},
                      RekeyCase{"tls12_renegotiation", TLS1_2_VERSION, "r\n",
                                SSL3_MT_SERVER_HELLO, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
