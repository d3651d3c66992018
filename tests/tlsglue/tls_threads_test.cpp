// Eight threads, each driving its own TLS connection through the glue at the
// same time (BIOs made concurrently under two callback indexes, which keeps
// the library-wide index changing while other BIOs read it), against libssl
// echo servers on plain descriptors. What comes back must hash the same as
// what went out.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "tests/tlsglue/peer_harness.h"
#include "tests/tlsglue/standin_callback.h"

using namespace tlsharness;

namespace {

constexpr int kThreads = 8;
constexpr size_t kBytesPerConnection = 512 * 1024;

void drive(SSL_CTX* ctx, int port, int index, unsigned seed, EchoOutcome* o) {
  int fd = connect_loopback(port, true);
  if (fd < 0) return;
  GlueConnection c(ctx, fd, false, index);
  echo_through(c, kBytesPerConnection, seed, o);
}

TEST(TlsThreads, EightConnectionsAtOnceKeepTheirData) {
  Watchdog watchdog(120s);
  KeyFolder keys;
  ASSERT_TRUE(keys.ok);
  ASSERT_TRUE(Glue::get().ok);
  SSL_CTX* server_ctx = server_context(keys, false);
  SSL_CTX* client_ctx = client_context(keys.ca);
  std::vector<int> listeners(kThreads), ports(kThreads);
  for (int i = 0; i < kThreads; i++) ASSERT_GE(listeners[i] = listen_loopback(&ports[i]), 0);

  std::vector<std::thread> threads;
  std::vector<EchoOutcome> outcomes(kThreads);
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back(echo_server, server_ctx, listeners[i]);
    threads.emplace_back(drive, client_ctx, ports[i], i % 2 ? kOtherSocketIndex : kSocketIndex,
                         1000u + i, &outcomes[i]);
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; i++) {
    SCOPED_TRACE(i);
    close(listeners[i]);
    EXPECT_TRUE(outcomes[i].handshake);
    EXPECT_TRUE(outcomes[i].sent);
    EXPECT_TRUE(outcomes[i].received);
    EXPECT_EQ(outcomes[i].back, outcomes[i].out);
  }
  EXPECT_EQ(call_counts().missing, 0);
  SSL_CTX_free(server_ctx);
  SSL_CTX_free(client_ctx);
}

}  // namespace
