// Socket and alarm costs beside their bare peers: a 1-byte TCP round trip
// through win_write/win_read with their waits (an echo thread doing the
// same) beside blocking send/recv, a 64 KB stream, connect-accept-close;
// SBCL's sb-bsd-sockets round trip when SBCL is installed; the alarm's
// lateness beside a timerfd of the same delay, and the CPU an armed, idle
// alarm costs. The ratios are printed after the runs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../descriptor_session.h"
#include "../median_reporter.h"
#include "../sbcl_peer.h"
#include "kernel/os/clocks.h"
#include "kernel/os/descriptor_io.h"
#include "kernel/os/lisp_alarm.h"
#include "kernel/os/sockets.h"
#include "kernel/startup/kernel_entry.h"
#include "kernel/threads/gates.h"
#include "launcher_contract.h"
#include "platform/win32_messages.h"
#include "platform/win32_sockets.h"
#include "platform/win32_sync.h"
#include "platform/win32_threads.h"

namespace {

// Times socket and alarm operations of the layer beside plain system calls doing the same work. A
// socket benchmark builds its loopback connection or listener first, times the loop over state,
// then closes what it opened; the round-trip and stream runs also have a second thread at the
// server end. On the layer's side a call that cannot proceed is followed by win_no_hang and
// retried, while the bare side mostly blocks in the kernel. Times reach RatioReporter under the
// registered names, and Finalize looks up the same strings to print ratios.
constexpr uint32_t kLoopback4 = 0x7f000001;


// Returns once all n bytes are taken. A negative result leaves data and n untouched, so the same
// bytes are offered again after the wait, which gets ~p here where the reader passes p.
void zyl_write_all(int p, const char* data, size_t n) {
  int error = 0;
  while (n > 0) {
    int64_t w = win_write(p, data, int64_t(n), &error);
    if (w < 0) {
      win_no_hang(~p, &error, 1);
      continue;
    }
    // A partial write moves both: if 40000 of 65536 bytes are taken, the next call offers 25536
    // from data + 40000.
    data += w, n -= size_t(w);
  }
}
// Reads up to n bytes, waiting for the first; 0 at end of stream.
int64_t zyl_read_some(int p, char* data, size_t n) {
  int error = 0;
  for (;;) {
    int64_t r = win_read(p, data, int64_t(n), &error);
    // Zero must leave the loop too: it is the end of stream that stops the echo and sink threads.
    if (r >= 0) return r;
    win_no_hang(p, &error, 1);
  }
}

struct zyl_pair {
  int listener, client, server;
};
zyl_pair zyl_connect() {
  the_session();
  zylsockaddr local{};
  local.family = 1;
  // Copied in host byte order, without the htonl the bare peer applies to the same constant.
  uint32_t a = kLoopback4;
  std::memcpy(local.address, &a, 4);
  int l = ipc_inet_socket_passive2(&local, 5, 0, 0);
  int port = ipc_get_socket_port2(l, 0);
  // The low 16 bits are kept as the descriptor: a result of 0x10007 would give 7.
  int c = ipc_inet_socket_connect4(0, nullptr, 0, kLoopback4, nullptr, port, 0, 0, 0, nullptr) & 0xffff;
  int error = 0, s;
  while ((s = ipc_accept_connection(l, nullptr)) < 0) win_no_hang(l, &error, 1);
  // Waits on the client's write side, so the pair is handed out ready for its first byte.
  win_no_hang(~c, &error, 1);
  return {l, c, s};
}

struct bare_pair {
  int listener, client, server;
};
// One thread can connect before it accepts because the kernel completes the handshake into the
// listen backlog. Port 0 lets the kernel choose a port, and getsockname writes it into a, which
// connect then uses.
bare_pair bare_connect() {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(kLoopback4);
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(l, 5);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int s = accept(l, nullptr, nullptr);
  // Without TCP_NODELAY on both ends, Nagle's algorithm could hold back a small send until earlier
  // data is acknowledged.
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {l, c, s};
}

void BM_round_trip(benchmark::State& state) {
  zyl_pair p = zyl_connect();
  std::thread echo([&] {
    char b;
    while (zyl_read_some(p.server, &b, 1) == 1) zyl_write_all(p.server, &b, 1);
  });
  char b = 'x';
  for (auto _ : state) {
    zyl_write_all(p.client, &b, 1);
    benchmark::DoNotOptimize(zyl_read_some(p.client, &b, 1));
  }
  // The half-close must precede the join: it makes the echo thread's read return 0 and its loop
  // end. Descriptors are closed after the join, when that thread no longer uses them.
  ipc_sockshutdown(p.client, SHUT_WR);
  echo.join();
  for (int d : {p.client, p.server, p.listener}) ipc_closesocket(d);
}
// Wall time counts the waits and the echo thread's share, which this thread's CPU time would miss.
// It also adds "/real_time" to the name that Finalize looks up.
BENCHMARK(BM_round_trip)->Name("round_trip/zyl")->UseRealTime();

void BM_round_trip_bare(benchmark::State& state) {
  bare_pair p = bare_connect();
  std::thread echo([&] {
    char b;
    while (recv(p.server, &b, 1, 0) == 1) send(p.server, &b, 1, MSG_NOSIGNAL);
  });
  char b = 'x';
  for (auto _ : state) {
    // MSG_NOSIGNAL turns a send to a closed connection into an error return instead of a SIGPIPE
    // that would end the process.
    send(p.client, &b, 1, MSG_NOSIGNAL);
    benchmark::DoNotOptimize(recv(p.client, &b, 1, 0));
  }
  shutdown(p.client, SHUT_WR);
  echo.join();
  for (int d : {p.client, p.server, p.listener}) close(d);
}
BENCHMARK(BM_round_trip_bare)->Name("round_trip/bare")->UseRealTime();

constexpr size_t kChunk = 65536;

// An iteration ends when the socket has taken the chunk, not when the sink has read it; once the
// buffers fill, the reader sets the pace.
void BM_stream(benchmark::State& state) {
  zyl_pair p = zyl_connect();
  std::atomic<bool> done{false};
  std::thread sink([&] {
    std::vector<char> buf(kChunk);
    while (zyl_read_some(p.server, buf.data(), buf.size()) > 0) {
    }
    done = true;
  });
  std::vector<char> out(kChunk, 'y');
  for (auto _ : state) zyl_write_all(p.client, out.data(), out.size());
  state.SetBytesProcessed(int64_t(state.iterations() * kChunk));
  ipc_sockshutdown(p.client, SHUT_WR);
  sink.join();
  for (int d : {p.client, p.server, p.listener}) ipc_closesocket(d);
}
BENCHMARK(BM_stream)->Name("stream_64k/zyl")->UseRealTime();

void BM_stream_bare(benchmark::State& state) {
  bare_pair p = bare_connect();
  std::thread sink([&] {
    std::vector<char> buf(kChunk);
    while (recv(p.server, buf.data(), buf.size(), 0) > 0) {
    }
  });
  std::vector<char> out(kChunk, 'y');
  for (auto _ : state) {
    size_t off = 0;
    while (off < out.size()) off += size_t(send(p.client, out.data() + off, out.size() - off, MSG_NOSIGNAL));
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kChunk));
  shutdown(p.client, SHUT_WR);
  sink.join();
  for (int d : {p.client, p.server, p.listener}) close(d);
}
BENCHMARK(BM_stream_bare)->Name("stream_64k/bare")->UseRealTime();

void BM_connect_accept_close(benchmark::State& state) {
  the_session();
  zylsockaddr local{};
  local.family = 1;
  uint32_t a = kLoopback4;
  std::memcpy(local.address, &a, 4);
  int l = ipc_inet_socket_passive2(&local, 128, 0, 0);
  int port = ipc_get_socket_port2(l, 0);
  int error = 0;
  for (auto _ : state) {
    // No wait on the client follows, unlike in zyl_connect, since no data is sent and the accept
    // completes the round.
    int c = ipc_inet_socket_connect4(0, nullptr, 0, kLoopback4, nullptr, port, 0, 0, 0, nullptr) & 0xffff;
    int s;
    while ((s = ipc_accept_connection(l, nullptr)) < 0) win_no_hang(l, &error, 1);
    ipc_closesocket(s);
    ipc_closesocket(c);
  }
  ipc_closesocket(l);
}
BENCHMARK(BM_connect_accept_close)->Name("connect_accept_close/zyl")->UseRealTime();

void BM_connect_accept_close_bare(benchmark::State& state) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(kLoopback4);
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(l, 128);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  for (auto _ : state) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    // Closing the accepted end first makes it the active closer, so TIME_WAIT stays on the server
    // side and not with the client's ephemeral port.
    close(s);
    close(c);
  }
  close(l);
}
BENCHMARK(BM_connect_accept_close_bare)->Name("connect_accept_close/bare")->UseRealTime();

// The alarm's lateness: from the arming plus its delay to the Lisp thread's
// WM_USER, beside a timerfd of the same delay read by a blocked thread.
constexpr int kDelayUs = 2000;
void BM_alarm_lateness(benchmark::State& state) {
  the_session();
  MSG m;
  // Peeking makes the thread's message queue exist before the alarm can post to it.
  PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
  // Must be set before arming, as it names this thread as the receiver of WM_USER; it is cleared
  // after the loop.
  redir->lisp_thread_id = GetCurrentThreadId();
  c_mpsetupalarm();
  for (auto _ : state) {
    auto armed = std::chrono::steady_clock::now();
    c_mpalarmon(0, kDelayUs);
    while (GetMessageA(&m, nullptr, 0, 0) > 0 && m.message != WM_USER) {
    }
    // If the message arrives 2.06 ms after arming, 2.00 ms of delay is subtracted and 60 us is
    // recorded. A negative difference is recorded as 0.
    double late = std::chrono::duration<double>(std::chrono::steady_clock::now() - armed).count() - kDelayUs * 1e-6;
    state.SetIterationTime(late > 0 ? late : 0);
    c_mpalarmoff();
  }
  redir->lisp_thread_id = 0;
}
// The count is fixed because the library would otherwise size the run by the small lateness, not
// by the 2 ms waited per round. It also puts "iterations:200" in the name.
BENCHMARK(BM_alarm_lateness)->Name("alarm_lateness/zyl")->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_alarm_lateness_bare(benchmark::State& state) {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  for (auto _ : state) {
    auto armed = std::chrono::steady_clock::now();
    itimerspec spec{};
    // 2000 us becomes 2,000,000 ns; tv_nsec must stay below one second. The zero interval makes
    // the timer fire once per arming.
    spec.it_value.tv_nsec = kDelayUs * 1000;
    timerfd_settime(fd, 0, &spec, nullptr);
    uint64_t n;
    // Blocks until expiry and resets the expiration count, so the next round blocks again.
    benchmark::DoNotOptimize(read(fd, &n, sizeof n));
    double late = std::chrono::duration<double>(std::chrono::steady_clock::now() - armed).count() - kDelayUs * 1e-6;
    state.SetIterationTime(late > 0 ? late : 0);
  }
  close(fd);
}
BENCHMARK(BM_alarm_lateness_bare)->Name("alarm_lateness/timerfd")->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// CPU the process spends in a second while an alarm is set up and armed for
// 15 minutes and nothing else runs.
void BM_alarm_idle_cost(benchmark::State& state) {
  the_session();
  c_mpsetupalarm();
  c_mpalarmon(900, 0);
  for (auto _ : state) {
    rusage before, after;
    // RUSAGE_SELF sums all threads of the process, so work done off this sleeping thread is
    // counted as well.
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    getrusage(RUSAGE_SELF, &after);
    auto us = [](const rusage& r) {
      return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
    };
    // Assigned, not summed, which fits the single iteration: 12,000 us before and 12,150 after
    // gives 150.
    state.counters["cpu_us_per_s"] = us(after) - us(before);
  }
  c_mpalarmoff();
}
BENCHMARK(BM_alarm_idle_cost)->Name("alarm_idle_cost")->Iterations(1)->Unit(benchmark::kMillisecond);

double sbcl_round_trip_ns() {
  return sbcl_peer_ns(ZYL_SBCL_SOCKETS_SCRIPT);
}

class RatioReporter : public MedianReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const char* what, const std::string& ours, const std::string& peer) {
      // A benchmark left out by the filter yields -1, and its row is skipped. Times of 9000 and
      // 6000 print a ratio of 1.50.
      double a = time(ours), b = time(peer);
      if (a > 0 && b > 0) std::printf("%-22s zyl %10.0f ns  bare %10.0f ns  ratio %.2f\n", what, a, b, a / b);
    };
    // These keys must match the registered names with their suffixes; after a rename or a new
    // iteration count the lookup gives -1 and the row disappears.
    ratio("1-byte round trip", "round_trip/zyl/real_time", "round_trip/bare/real_time");
    ratio("64 KB stream", "stream_64k/zyl/real_time", "stream_64k/bare/real_time");
    ratio("connect-accept-close", "connect_accept_close/zyl/real_time", "connect_accept_close/bare/real_time");
    ratio("alarm lateness", "alarm_lateness/zyl/iterations:200/manual_time",
          "alarm_lateness/timerfd/iterations:200/manual_time");
    double ours = time("round_trip/zyl/real_time");
    if (ours > 0) {
      // The SBCL script runs after the benchmarks, and not at all if the round trip was filtered
      // out.
      double sbcl = sbcl_round_trip_ns();
      if (sbcl > 0) std::printf("1-byte round trip: zyl %.0f ns, SBCL sb-bsd-sockets %.0f ns, ratio %.2f\n", ours, sbcl, ours / sbcl);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return reporter.run(argc, argv);
}
