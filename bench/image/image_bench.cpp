// Image start and save on a large world (1 GB by default), in child
// processes of the real launcher, beside SBCL starting a core of the same
// size whose toplevel exits.
//
//   ImageStart/mapped, ImageStart/read: spawn of `lisp -I` / `-Im` to the
//     start function's first instructions (which read the TSC and print
//     it); counters: to_exit_ms, maxrss_MB.
//   SbclCoreStart: spawn to exit of `sbcl --core` (skipped without sbcl).
//   ImageSave/nursery, ImageSave/tenured: a session of a second image of
//     the same size after its first instructions: dumplisp of the whole
//     image over itself (the collection it asks for, then the new file
//     written, synced and renamed), timed from the first instruction to the
//     rename, which an inotify watch on the folder sees; then exit. In the
//     nursery world the list is still in new space, so the save's
//     collection copies all of it; the tenured world was built with -fg a
//     (generation stamps advance), so the list sits in old space. Counters:
//     collection_ms (first instruction to the new file's creation),
//     writing_ms (creation to rename), exit_ms (rename to the end).
//   WriteFsync: write() and fsync() of as many bytes as the image.
// ZYL_IMAGE_BENCH_CONSES sets the world's list length (64M conses = 1 GB).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <x86intrin.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/median_reporter.h"
#include "tools/world/sample_world.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

struct world {
  std::string dir, image, saving_image, tenured_image, sbcl_core;
  uint64_t image_bytes = 0;
  double tsc_per_ns = 0;
  bool ok = false;
};

std::string bin() {
  const char* b = std::getenv("ZYL_TEST_BIN");
  if (b) return b;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = 0;
  std::string s = self;
  return s.substr(0, s.rfind('/'));
}

double calibrate_tsc() {
  auto t0 = clock_type::now();
  uint64_t c0 = __rdtsc();
  while (clock_type::now() - t0 < std::chrono::milliseconds(200)) {
  }
  uint64_t c1 = __rdtsc();
  double ns = std::chrono::duration<double, std::nano>(clock_type::now() - t0).count();
  return double(c1 - c0) / ns;
}

struct child_run {
  int status = -1;
  double seconds = 0;
  uint64_t spawned_tsc = 0;
  uint64_t lisp_tsc = 0;
  long maxrss_kb = 0;
};

// Spawns argv in dir with output to a file; waits; reads "; tsc N".
child_run spawn(const std::vector<std::string>& args, const std::string& dir) {
  child_run r;
  std::string out = dir + "/bench.out";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::string here = std::string(get_current_dir_name());
  if (chdir(dir.c_str()) != 0) return r;
  pid_t pid;
  r.spawned_tsc = __rdtsc();
  auto t0 = clock_type::now();
  int e = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  if (chdir(here.c_str()) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  if (e != 0) return r;
  int w = 0;
  struct rusage ru {};
  wait4(pid, &w, 0, &ru);
  r.seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  r.maxrss_kb = ru.ru_maxrss;
  FILE* f = fopen(out.c_str(), "r");
  char line[256];
  while (f && fgets(line, sizeof line, f))
    if (std::strncmp(line, "; tsc ", 6) == 0) r.lisp_tsc = std::strtoull(line + 6, nullptr, 10);
  if (f) fclose(f);
  return r;
}

world& the_world() {
  static world w;
  static bool made = false;
  if (made) return w;
  made = true;
  w.tsc_per_ns = calibrate_tsc();
  char tmpl[] = "/tmp/image_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return w;
  w.dir = tmpl;
  const char* n = std::getenv("ZYL_IMAGE_BENCH_CONSES");
  sample_world::options o;
  o.conses = n ? std::strtoll(n, nullptr, 0) : 64 * 1000 * 1000;
  // Worlds of the same size: one whose image sessions print their first
  // TSC and end, two whose sessions then save the image over itself (the
  // second with its list tenured).
  struct build {
    int64_t flags;
    const char* image;
    bool tenured;
  };
  child_run b;
  for (const build& k : {build{3, "/saving.hpi", false}, build{3, "/tenured.hpi", true}, build{2, "/big.hpi", false}}) {
    o.flags = k.flags;
    o.image = w.dir + k.image;
    if (!sample_world::write_bundle(w.dir, o)) return w;
    std::vector<std::string> args{bin() + "/lisp", "-build", "-B", w.dir + "/files.bu", "-hlisp_size", "6g", "-n", "64m"};
    if (k.tenured) args.insert(args.end(), {"-fg", "a"});
    b = spawn(args, w.dir);
    if (b.status != 40) {
      std::fprintf(stderr, "image_bench: the cold build failed (status %d)\n", b.status);
      return w;
    }
  }
  w.image = w.dir + "/big.hpi";
  w.saving_image = w.dir + "/saving.hpi";
  w.tenured_image = w.dir + "/tenured.hpi";
  struct stat st;
  if (stat(w.image.c_str(), &st) != 0) return w;
  w.image_bytes = uint64_t(st.st_size);
  std::fprintf(stderr, "image_bench: %.0f MB image, cold build %.1f s\n", double(w.image_bytes) / 1e6,
               b.seconds);
  // SBCL: a core of the same size whose toplevel exits.
  if (std::system("command -v sbcl >/dev/null 2>&1") == 0) {
    w.sbcl_core = w.dir + "/big.core";
    std::string cmd = "cd " + w.dir +
                      " && sbcl --dynamic-space-size 8GB --non-interactive --no-userinit --eval "
                      "'(progn (defvar *big* (make-list " +
                      std::to_string(o.conses) +
                      ")) (sb-ext:save-lisp-and-die \"big.core\" :toplevel (lambda () "
                      "(sb-ext:exit))))' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) w.sbcl_core.clear();
  }
  w.ok = true;
  return w;
}

void ImageStart(benchmark::State& state, const char* how) {
  world& w = the_world();
  if (!w.ok) {
    state.SkipWithError("no world");
    return;
  }
  double first = 0, rss = 0, whole = 0;
  for (auto _ : state) {
    child_run r = spawn({bin() + "/lisp", how, w.image}, w.dir);
    if (r.status != 41 || r.lisp_tsc == 0) {
      state.SkipWithError("the image session failed");
      return;
    }
    double to_first = double(r.lisp_tsc - r.spawned_tsc) / w.tsc_per_ns / 1e9;
    state.SetIterationTime(to_first);
    first += to_first;
    whole += r.seconds;
    rss += double(r.maxrss_kb) / 1024;
  }
  double n = double(state.iterations());
  state.counters["to_first_lisp_ms"] = first / n * 1e3;
  state.counters["to_exit_ms"] = whole / n * 1e3;
  state.counters["maxrss_MB"] = rss / n;
}

// Watches a folder for the creation of a save's new file and for its rename
// over the image, noting the TSC of each.
class save_watch {
 public:
  explicit save_watch(const std::string& dir, const std::string& image_name) : name_(image_name) {
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ >= 0 && inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) thread_ = std::thread([this] { watch(); });
  }
  ~save_watch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  // Both seen (call after the session ended).
  bool seen() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return created_ != 0 && renamed_ != 0;
  }
  uint64_t created() const { return created_; }
  uint64_t renamed() const { return renamed_; }

 private:
  void watch() {
    alignas(inotify_event) char buffer[4096];
    while (!stop_ && renamed_ == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = read(fd_, buffer, sizeof buffer);
      uint64_t now = __rdtsc();
      for (ssize_t at = 0; at < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buffer + at);
        std::string file = e->len ? e->name : "";
        if ((e->mask & IN_CREATE) && file.rfind(name_ + ".saving-", 0) == 0 && created_ == 0) created_ = now;
        if ((e->mask & IN_MOVED_TO) && file == name_) renamed_ = now;
        at += ssize_t(sizeof(inotify_event) + e->len);
      }
    }
  }
  std::string name_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  uint64_t created_ = 0, renamed_ = 0;
};

// Mean seconds of the last ImageSave runs, by world, for the ratios.
struct save_split {
  double total = 0, writing = 0;
};
save_split nursery_split, tenured_split;

// A mapped session that saves the whole image over itself after its first
// instruction: from that instruction to the rename, as bytes per second.
void ImageSave(benchmark::State& state, bool tenured) {
  world& w = the_world();
  if (!w.ok) {
    state.SkipWithError("no world");
    return;
  }
  const std::string& image = tenured ? w.tenured_image : w.saving_image;
  std::string name = image.substr(image.rfind('/') + 1);
  double collection = 0, writing = 0, exiting = 0, total = 0;
  for (auto _ : state) {
    save_watch watch(w.dir, name);
    child_run r = spawn({bin() + "/lisp", "-I", image}, w.dir);
    if (r.status != 41 || r.lisp_tsc == 0 || !watch.seen()) {
      state.SkipWithError("the saving session failed");
      return;
    }
    auto seconds = [&](uint64_t from, uint64_t to) { return double(to - from) / w.tsc_per_ns / 1e9; };
    double saved = seconds(r.lisp_tsc, watch.renamed());
    state.SetIterationTime(saved);
    total += saved;
    collection += seconds(r.lisp_tsc, watch.created());
    writing += seconds(watch.created(), watch.renamed());
    exiting += r.seconds - seconds(r.spawned_tsc, watch.renamed());
  }
  double n = double(state.iterations());
  state.counters["collection_ms"] = collection / n * 1e3;
  state.counters["writing_ms"] = writing / n * 1e3;
  state.counters["exit_ms"] = exiting / n * 1e3;
  state.counters["MB_per_s"] =
      benchmark::Counter(double(w.image_bytes) / 1e6 * n, benchmark::Counter::kIsRate);
  (tenured ? tenured_split : nursery_split) = {total / n, writing / n};
}

void SbclCoreStart(benchmark::State& state) {
  world& w = the_world();
  if (w.sbcl_core.empty()) {
    state.SkipWithError("no sbcl");
    return;
  }
  double rss = 0;
  for (auto _ : state) {
    child_run r = spawn({"/usr/bin/sbcl", "--core", w.sbcl_core}, w.dir);
    state.SetIterationTime(r.seconds);
    rss += double(r.maxrss_kb) / 1024;
  }
  state.counters["maxrss_MB"] = rss / double(state.iterations());
}

void WriteFsync(benchmark::State& state) {
  world& w = the_world();
  if (!w.ok) {
    state.SkipWithError("no world");
    return;
  }
  std::vector<uint8_t> block(1 << 20, 0x5a);
  std::string path = w.dir + "/plain.bin";
  for (auto _ : state) {
    auto t0 = clock_type::now();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (uint64_t done = 0; done < w.image_bytes; done += block.size())
      if (write(fd, block.data(), block.size()) < 0) break;
    fsync(fd);
    close(fd);
    state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - t0).count());
  }
  state.counters["MB_per_s"] =
      benchmark::Counter(double(w.image_bytes) / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
  unlink(path.c_str());
}

BENCHMARK_CAPTURE(ImageStart, mapped, "-I")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ImageStart, read, "-Im")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ImageSave, nursery, false)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ImageSave, tenured, true)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(SbclCoreStart)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteFsync)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  MedianReporter reporter;
  reporter.run(argc, argv);
  double mapped = reporter.time("ImageStart/mapped/iterations:3/manual_time");
  double sbcl = reporter.time("SbclCoreStart/iterations:3/manual_time");
  // Seconds (the runs report milliseconds).
  double plain = reporter.time("WriteFsync/iterations:2/manual_time") / 1e3;
  if (mapped > 0 && sbcl > 0)
    std::printf("spawn to first Lisp instruction, mapped / SBCL core start to exit: %.2f\n", mapped / sbcl);
  for (const auto& [what, split] : {std::pair{"nursery", nursery_split}, std::pair{"tenured", tenured_split}}) {
    if (split.total <= 0 || plain <= 0) continue;
    std::printf("image save time (%s world) / write and fsync of as many bytes: %.2f\n", what,
                split.total / plain);
    std::printf("  its file written, synced and renamed / write and fsync: %.2f\n", split.writing / plain);
  }
  world& w = the_world();
  if (!w.dir.empty()) std::system(("rm -rf " + w.dir).c_str());
  return 0;
}
