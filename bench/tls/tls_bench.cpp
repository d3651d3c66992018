// TLS 1.3 (TLS_AES_128_GCM_SHA256) on loopback through the glue on the
// kernel's road, beside libssl on its own descriptor BIO, against one
// `openssl s_server -WWW`. The glue is initialised on the kernel library; its
// socket callback is a foreign-callable code vector of the test world
// (tw_cb_zylsock_raw, reached through its thunk and lisp_call_address) that
// calls recv/send through the native-call sequence with the heap released;
// the glue's connections are driven from native code Lisp called through
// ff_funcall.
//
// BulkFetch: a file (ZYL_TLS_BENCH_MB, default 256 MB) fetched over one
// connection, once through the glue and once by a plain C client on
// SSL_set_fd; both on blocking sockets with 16 KB reads.
// ratio = glue MB/s / plain MB/s (goal >= 0.9). The two alternate which
// goes first. s_server's sending is usually the bottleneck, so the client
// thread's CPU time per fetch is reported too: cpu_ratio = plain CPU / glue
// CPU (above 1: the glue client costs less).
//
// Handshakes: full handshakes (no resumption, no verification, no
// close_notify, as `s_time -new` does) for ZYL_TLS_BENCH_SECONDS (default 3)
// through the glue, then `openssl s_time -new` for as long; each rate is
// connections / measured wall time (s_time's own clock counts whole seconds).
// ratio = glue / s_time (goal >= 0.9).
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <string>

#include "tests/tlsglue/kernel_road.h"
#include "tests/tlsglue/peer_harness.h"

using namespace tlsharness;

namespace {

constexpr const char* kSuite = "TLS_AES_128_GCM_SHA256";

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && std::atol(v) > 0 ? std::atol(v) : fallback;
}

struct Server {
  KeyFolder keys;
  Peer* peer = nullptr;
  int port = 0;
  size_t file_bytes = 0;
  SSL_CTX* ctx = nullptr;
  Server() {
    if (!keys.ok || !Glue::get().ok) return;
    file_bytes = static_cast<size_t>(env_number("ZYL_TLS_BENCH_MB", 256)) << 20;
    std::string block(1 << 20, 0);
    std::mt19937_64 rng(7);
    for (char& c : block) c = static_cast<char>(rng());
    std::ofstream out(keys.file("bulk.bin"), std::ios::binary);
    for (size_t done = 0; done < file_bytes; done += block.size()) out << block;
    out.close();
    port = start_s_server(peer, keys, {"-WWW", "-tls1_3", "-ciphersuites", kSuite},
                          "s_server.out", keys.dir);
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx, kSuite);
  }
  ~Server() {
    delete peer;
    SSL_CTX_free(ctx);
  }
};

Server* server = nullptr;

const char kRequest[] = "GET /bulk.bin HTTP/1.0\r\n\r\n";

size_t fetch_through_glue() {
  return kernelroad::run_released([] {
    GlueConnection c(server->ctx, connect_loopback(server->port, false, false), false);
    if (c.handshake() != 1 || !c.write_all(kRequest)) return uint64_t(0);
    uint64_t total = 0;
    static char buffer[16384];
    int n;
    while ((n = c.read_some(buffer, sizeof buffer)) > 0) total += static_cast<uint64_t>(n);
    return total;
  });
}

size_t fetch_plain() {
  int fd = connect_loopback(server->port, false, false);
  SSL* s = SSL_new(server->ctx);
  SSL_set_fd(s, fd);
  size_t total = 0;
  if (SSL_connect(s) == 1 && SSL_write(s, kRequest, sizeof kRequest - 1) > 0) {
    static char buffer[16384];
    int n;
    while ((n = SSL_read(s, buffer, sizeof buffer)) > 0) total += static_cast<size_t>(n);
  }
  SSL_free(s);
  close(fd);
  return total;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double thread_cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs a fetch; adds its wall and thread CPU seconds; false when short.
bool timed_fetch(size_t (*fetch)(), double* wall, double* cpu) {
  auto start = Clock::now();
  double cpu_start = thread_cpu_seconds();
  size_t got = fetch();
  *cpu += thread_cpu_seconds() - cpu_start;
  *wall += seconds_since(start);
  return got >= server->file_bytes;
}

void BulkFetch(benchmark::State& state) {
  if (server == nullptr || server->port == 0) {
    state.SkipWithError("no s_server");
    return;
  }
  static int round = 0;
  double glue_s = 0, plain_s = 0, glue_cpu = 0, plain_cpu = 0, bytes = 0;
  for (auto _ : state) {
    bool glue_first = round++ % 2 == 0;
    bool ok = true;
    for (int k = 0; k < 2; k++)
      ok &= (k == 0) == glue_first ? timed_fetch(fetch_through_glue, &glue_s, &glue_cpu)
                                   : timed_fetch(fetch_plain, &plain_s, &plain_cpu);
    if (!ok) {
      state.SkipWithError("short fetch");
      return;
    }
    bytes += static_cast<double>(server->file_bytes);
  }
  state.counters["glue_MBps"] = bytes / glue_s / 1e6;
  state.counters["plain_MBps"] = bytes / plain_s / 1e6;
  state.counters["ratio"] = plain_s / glue_s;
  state.counters["glue_cpu_ms"] = glue_cpu * 1e3;
  state.counters["plain_cpu_ms"] = plain_cpu * 1e3;
  state.counters["cpu_ratio"] = plain_cpu / glue_cpu;
}

void Handshakes(benchmark::State& state) {
  if (server == nullptr || server->port == 0) {
    state.SkipWithError("no s_server");
    return;
  }
  const long seconds = env_number("ZYL_TLS_BENCH_SECONDS", 3);
  double glue_rate = 0, s_time_rate = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto end = start + std::chrono::seconds(seconds);
    long done = static_cast<long>(kernelroad::run_released([end] {
      long n = 0;
      while (Clock::now() < end) {
        GlueConnection c(server->ctx, connect_loopback(server->port, false, false), false);
        if (c.handshake() != 1) return uint64_t(0);
        SSL_set_shutdown(c.ssl(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        n++;
      }
      return static_cast<uint64_t>(n);
    }));
    if (done == 0) {
      state.SkipWithError("glue handshake failed");
      return;
    }
    glue_rate = static_cast<double>(done) / seconds_since(start);

    std::string out = server->keys.file("s_time.out");
    auto t0 = Clock::now();
    Peer s_time({"openssl", "s_time", "-connect", "127.0.0.1:" + std::to_string(server->port),
                 "-new", "-time", std::to_string(seconds), "-tls1_3", "-ciphersuites", kSuite},
                out, "", false);
    int status = s_time.wait_exit(std::chrono::seconds(seconds + 30));
    double wall = seconds_since(t0);
    std::string text = s_time.output();
    size_t at = text.find(" connections in ");
    size_t line = at == std::string::npos ? 0 : text.rfind('\n', at);
    if (status != 0 || at == std::string::npos) {
      state.SkipWithError("s_time failed");
      return;
    }
    long connections = std::atol(text.c_str() + (line == std::string::npos ? 0 : line + 1));
    s_time_rate = static_cast<double>(connections) / wall;
    unlink(out.c_str());
  }
  state.counters["glue_per_s"] = glue_rate;
  state.counters["s_time_per_s"] = s_time_rate;
  state.counters["ratio"] = glue_rate / s_time_rate;
}

BENCHMARK(BulkFetch)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Handshakes)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kernelroad::install({{kSocketIndex, kernelroad::Callback::SystemDescriptors}});
  server = new Server();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete server;
  return 0;
}
