// Descriptor costs beside the bare system calls: a 1-byte round trip to cat
// through the pipe threads (win_write/win_read) and through bare
// write/read; a 64 KB stream; cl_read of a file beside read; starting and
// waiting for /bin/true through run_child beside posix_spawn + waitpid.
// Compare BM_X with BM_X_bare for the ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../descriptor_session.h"
#include "kernel/os/child_processes.h"
#include "kernel/os/descriptor_io.h"
#include "kernel/os/file_layer.h"
#include "kernel/startup/kernel_entry.h"
#include "launcher_contract.h"
#include "lisp_object.h"
#include "platform/win32_sync.h"
#include "platform/win32_threads.h"
#include "type_table.h"

extern char** environ;

namespace {


void BM_round_trip_cat(benchmark::State& state) {
  the_session();
  run_child_result r;
  run_child("cat", 3, false, kSpecPipe, kSpecPipe, kSpecNone, nullptr, 0, nullptr, &r);
  char byte = 'x';
  int error = 0;
  for (auto _ : state) {
    while (win_write(r.pipes[0], &byte, 1, &error) != 1) win_no_hang(~r.pipes[0], &error, 1);
    benchmark::DoNotOptimize(win_read(r.pipes[1], &byte, 1, &error));
  }
  win_close(r.pipes[0], &error);
  while (win_read(r.pipes[1], &byte, 1, &error) > 0) {
  }
  win_close(r.pipes[1], &error);
  int64_t code, pid;
  child_wait(r.pid_or_code, false, &code, &pid);
}
BENCHMARK(BM_round_trip_cat);

struct bare_cat {
  bare_cat() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) abort();
    posix_spawn_file_actions_t a;
    posix_spawn_file_actions_init(&a);
    posix_spawn_file_actions_adddup2(&a, in[0], 0);
    posix_spawn_file_actions_adddup2(&a, out[1], 1);
    char* argv[] = {const_cast<char*>("cat"), nullptr};
    posix_spawnp(&pid, "cat", &a, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&a);
    close(in[0]);
    close(out[1]);
    to = in[1];
    from = out[0];
  }
  ~bare_cat() {
    close(to);
    close(from);
    waitpid(pid, nullptr, 0);
  }
  pid_t pid;
  int to, from;
};

void BM_round_trip_cat_bare(benchmark::State& state) {
  bare_cat c;
  char byte = 'x';
  for (auto _ : state) {
    benchmark::DoNotOptimize(write(c.to, &byte, 1));
    benchmark::DoNotOptimize(read(c.from, &byte, 1));
  }
}
BENCHMARK(BM_round_trip_cat_bare);

constexpr int kStream = 64 * 1024;

void BM_stream_64k(benchmark::State& state) {
  the_session();
  std::vector<char> data(kStream, 'a'), back(kStream);
  for (auto _ : state) {
    run_child_result r;
    run_child("cat", 3, false, kSpecPipe, kSpecPipe, kSpecNone, nullptr, 0, nullptr, &r);
    int error = 0;
    size_t sent = 0, got = 0;
    while (got < data.size()) {
      if (sent < data.size()) {
        int64_t n = win_write(r.pipes[0], data.data() + sent, int64_t(data.size() - sent), &error);
        if (n > 0) sent += size_t(n);
        if (sent == data.size()) win_close(r.pipes[0], &error);
      }
      if (win_no_hang(r.pipes[1], &error, sent < data.size() ? 0 : 1) == 1) {
        int64_t n = win_read(r.pipes[1], back.data() + got, int64_t(back.size() - got), &error);
        if (n <= 0) break;
        got += size_t(n);
      }
    }
    win_close(r.pipes[1], &error);
    int64_t code, pid;
    child_wait(r.pid_or_code, false, &code, &pid);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kStream);
}
BENCHMARK(BM_stream_64k);

void BM_stream_64k_bare(benchmark::State& state) {
  std::vector<char> data(kStream, 'a'), back(kStream);
  for (auto _ : state) {
    bare_cat c;
    size_t sent = 0, got = 0;
    fcntl(c.to, F_SETFL, O_NONBLOCK);
    while (got < data.size()) {
      if (sent < data.size()) {
        ssize_t n = write(c.to, data.data() + sent, data.size() - sent);
        if (n > 0) sent += size_t(n);
      }
      ssize_t n = read(c.from, back.data() + got, back.size() - got);
      if (n <= 0) break;
      got += size_t(n);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kStream);
}
BENCHMARK(BM_stream_64k_bare);

std::string bench_file() {
  static std::string path = [] {
    std::string p = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/zyl-descriptors-bench-" +
                    std::to_string(getpid());
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> mb(1 << 20, 'z');
    (void)!write(fd, mb.data(), mb.size());
    close(fd);
    return p;
  }();
  return path;
}

void BM_file_read(benchmark::State& state) {
  the_session();
  std::vector<uint64_t> words(4096 / 8 + 4);
  uintptr_t start = (reinterpret_cast<uintptr_t>(words.data()) + 15) & ~uintptr_t(15);
  *reinterpret_cast<uint64_t*>(start) = lisp::make_short_vector_header(lisp::TYPE_SHORT_UB8_VECTOR, 4096);
  lisp_obj buffer = lisp::tagged_reference(start, lisp::TAG_OTHER);
  std::string path = bench_file();
  int64_t p = lisp::fixnum_value(lisp_obj(cl_open(path.c_str(), 0x1b, 0x9, 0)));
  for (auto _ : state) {
    cl_seek(int(p), 0, 0);
    while (cl_read(int(p), buffer, 0, 4096) > 0) {
    }
  }
  cl_close(int(p));
  state.SetBytesProcessed(int64_t(state.iterations()) << 20);
}
BENCHMARK(BM_file_read);

void BM_file_read_bare(benchmark::State& state) {
  std::vector<char> buffer(4096);
  int fd = open(bench_file().c_str(), O_RDONLY);
  for (auto _ : state) {
    lseek(fd, 0, SEEK_SET);
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
  }
  close(fd);
  state.SetBytesProcessed(int64_t(state.iterations()) << 20);
}
BENCHMARK(BM_file_read_bare);

void BM_run_true(benchmark::State& state) {
  the_session();
  for (auto _ : state) {
    run_child_result r;
    run_child("/bin/true", 9, true, kSpecNone, kSpecNone, kSpecNone, nullptr, 0, nullptr, &r);
  }
}
BENCHMARK(BM_run_true)->Unit(benchmark::kMicrosecond);

void BM_run_true_bare(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : state) {
    pid_t pid;
    posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ);
    waitpid(pid, nullptr, 0);
  }
}
BENCHMARK(BM_run_true_bare)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
