// Eight threads, each driving its own TLS connection through the glue at the
// same time (BIOs made concurrently under two callback indexes, which keeps
// the library-wide index changing while other BIOs read it), against libssl
// echo servers on plain descriptors. What comes back must hash the same as
// what went out.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <random>
#include <thread>
#include <vector>

#include "tests/tlsglue/peer_harness.h"
#include "tests/tlsglue/standin_callback.h"

using namespace tlsharness;

namespace {

constexpr int kThreads = 8;
constexpr size_t kBytesPerConnection = 512 * 1024;
constexpr size_t kChunk = 16 * 1024;

using Digest = std::array<unsigned char, 32>;

Digest sha256(const std::vector<unsigned char>& data) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

void echo(SSL_CTX* ctx, int listener) {
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  SSL* s = SSL_new(ctx);
  SSL_set_fd(s, fd);
  if (SSL_accept(s) == 1) {
    char buffer[kChunk];
    int n;
    while ((n = SSL_read(s, buffer, sizeof buffer)) > 0)
      if (SSL_write(s, buffer, n) != n) break;
    SSL_shutdown(s);
  }
  SSL_free(s);
  close(fd);
}

struct Outcome {
  bool handshake = false, sent = false, received = false;
  Digest out{}, back{};
};

void drive(SSL_CTX* ctx, int port, int index, unsigned seed, Outcome* o) {
  std::vector<unsigned char> data(kBytesPerConnection);
  std::mt19937 rng(seed);
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  std::vector<unsigned char> back;
  back.reserve(data.size());
  int fd = connect_loopback(port, true);
  if (fd < 0) return;
  GlueConnection c(ctx, fd, false, index);
  SSL_set1_host(c.ssl(), "localhost");
  o->handshake = c.handshake() == 1;
  if (!o->handshake) return;
  o->sent = true;
  for (size_t at = 0; at < data.size() && o->sent; at += kChunk) {
    size_t n = std::min(kChunk, data.size() - at);
    o->sent = c.write_all(data.data() + at, n);
    size_t want = at + n;
    while (o->sent && back.size() < want) {
      unsigned char buffer[kChunk];
      int r = c.read_some(buffer, sizeof buffer);
      if (r <= 0) {
        o->sent = false;
        break;
      }
      back.insert(back.end(), buffer, buffer + r);
    }
  }
  o->received = back.size() == data.size();
  o->out = sha256(data);
  o->back = sha256(back);
  c.shutdown();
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
  std::vector<Outcome> outcomes(kThreads);
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back(echo, server_ctx, listeners[i]);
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
