// Descriptor costs beside the bare system calls: a 1-byte round trip to cat
// through the pipe threads (win_write/win_read) and through bare
// write/read; a 64 KB stream; a 1 MB file read 4 KB at a time by a loop of
// Lisp code through filesys (code 9, cl_read) and by cl_read called
// directly, beside read; starting and waiting for /bin/true through
// run_child beside posix_spawn + waitpid, and beside SBCL's run-program
// when SBCL is installed. Compare BM_X with BM_X_bare for the ratio;
// BM_Ratios measures the round trip, the file read and the child against
// their bare forms in alternating batches, so that the load of the moment
// falls on both alike, and prints the median ratio of the batches.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../descriptor_session.h"
#include "../sbcl_peer.h"
#include "kernel/os/child_processes.h"
#include "kernel/os/descriptor_io.h"
#include "kernel/os/file_layer.h"
#include "kernel/startup/kernel_entry.h"
#include "launcher_contract.h"
#include "lisp_object.h"
#include "platform/win32_sync.h"
#include "platform/win32_threads.h"
#include "tools/testworld/testworld.h"
#include "type_table.h"

// Handed to posix_spawn so that the bare children start with this process's environment.
extern char** environ;
extern "C" {
extern const uint8_t tw_read_to_end[], tw_read_to_end_end[];
}

namespace {


// One byte is in flight at a time: each iteration sends it and reads cat's echo before sending the
// next, so the time is a full round trip through both pipes.
void BM_round_trip_cat(benchmark::State& state) {
  the_session();
  run_child_result r;
  // The 3 is the length of "cat". With the flag false, run_child returns while cat is still
  // running, so the function ends with child_wait. pipes[0] feeds cat's input and pipes[1] carries
  // its output.
  run_child("cat", 3, false, kSpecPipe, kSpecPipe, kSpecNone, nullptr, 0, nullptr, &r);
  char byte = 'x';
  int error = 0;
  // A write may take nothing, so it repeats until it returns 1, with win_no_hang called on the
  // complemented descriptor between tries.
  for (auto _ : state) {
    while (win_write(r.pipes[0], &byte, 1, &error) != 1) win_no_hang(~r.pipes[0], &error, 1);
    benchmark::DoNotOptimize(win_read(r.pipes[1], &byte, 1, &error));
  }
  // The input must close first: cat exits only at end of file, and the draining loop below ends
  // only once cat's output has closed.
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
    // Close-on-exec keeps the parent's ends out of cat. If cat inherited in[1], it would hold its
    // own input open and never see end of file. The copies that dup2 makes on 0 and 1 lack the
    // flag and survive the exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) abort();
    posix_spawn_file_actions_t a;
    posix_spawn_file_actions_init(&a);
    posix_spawn_file_actions_adddup2(&a, in[0], 0);
    posix_spawn_file_actions_adddup2(&a, out[1], 1);
    char* argv[] = {const_cast<char*>("cat"), nullptr};
    posix_spawnp(&pid, "cat", &a, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&a);
    // The child's ends are of no use here, and an open out[1] would keep reads of out[0] from ever
    // reporting end of file.
    close(in[0]);
    close(out[1]);
    to = in[1];
    from = out[0];
  }
  ~bare_cat() {
    // Closing cat's input is what lets it exit, so this comes before waitpid, which would
    // otherwise block forever.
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

// Each iteration also starts cat and waits for its exit, as the bare form does, so the rate
// includes the cost of a child.
void BM_stream_64k(benchmark::State& state) {
  the_session();
  std::vector<char> data(kStream, 'a'), back(kStream);
  for (auto _ : state) {
    run_child_result r;
    run_child("cat", 3, false, kSpecPipe, kSpecPipe, kSpecNone, nullptr, 0, nullptr, &r);
    int error = 0;
    size_t sent = 0, got = 0;
    // Writing and reading take turns, because cat stops taking input once its output pipe is full
    // and nobody reads it.
    while (got < data.size()) {
      if (sent < data.size()) {
        int64_t n = win_write(r.pipes[0], data.data() + sent, int64_t(data.size() - sent), &error);
        if (n > 0) sent += size_t(n);
        // Reached once, since the enclosing test fails from then on: the input is closed exactly
        // when the last byte has been accepted.
        if (sent == data.size()) win_close(r.pipes[0], &error);
      }
      // The read is entered only when win_no_hang reports 1, so a wait for output does not hold up
      // bytes still to be sent.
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
    // A write to a full pipe now fails at once and leaves sent unchanged, and the loop goes on to
    // drain cat's output. The reading end stays blocking.
    fcntl(c.to, F_SETFL, O_NONBLOCK);
    while (got < data.size()) {
      if (sent < data.size()) {
        ssize_t n = write(c.to, data.data() + sent, data.size() - sent);
        if (n > 0) sent += size_t(n);
      }
      // Blocking here is harmless: either the write above moved bytes or the pipe was full, so cat
      // has something to echo. The loop ends by count, as cat's input stays open until c is
      // destroyed.
      ssize_t n = read(c.from, back.data() + got, back.size() - got);
      if (n <= 0) break;
      got += size_t(n);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kStream);
}
BENCHMARK(BM_stream_64k_bare);

std::string bench_file() {
  // The file is written on the first call only; the process id in the name keeps simultaneous runs
  // apart.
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

// Must equal the size bench_file writes, because both readers abort on any other total. At kChunk
// bytes a read, a pass is 256 full reads and one that finds the end.
constexpr int64_t kFileBytes = 1 << 20;
constexpr int kChunk = 4096;

// A short 8-bit Lisp vector of kChunk bytes outside the heap, as a Lisp
// stream's buffer is.
struct lisp_buffer {
  lisp_buffer() {
    // Rounds up to a 16-byte boundary, leaving the low four address bits free for the tag: an
    // address ending in 0x8 moves up to the next one ending in 0x0.
    uintptr_t start = (reinterpret_cast<uintptr_t>(words.data()) + 15) & ~uintptr_t(15);
    *reinterpret_cast<uint64_t*>(start) = lisp::make_short_vector_header(lisp::TYPE_SHORT_UB8_VECTOR, kChunk);
    ref = lisp::tagged_reference(start, lisp::TAG_OTHER);
  }
  // 512 words of data and 4 spare: the 32 spare bytes cover the 8-byte header and at most 15 bytes
  // lost to rounding. ref points into this storage, so it must not be resized, and a copy's ref
  // would still name the original's.
  std::vector<uint64_t> words = std::vector<uint64_t>(kChunk / 8 + 4);
  lisp_obj ref;
};

struct open_file {
  open_file() {
    // Sets redir before the file layer is first used.
    the_session();
    std::string path = bench_file();
    // cl_open's result is a tagged fixnum; p holds the plain number that cl_seek, cl_read and
    // cl_close take.
    p = int(lisp::fixnum_value(lisp_obj(cl_open(path.c_str(), 0x1b, 0x9, 0))));
  }
  ~open_file() { cl_close(p); }
  int p;
};

// The whole file through filesys from Lisp code: one call of the loop.
struct filesys_reader {
  filesys_reader() : loop(tw::World::get().function(TW_RANGE(tw_read_to_end))) {}
  void pass() {
    // Without the rewind a second pass would start at the end of the file, read nothing and abort
    // below.
    cl_seek(file.p, 0, 0);
    lisp_obj n = tw::call(loop, {lisp::make_fixnum(file.p), buffer.ref, lisp::make_fixnum(kChunk)}).values[0];
    // Compares tagged values directly, so the Lisp loop must return the byte total as a fixnum.
    if (n != lisp::make_fixnum(kFileBytes)) abort();
  }
  open_file file;
  lisp_buffer buffer;
  lisp_obj loop;
};

struct bare_reader {
  bare_reader() : fd(open(bench_file().c_str(), O_RDONLY)) {}
  ~bare_reader() { close(fd); }
  void pass() {
    lseek(fd, 0, SEEK_SET);
    int64_t total = 0;
    for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) total += n;
    if (total != kFileBytes) abort();
  }
  int fd;
  std::vector<char> buffer = std::vector<char>(kChunk);
};

void BM_file_read_filesys(benchmark::State& state) {
  filesys_reader r;
  for (auto _ : state) r.pass();
  state.SetBytesProcessed(int64_t(state.iterations()) * kFileBytes);
}
BENCHMARK(BM_file_read_filesys);

// Same cl_read work as the filesys row but called from C++, so the gap between the two is the cost
// of the Lisp loop and the filesys call.
void BM_file_read(benchmark::State& state) {
  open_file file;
  lisp_buffer buffer;
  for (auto _ : state) {
    cl_seek(file.p, 0, 0);
    // Every chunk lands at offset 0, overwriting the one before.
    while (cl_read(file.p, buffer.ref, 0, kChunk) > 0) {
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFileBytes);
}
BENCHMARK(BM_file_read);

void BM_file_read_bare(benchmark::State& state) {
  bare_reader r;
  for (auto _ : state) r.pass();
  state.SetBytesProcessed(int64_t(state.iterations()) * kFileBytes);
}
BENCHMARK(BM_file_read_bare);

void run_true() {
  run_child_result r;
  // The flag true makes run_child wait for the exit itself, hence no child_wait here; 9 is the
  // length of the path.
  if (run_child("/bin/true", 9, true, kSpecNone, kSpecNone, kSpecNone, nullptr, 0, nullptr, &r) != kRunStarted) abort();
}

void run_true_bare() {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) abort();
  // Puts the child's exit inside the measured time and leaves no zombie behind.
  waitpid(pid, nullptr, 0);
}

void BM_run_true(benchmark::State& state) {
  the_session();
  for (auto _ : state) run_true();
}
BENCHMARK(BM_run_true)->Unit(benchmark::kMicrosecond);

void BM_run_true_bare(benchmark::State& state) {
  for (auto _ : state) run_true_bare();
}
BENCHMARK(BM_run_true_bare)->Unit(benchmark::kMicrosecond);

// Seconds of one call of f.
template <class F>
double seconds(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Sorts its own copy, so the caller's batch order survives. v must not be empty; with an even
// count it gives the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Times of one form and its bare form in alternating batches (which goes
// first alternates too, so that neither always meets a fresh time slice).
struct side_by_side {
  // Parallel vectors: one index is one batch in all three.
  std::vector<double> ours, bare, ratios;
  template <class F, class G>
  void batch(int b, F&& our_form, G&& bare_form) {
    double o, x;
    if (b & 1) {
      x = seconds(bare_form);
      o = seconds(our_form);
    } else {
      o = seconds(our_form);
      x = seconds(bare_form);
    }
    // The ratio pairs two times taken back to back, so 2 means ours took twice as long in that
    // batch.
    ours.push_back(o), bare.push_back(x), ratios.push_back(o / x);
  }
  // Median times per operation (scaled) and the median ratio.
  void print(const char* what, const char* our_name, const char* bare_name, int per_batch, double scale,
             const char* unit, double aim) const {
    // Batch times are in seconds: 0.02 s for 2000 trips prints as 10000 ns. The ratio is the
    // median of the batch ratios, so it can differ from the quotient of the two printed times.
    std::printf("%s: %s %.0f %s, %s %.0f %s, median ratio %.3f (aim %.1f)\n", what, our_name,
                median(ours) / per_batch * scale, unit, bare_name, median(bare) / per_batch * scale, unit,
                median(ratios), aim);
  }
};

void BM_Ratios(benchmark::State& state) {
  // An odd batch count gives the median a true middle, index 10 of 21.
  constexpr int kBatches = 21, kTrips = 2000, kPasses = 8, kChildren = 20;
  side_by_side trip, file, child;
  for (auto _ : state) {
    the_session();
    run_child_result r;
    run_child("cat", 3, false, kSpecPipe, kSpecPipe, kSpecNone, nullptr, 0, nullptr, &r);
    bare_cat c;
    filesys_reader ours;
    bare_reader bare;
    char byte = 'x';
    int error = 0;
    auto our_trips = [&] {
      for (int i = 0; i < kTrips; ++i) {
        while (win_write(r.pipes[0], &byte, 1, &error) != 1) win_no_hang(~r.pipes[0], &error, 1);
        if (win_read(r.pipes[1], &byte, 1, &error) != 1) abort();
      }
    };
    auto bare_trips = [&] {
      for (int i = 0; i < kTrips; ++i) {
        if (write(c.to, &byte, 1) != 1 || read(c.from, &byte, 1) != 1) abort();
      }
    };
    auto our_passes = [&] {
      for (int i = 0; i < kPasses; ++i) ours.pass();
    };
    auto bare_passes = [&] {
      for (int i = 0; i < kPasses; ++i) bare.pass();
    };
    auto our_children = [] {
      for (int i = 0; i < kChildren; ++i) run_true();
    };
    auto bare_children = [] {
      for (int i = 0; i < kChildren; ++i) run_true_bare();
    };
    our_trips();  // warm
    our_passes();
    // All three pairs run within each batch, which spreads every comparison over the whole run.
    for (int b = 0; b < kBatches; ++b) {
      trip.batch(b, our_trips, bare_trips);
      file.batch(b, our_passes, bare_passes);
      child.batch(b, our_children, bare_children);
    }
    // Same order as in BM_round_trip_cat: close the input, drain, then wait.
    win_close(r.pipes[0], &error);
    while (win_read(r.pipes[1], &byte, 1, &error) > 0) {
    }
    win_close(r.pipes[1], &error);
    int64_t code, pid;
    child_wait(r.pid_or_code, false, &code, &pid);
  }
  state.counters["round_trip_ratio"] = median(trip.ratios);
  state.counters["file_read_ratio"] = median(file.ratios);
  state.counters["child_ratio"] = median(child.ratios);
  trip.print("1-byte round trip to cat", "win_write/win_read", "write/read", kTrips, 1e9, "ns", 2);
  file.print("1 MB file read in 4 KB", "filesys from Lisp", "read", kPasses, 1e6, "us", 1.1);
  child.print("/bin/true started and waited for", "run_child", "posix_spawn + waitpid", kChildren, 1e6, "us", 1.2);
  double sbcl = sbcl_peer_ns(ZYL_SBCL_RUN_PROGRAM_SCRIPT);
  if (sbcl > 0) std::printf("SBCL run-program of /bin/true: %.0f us\n", sbcl / 1000);
}
// One iteration already holds all 21 batches; further ones would append to the same vectors.
BENCHMARK(BM_Ratios)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
