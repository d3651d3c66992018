// Console output end to end: a "Lisp" thread writes descriptor 1 through the
// kernel's file layer (cl_write, the launcher's redirection entry, the
// console pipe pair) in pieces of 64 B, 4 KB and 64 KB, while this thread
// drains it as the console's main loop does (into the edit control, then the
// terminal view onto standard output, here a pipe a third thread drains);
// the text is lines of 64 bytes. Beside it, the same pieces written with
// write(2) to the drained pipe.
// - BM_view_over_direct takes turns within each iteration (4 MB through the
//   view until all of it is written to the pipe, then 4 MB of write(2)s) and
//   reports view_over_direct, the view's rate over the direct rate (the
//   goal: at least 0.5 at 4 KB).
// - BM_console_view and BM_direct_write run each side alone (the Lisp
//   thread at most a megabyte ahead of the console).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <semaphore>
#include <thread>
#include <vector>

#include "kernel/os/file_layer.h"
#include "kernel/startup/kernel_entry.h"
#include "launcher/console_pipes.h"
#include "launcher/console_window.h"
#include "launcher/launcher_state.h"
#include "launcher/redirection.h"
#include "launcher/terminal_view.h"
#include "lisp_object.h"
#include "type_table.h"

namespace {

constexpr size_t kBurst = 1 << 20;  // bytes per iteration

// A pipe whose reading end a thread empties for as long as it lives.
struct drained_pipe {
  int fds[2] = {-1, -1};
  std::thread reader;
  drained_pipe() {
    if (pipe(fds) != 0) return;
    reader = std::thread([fd = fds[0]] {
      std::vector<char> sink(1 << 16);
      while (read(fd, sink.data(), sink.size()) > 0) {
      }
    });
  }
  ~drained_pipe() {
    close(fds[1]);
    reader.join();
    close(fds[0]);
  }
};

// The launcher's records in console form, a console window, and the kernel
// pointed at the launcher's redirection record.
void console_session() {
  static bool ready = [] {
    launcher_redir.read = redir_read;
    launcher_redir.write = redir_write;
    launcher_redir.close = redir_close;
    launcher_redir.no_hang = redir_no_hang;
    init_pseudofd_table(true);
    console_pipe_pairs[0].create(CreateMutexA(nullptr, FALSE, nullptr));
    create_console_window(nullptr, "bench", false, SW_SHOWNOACTIVATE, nullptr, console_frame_proc2, 0);
    redir = &launcher_redir;
    return true;
  }();
  (void)ready;
}

// Text as a listener prints it: lines of 63 characters and a line feed.
void fill_lines(char* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) bytes[i] = (i % 64 == 63) ? '\n' : char('a' + i % 26);
}

// A Lisp byte vector over static storage (the file layer reads its bytes).
lisp_obj byte_vector(std::vector<uint64_t>& words, size_t n) {
  words.assign(n / 8 + 4, 0);
  uintptr_t start = (reinterpret_cast<uintptr_t>(words.data()) + 15) & ~uintptr_t(15);
  *reinterpret_cast<uint64_t*>(start) = lisp::make_short_vector_header(lisp::TYPE_SHORT_UB8_VECTOR, n);
  lisp_obj v = lisp::tagged_reference(start, lisp::TAG_OTHER);
  char* data;
  uint64_t bytes;
  if (lisp_vector_bytes(v, &data, &bytes)) fill_lines(data, bytes);
  return v;
}

// Times show_until found nothing to show and waited for the Lisp.
int64_t waits_for_lisp = 0;

// Shows output until `target` bytes in all have been drained, as the main
// loop does: the terminal batch is flushed whenever it would sleep.
void show_until(uint64_t& shown, uint64_t target) {
  HANDLE output_event = console_pipe_pairs[0].output_event();
  while (shown < target) {
    int64_t n = drain_console_output();
    if (n > 0) {
      shown += uint64_t(n);
    } else if (WaitForSingleObject(output_event, 0) == WAIT_TIMEOUT) {
      terminal_view_flush();
      ++waits_for_lisp;
      WaitForSingleObject(output_event, INFINITE);
    }
  }
}

// A Lisp thread printing one burst per credit through the file layer.
struct lisp_printer {
  lisp_printer(size_t piece, size_t burst) : piece(piece), burst(burst) {
    buffer = byte_vector(words, piece);
    thread = std::thread([this] {
      for (;;) {
        credits.acquire();
        if (stop.load()) return;
        for (size_t done = 0; done < this->burst; done += this->piece)
          cl_write(1, buffer, 0, int64_t(this->piece));
        bursts.fetch_add(1);
      }
    });
  }
  ~lisp_printer() { finish(); }
  // Stops the thread: the bursts written in all.
  int64_t finish() {
    if (thread.joinable()) {
      stop.store(true);
      credits.release();
      thread.join();
    }
    return bursts.load();
  }
  size_t piece, burst;
  std::vector<uint64_t> words;
  lisp_obj buffer;
  std::counting_semaphore<> credits{0};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> bursts{0};
  std::thread thread;
};

// The calling thread's voluntary context switches so far: each is a sleep,
// which on an idle machine costs a wake-up from an idle processor.
int64_t sleeps() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

// Standard output onto a drained pipe for as long as it lives.
struct stdout_onto {
  explicit stdout_onto(int fd) : saved(dup(1)) { dup2(fd, 1); }
  ~stdout_onto() {
    terminal_view_finish();
    dup2(saved, 1);
    close(saved);
  }
  int saved;
};

void write_directly(int fd, const char* bytes, size_t piece, size_t total) {
  for (size_t done = 0; done < total; done += piece) {
    size_t at = 0;
    while (at < piece) {
      ssize_t n = write(fd, bytes + at, piece - at);
      if (n <= 0) break;
      at += size_t(n);
    }
  }
}

void BM_console_view(benchmark::State& state) {
  console_session();
  size_t piece = static_cast<size_t>(state.range(0));
  drained_pipe out;
  stdout_onto onto(out.fds[1]);
  // The Lisp prints for as long as the run lasts, one burst ahead of the
  // console at most: each burst the console has shown lets it write one more.
  uint64_t shown = 0, target = 0;
  lisp_printer lisp(piece, kBurst);
  lisp.credits.release(2);
  int64_t slept = sleeps(), waited = waits_for_lisp;
  for (auto _ : state) {
    show_until(shown, target += kBurst);
    terminal_view_finish();  // on the pipe, not only handed to the writer
    lisp.credits.release();
  }
  state.counters["sleeps_per_MB"] = double(sleeps() - slept) / double(state.iterations());
  state.counters["lisp_waits_per_MB"] = double(waits_for_lisp - waited) / double(state.iterations());
  // The bursts written ahead, shown outside the timing.
  show_until(shown, uint64_t(lisp.finish()) * kBurst);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBurst));
}
BENCHMARK(BM_console_view)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_direct_write(benchmark::State& state) {
  size_t piece = static_cast<size_t>(state.range(0));
  std::vector<char> bytes(piece);
  fill_lines(bytes.data(), piece);
  drained_pipe out;
  int64_t slept = sleeps();
  for (auto _ : state) write_directly(out.fds[1], bytes.data(), piece, kBurst);
  state.counters["sleeps_per_MB"] = double(sleeps() - slept) / double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBurst));
}
BENCHMARK(BM_direct_write)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr size_t kTurn = 4 * kBurst;  // bytes per side per iteration

void BM_view_over_direct(benchmark::State& state) {
  console_session();
  size_t piece = static_cast<size_t>(state.range(0));
  std::vector<char> bytes(piece);
  fill_lines(bytes.data(), piece);
  drained_pipe out;
  stdout_onto onto(out.fds[1]);
  using clock = std::chrono::steady_clock;
  clock::duration view{}, direct{};
  uint64_t shown = 0;
  {
    lisp_printer lisp(piece, kTurn);
    for (auto _ : state) {
      auto t0 = clock::now();
      lisp.credits.release();
      show_until(shown, shown + kTurn);
      terminal_view_finish();
      auto t1 = clock::now();
      write_directly(out.fds[1], bytes.data(), piece, kTurn);
      auto t2 = clock::now();
      view += t1 - t0;
      direct += t2 - t1;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * kTurn));
  double turned = double(state.iterations()) * double(kTurn);
  state.counters["view_GBps"] = turned / std::chrono::duration<double>(view).count() / 1e9;
  state.counters["direct_GBps"] = turned / std::chrono::duration<double>(direct).count() / 1e9;
  state.counters["view_over_direct"] =
      std::chrono::duration<double>(direct) / std::chrono::duration<double>(view);
}
BENCHMARK(BM_view_over_direct)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
