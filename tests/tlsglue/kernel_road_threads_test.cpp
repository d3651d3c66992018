// Eight threads Lisp never saw, each with its own TLS connection through the
// glue on the kernel's road at the same time. Each enters Lisp through a
// thunk (registered as an immigrant on its first callback), whose code calls
// native code with the heap released; that native code drives the
// connection, so every socket callback takes the heap from a released call
// and conses. A small nursery makes the callbacks request collections: the
// stop-the-world controller stops the other threads, some of them inside
// their own callbacks or waiting in win_read, and the moving scavenger
// collects. The echoed data must hash the same as what went out.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/kernel/calls/foreign/controller_collections.h"
#include "tests/kernel/threads/stop/stop_fixture.h"
#include "global_table.h"
#include "kernel/gc/scavenger/scavenge_cycle.h"
#include "kernel/gc/scavenger/scavenger_roots.h"
#include "kernel/threads/thread_cells.h"
#include "kernel/threads/thread_lifecycle.h"
#include "tests/tlsglue/kernel_road.h"
#include "tests/tlsglue/peer_harness.h"
#include "tools/testworld/alloc_world.h"

using namespace tlsharness;

namespace {

constexpr int kThreads = 8;
constexpr int kDriveIndex = 1;
constexpr size_t kBytesPerConnection = 256 * 1024;

struct Job {
  SSL_CTX* ctx;
  int port;
  unsigned seed;
  bool closed = false;
  EchoOutcome outcome;
};

// Native code a foreign thread's callback runs (block word 0: the job).
uint64_t drive(uint64_t block, uint64_t) {
  Job* job = reinterpret_cast<Job*>(reinterpret_cast<uint64_t*>(block)[0]);
  int p = kernelroad::kernel_connect(job->port);
  if (p < 0) return lisp::make_fixnum(0);
  {
    GlueConnection c(job->ctx, p, false, kSocketIndex, kernelroad::os_fd(p));
    echo_through(c, kBytesPerConnection, job->seed, &job->outcome);
  }
  job->closed = kernelroad::descriptor_closed(p);
  return lisp::make_fixnum(1);
}

TEST(KernelRoadThreads, EightForeignThreadsEachWithAConnectionWhileCollecting) {
  Watchdog watchdog(120s);
  tw::AllocWorld& aw = tw::AllocWorld::get();
  tw::World& w = aw.world();
  // Collections run on the controller with every registered thread stopped.
  foreign_test::collect_on_controller(w);
  kernelroad::install({{kSocketIndex, kernelroad::Callback::KernelSockets, 64},
                       {kDriveIndex, kernelroad::Callback::Native, 0, &drive}});
  auto enter = reinterpret_cast<uint64_t (*)(Job*)>(kernelroad::thunk_of(kDriveIndex));

  KeyFolder keys;
  ASSERT_TRUE(keys.ok);
  ASSERT_TRUE(Glue::get().ok);
  SSL_CTX* server_ctx = server_context(keys, false);
  SSL_CTX* client_ctx = client_context(keys.ca);
  std::vector<int> listeners(kThreads), ports(kThreads);
  for (int i = 0; i < kThreads; i++) ASSERT_GE(listeners[i] = listen_loopback(&ports[i]), 0);
  std::vector<Job> jobs;
  for (int i = 0; i < kThreads; i++) jobs.push_back(Job{client_ctx, ports[i], 1000u + unsigned(i)});

  aw.set_budget_cap(16 << 10);
  uint64_t before = aw.collections();
  std::vector<std::thread> threads;
  std::atomic<int> finished{0};
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back(echo_server, server_ctx, listeners[i]);
    threads.emplace_back([&, i] {
      if (enter(&jobs[i]) == lisp::make_fixnum(1)) finished++;
    });
  }
  for (auto& t : threads) t.join();
  uint64_t collections = aw.collections() - before;
  aw.set_budget_cap(0);

  EXPECT_EQ(finished.load(), kThreads);
  for (int i = 0; i < kThreads; i++) {
    SCOPED_TRACE(i);
    close(listeners[i]);
    const EchoOutcome& o = jobs[i].outcome;
    EXPECT_TRUE(o.handshake);
    EXPECT_TRUE(o.sent);
    EXPECT_TRUE(o.received);
    EXPECT_TRUE(jobs[i].closed) << "the BIO's close reached win_close";
    EXPECT_EQ(o.back, o.out);
  }
  EXPECT_GT(collections, 10u) << "collections while the connections ran";
  EXPECT_EQ(w.internal_error_calls(), 0u);
  SSL_CTX_free(server_ctx);
  SSL_CTX_free(client_ctx);
}

}  // namespace
