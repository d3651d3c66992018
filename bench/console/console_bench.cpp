// Console output end to end: a "Lisp" thread writes descriptor 1 through the
// kernel's file layer (cl_write, the launcher's redirection entry, the
// console pipe pair) in pieces of 64 B, 4 KB and 64 KB, a megabyte at a time
// and at most one ahead, while this thread drains it as the console's main
// loop does (into the edit control, then
// the terminal view onto standard output, here a pipe a third thread
// drains); the text is lines of 64 bytes. Beside it, the same pieces written with write(2) to a drained
// pipe. Compare bytes_per_second of BM_console_view and BM_direct_write at
// the same piece size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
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

void BM_console_view(benchmark::State& state) {
  console_session();
  size_t piece = static_cast<size_t>(state.range(0));
  std::vector<uint64_t> words;
  lisp_obj buffer = byte_vector(words, piece);
  drained_pipe out;
  int saved = dup(1);
  dup2(out.fds[1], 1);
  HANDLE output_event = console_pipe_pairs[0].output_event();
  // The Lisp prints for as long as the run lasts, one burst ahead of the
  // console at most: each burst the console has shown lets it write one more.
  std::counting_semaphore<> credits(2);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> bursts{0};
  std::thread lisp([&] {
    for (;;) {
      credits.acquire();
      if (stop.load()) return;
      for (size_t done = 0; done < kBurst; done += piece) cl_write(1, buffer, 0, int64_t(piece));
      bursts.fetch_add(1);
    }
  });
  uint64_t shown = 0;
  auto show_until = [&](uint64_t target) {
    while (shown < target) {
      int64_t n = drain_console_output();
      if (n > 0) {
        shown += uint64_t(n);
      } else if (WaitForSingleObject(output_event, 0) == WAIT_TIMEOUT) {
        terminal_view_flush();  // as the main loop does before it sleeps
        WaitForSingleObject(output_event, INFINITE);
      }
    }
  };
  uint64_t target = 0;
  for (auto _ : state) {
    show_until(target += kBurst);
    terminal_view_flush();
    credits.release();
  }
  // The bursts written ahead, shown outside the timing.
  stop.store(true);
  credits.release();
  lisp.join();
  show_until(uint64_t(bursts.load()) * kBurst);
  terminal_view_flush();
  dup2(saved, 1);
  close(saved);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBurst));
}
BENCHMARK(BM_console_view)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_direct_write(benchmark::State& state) {
  size_t piece = static_cast<size_t>(state.range(0));
  std::vector<char> bytes(piece);
  fill_lines(bytes.data(), piece);
  drained_pipe out;
  for (auto _ : state) {
    for (size_t done = 0; done < kBurst; done += piece) {
      size_t at = 0;
      while (at < piece) {
        ssize_t n = write(out.fds[1], bytes.data() + at, piece - at);
        if (n <= 0) break;
        at += size_t(n);
      }
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBurst));
}
BENCHMARK(BM_direct_write)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
