// The image road in child processes of the real launcher: a cold build of
// the sample world saves an image, the image restores mapped and read and
// runs again, a session saves over the image it runs from, and every
// corruption made from a real saved image is refused with its message and
// status 255, never a signal; a child reads the heap from the page-file
// store a live parent session saved it into.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <span>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/fasl/bundle_writer.h"
#include "tools/fasl/fasl_writer.h"
#include "child_run.h"
#include "tools/world/sample_world.h"

extern "C" const uint8_t sw_install[], sw_install_end[], sc_install_unbound[], sc_install_unbound_end[];

namespace {

using child_run::bin;
using child_run::run_result;
using child_run::sh;
using child_run::slurp;

void spit(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

class ImageRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/image_road_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    image_ = dir_ + "/sample.hpi";
  }
  void TearDown() override { sh("rm -rf " + dir_); }

  void write_world(int64_t conses, int64_t flags = 0, const std::string& prefix = "") {
    sample_world::options o;
    o.conses = conses;
    o.flags = flags;
    o.image = image_;
    o.prefix = prefix;
    ASSERT_TRUE(sample_world::write_bundle(dir_, o));
  }
  std::string lisp() const { return "cd " + dir_ + " && " + bin() + "/lisp"; }
  run_result build(const std::string& extra = "") {
    return sh(lisp() + " -! -build -B " + dir_ + "/files.bu " + extra);
  }
  run_result restore(const std::string& how, const std::string& file, const std::string& env = "") {
    return sh("cd " + dir_ + " && " + env + " " + bin() + "/lisp -! " + how + " " + file);
  }
  // A cold build of a bundle whose sys/startup.fasl is fasl.
  run_result build_startup(const std::vector<uint8_t>& fasl) {
    EXPECT_TRUE(faslw::write_file(dir_ + "/files.bu", faslw::write_bundle({{"sys/startup.fasl", 1, 0, fasl}})));
    return build();
  }
  static std::string sum_line(int64_t n) {
    return "; list of " + std::to_string(n) + " conses, sum " + std::to_string(n * (n - 1) / 2) + "\n";
  }

  std::string dir_, image_;
};

// Long enough for several scavenges of the default new space; in the
// stress tree, where every allocation slow path collects and verifies the
// heap, a shorter list collects as often.
#ifdef ZYL_STRESS
constexpr int64_t kConses = 30000;
#else
constexpr int64_t kConses = 200000;
#endif

TEST_F(ImageRoad, ColdBuildSavesAndTheImageRunsMappedAndRead) {
  write_world(kConses);
  run_result b = build();
  EXPECT_EQ(b.status, 40) << b.output;
  EXPECT_NE(b.output.find("; fasl from bundle: sys/startup.fasl\n"), std::string::npos) << b.output;
  EXPECT_NE(b.output.find(sum_line(kConses)), std::string::npos) << b.output;
  EXPECT_NE(b.output.find("; dumplisp returned 0\n"), std::string::npos) << b.output;
  struct stat st;
  ASSERT_EQ(stat(image_.c_str(), &st), 0);
  // No temporary file is left beside the image.
  EXPECT_EQ(sh("ls " + dir_).output, "files.bu\nsample.hpi\n");

  for (const char* how : {"-I", "-Im"}) {
    run_result r = restore(how, "sample.hpi");
    EXPECT_EQ(r.status, 41) << how << r.output;
    EXPECT_NE(r.output.find(std::string(how[2] == 'm' ? "Reading " : "Mapping ") + "sample.hpi"),
              std::string::npos) << r.output;
    EXPECT_NE(r.output.find(sum_line(kConses)), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("; consed " + std::to_string(kConses) + " more\n"), std::string::npos)
        << r.output;
  }
}

// The cold build and the image session each run one global collection;
// with -fg p (kept in the image) the phase lines appear in order, and the
// kept list reads the same after each.
TEST_F(ImageRoad, TheSessionsGlobalCollectionsPrintTheirPhasesInOrder) {
  write_world(kConses);
  run_result b = build("-fg p");
  ASSERT_EQ(b.status, 40) << b.output;
  run_result r = restore("-I", "sample.hpi");
  EXPECT_EQ(r.status, 41) << r.output;
  std::vector<const char*> phases{"globalgc(", "Mark Pass...", "mark took", "Weak-vector Pass...",
                                  "Estimated recovery = ", "New rootset...", "Building new pagemap...",
                                  "Merging empty oldspaces..."};
  std::string sum = sum_line(kConses);
  for (const std::string* out : {&b.output, &r.output}) {
    std::vector<const char*> lines = phases;
    if (out == &r.output) lines.insert(lines.begin(), sum.c_str());
    lines.push_back(sum.c_str());
    size_t at = 0;
    for (const char* line : lines) {
      size_t k = out->find(line, at);
      ASSERT_NE(k, std::string::npos) << "\"" << line << "\" in:\n" << *out;
      at = k + 1;
    }
  }
}

// The debug variables: a heap forced away from its saved range is moved and
// runs (mapped and read); a zylmalloc heap cannot move; a forced map
// failure writes the memory map.
TEST_F(ImageRoad, DebugVariables) {
  write_world(kConses);
  ASSERT_EQ(build().status, 40);
  struct {
    const char* env;
    const char* how;
    int status;
    std::vector<std::string> said;
  } cases[] = {
      {"ZYLHEAPRELOCDEBUG=1 ZYL_STARTUP_DEBUG=1", "-I", 41,
       {"lisp heap being relocated by ", sum_line(kConses), "; consed " + std::to_string(kConses) + " more\n"}},
      {"ZYLHEAPRELOCDEBUG=1 ZYL_STARTUP_DEBUG=1", "-Im", 41,
       {"lisp heap being relocated by ", sum_line(kConses)}},
      {"ZYLHEAPRELOCDEBUG=1", "-I", 41, {sum_line(kConses)}},
      // Its small used part still fits below the held chunks; the rest of its
      // reservation does not.
      {"ZYLMALLOCHEAPRELOCDEBUG=1", "-I", 255,
       {"Can't reserve the rest of the zylmalloc space.\n", "Could not restore the image file:"}},
      {"ZYLFORCEMAPFAILURE=1", "-I", 255,
       {"Can't reserve the rest of the zylmalloc space.\n", "Could not restore the image file:"}},
  };
  for (const auto& c : cases) {
    run_result r = restore(c.how, "sample.hpi", c.env);
    EXPECT_EQ(r.status, c.status) << c.env << " " << c.how << "\n" << r.output;
    for (const std::string& text : c.said)
      EXPECT_NE(r.output.find(text), std::string::npos) << c.env << "\n" << r.output;
  }
}

// A host holding the saved heap range and the range above it: the heap is
// placed elsewhere below the zylmalloc heap, moved, and runs.
TEST_F(ImageRoad, AHostHoldingTheSavedRangeAndTheOneAbove) {
  write_world(kConses);
  ASSERT_EQ(build().status, 40);
  std::vector<uint8_t> bytes = slurp(image_);
  uint64_t start, desired;
  std::memcpy(&start, &bytes[32], 8);
  std::memcpy(&desired, &bytes[32 + 24], 8);
  char words[64];
  std::snprintf(words, sizeof words, "%llx %llx", static_cast<unsigned long long>(start),
                static_cast<unsigned long long>(2 * (desired - start) + 0x10000));
  for (const char* how : {"-I", "-Im"}) {
    run_result r = sh("cd " + dir_ + " && ZYL_STARTUP_DEBUG=1 " + bin() + "/range_holding_host " + words +
                      " -! " + how + " sample.hpi");
    EXPECT_EQ(r.status, 41) << how << r.output;
    EXPECT_NE(r.output.find("lisp heap being relocated by "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(sum_line(kConses)), std::string::npos) << r.output;
  }
}

TEST_F(ImageRoad, AMappedSessionSavesOverItsOwnImage) {
  write_world(kConses, 1);
  ASSERT_EQ(build().status, 40);
  // The second round runs moved and saves the moved heap; the third
  // restores that image.
  for (const char* env : {"", "ZYLHEAPRELOCDEBUG=1", ""}) {
    run_result r = restore("-I", "sample.hpi", env);
    EXPECT_EQ(r.status, 41) << r.output;
    EXPECT_NE(r.output.find("; dumplisp returned 0\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(sum_line(kConses)), std::string::npos) << r.output;
  }
}

// The image's splash bitmap and title are carried into the image a session
// saves, byte for byte, also when a splash text (+b) is painted instead.
TEST_F(ImageRoad, TheSplashBlocksAreCarriedIntoTheNextSave) {
  write_world(kConses, 1);
  ASSERT_EQ(build().status, 40);
  std::vector<uint8_t> bitmap(40 + 16 + 8, 0);
  const uint32_t header[] = {40, 2, 2, 0x00080001, 0, 0, 0, 0, 4, 0};
  std::memcpy(bitmap.data(), header, sizeof header);
  for (size_t i = 40; i < bitmap.size(); ++i) bitmap[i] = uint8_t(i * 7);
  const std::string title = "Sample splash";  // stored without a NUL
  auto splash_of = [](const std::vector<uint8_t>& f, uint64_t at_field, uint64_t size_field) {
    uint64_t at = 0;
    uint32_t size = 0;
    std::memcpy(&at, f.data() + at_field, 8);
    std::memcpy(&size, f.data() + size_field, 4);
    return at + size <= f.size() ? std::vector<uint8_t>(f.begin() + long(at), f.begin() + long(at + size))
                                 : std::vector<uint8_t>{};
  };
  const std::vector<uint8_t> built = slurp(image_);
  for (const char* options : {"", "+b 'Starting up'"}) {
    std::vector<uint8_t> image = built;
    uint64_t bitmap_at = image.size(), title_at = image.size() + bitmap.size();
    image.insert(image.end(), bitmap.begin(), bitmap.end());
    image.insert(image.end(), title.begin(), title.end());
    uint32_t bitmap_size = uint32_t(bitmap.size()), title_size = uint32_t(title.size());
    std::memcpy(image.data() + 136, &bitmap_at, 8);
    std::memcpy(image.data() + 144, &title_at, 8);
    std::memcpy(image.data() + 152, &bitmap_size, 4);
    std::memcpy(image.data() + 156, &title_size, 4);
    spit(image_, image);
    run_result r = sh(lisp() + " " + options + " -! -I sample.hpi");
    ASSERT_EQ(r.status, 41) << options << r.output;
    ASSERT_NE(r.output.find("; dumplisp returned 0\n"), std::string::npos) << r.output;
    std::vector<uint8_t> saved = slurp(image_);
    EXPECT_EQ(splash_of(saved, 136, 152), bitmap) << options;
    std::vector<uint8_t> t = splash_of(saved, 144, 156);
    EXPECT_EQ(std::string(t.begin(), t.end()), title) << options;
  }
}

TEST_F(ImageRoad, AFailedOrKilledSaveLeavesThePreviousImage) {
  write_world(kConses);
  ASSERT_EQ(build().status, 40);
  std::vector<uint8_t> good = slurp(image_);
  // A write failing at the file-size limit: the save reports 4, the build
  // ends with status 1 and its new file is removed.
  run_result limited = sh("cd " + dir_ + " && trap '' XFSZ && ulimit -f 300 && " + bin() +
                          "/lisp -! -build -B " + dir_ + "/files.bu");
  EXPECT_EQ(limited.status, 1) << limited.output;
  EXPECT_NE(limited.output.find("; dumplisp returned 4\n"), std::string::npos) << limited.output;
  EXPECT_EQ(sh("ls " + dir_).output, "files.bu\nsample.hpi\n");
  // Killed at spread points of the build and save: the image is the
  // previous one or a whole new one, and it restores.
  for (const char* delay : {"0.02", "0.1", "0.2", "0.4"}) {
    sh("cd " + dir_ + " && (" + bin() + "/lisp -! -build -B " + dir_ + "/files.bu >/dev/null & p=$!; sleep " +
       delay + "; kill -9 $p; wait $p)");
    run_result r = restore("-I", "sample.hpi");
    EXPECT_EQ(r.status, 41) << delay << r.output;
    sh("rm -f " + dir_ + "/sample.hpi.saving-*");
  }
}

// SIGKILL while a 200 MB image is being written (its new file seen at
// spread sizes): the target is untouched and the previous image restores.
#ifndef ZYL_STRESS
TEST_F(ImageRoad, AKillDuringALargeSaveLeavesThePreviousImage) {
  write_world(kConses);
  ASSERT_EQ(build().status, 40);
  std::vector<uint8_t> good = slurp(image_);
  constexpr int64_t kBig = 12500000;  // 16 bytes each: 200 MB of conses
  write_world(kBig);
  for (off_t at : {off_t(1), off_t(70) << 20, off_t(140) << 20}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(127);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      std::string lisp = bin() + "/lisp", bundle = dir_ + "/files.bu";
      execl(lisp.c_str(), lisp.c_str(), "-!", "-build", "-B", bundle.c_str(), "-hlisp_size", "2g", "-n", "64m",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // Watch the new file grow; kill once it holds `at` bytes.
    bool killed_while_saving = false;
    for (int status = 0; !killed_while_saving;) {
      if (waitpid(pid, &status, WNOHANG) == pid) break;
      std::string saving;
      if (DIR* d = opendir(dir_.c_str())) {
        while (dirent* e = readdir(d))
          if (std::strncmp(e->d_name, "sample.hpi.saving-", 18) == 0) saving = e->d_name;
        closedir(d);
      }
      if (!saving.empty()) {
        struct stat st {};
        if (stat((dir_ + "/" + saving).c_str(), &st) == 0 && st.st_size >= at) {
          kill(pid, SIGKILL);
          killed_while_saving = true;
        }
      }
      if (!killed_while_saving) usleep(1000);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(killed_while_saving) << "the save ended before its file held " << at << " bytes";
    EXPECT_EQ(slurp(image_), good) << "killed at " << at;
    run_result r = restore("-I", "sample.hpi");
    EXPECT_EQ(r.status, 41) << at << r.output;
    EXPECT_NE(r.output.find(sum_line(kConses)), std::string::npos) << r.output;
    sh("rm -f " + dir_ + "/sample.hpi.saving-*");
  }
}
#endif

// A save through a prefix file named by a Lisp string: the prefix is
// copied in front of the header and the image restores mapped and read; a
// prefix whose digit disagrees with its length, or one that is missing,
// gives 10 and leaves the previous image.
TEST_F(ImageRoad, ASaveThroughAPrefixFileNamedByAString) {
  std::string prefix = dir_ + "/prefix-\xc3\xa9.bin";  // a non-ASCII name reaches open intact
  write_world(kConses, 8, prefix);
  std::vector<uint8_t> two(2 * 8192, 'x');
  two[0] = '2';
  spit(prefix, two);
  run_result b = build();
  EXPECT_EQ(b.status, 40) << b.output;
  std::vector<uint8_t> image = slurp(image_);
  ASSERT_GT(image.size(), two.size());
  EXPECT_TRUE(std::equal(two.begin(), two.end(), image.begin()));
  EXPECT_EQ(image[two.size()], 0x84);
  for (const char* how : {"-I", "-Im"}) {
    run_result r = restore(how, "sample.hpi");
    EXPECT_EQ(r.status, 41) << how << r.output;
    EXPECT_NE(r.output.find(sum_line(kConses)), std::string::npos) << r.output;
  }

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;  // empty: no prefix file at all
  };
  std::vector<uint8_t> disagrees = two;
  disagrees[0] = '1';
  for (const Case& c : {Case{"digit disagrees with length", disagrees}, Case{"missing", {}}}) {
    SCOPED_TRACE(c.what);
    sh("rm -f '" + prefix + "'");
    if (!c.bytes.empty()) spit(prefix, c.bytes);
    run_result r = build();
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("; dumplisp returned 10\n"), std::string::npos) << r.output;
    EXPECT_EQ(slurp(image_), image);
  }
}

// Prefixes of every length the format allows, 1 to 9 units of 8 KB: each
// save copies its prefix in front of the header, keeps every area's file
// position chunk-aligned, and the image restores mapped and read.
TEST_F(ImageRoad, ASaveThroughEveryPrefixLengthRestores) {
  constexpr int64_t kFew = 3000;
  std::string prefix = dir_ + "/prefix.bin";
  write_world(kFew, 8, prefix);
  for (int n = 1; n <= 9; ++n) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> bytes(size_t(n) * 8192, uint8_t('a' + n));
    bytes[0] = uint8_t('0' + n);
    spit(prefix, bytes);
    run_result b = build();
    ASSERT_EQ(b.status, 40) << b.output;
    std::vector<uint8_t> image = slurp(image_);
    ASSERT_GT(image.size(), bytes.size() + 98488);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), image.begin()));
    EXPECT_EQ(image[bytes.size()], 0x84);
    uint64_t first_area = 0;
    std::memcpy(&first_area, &image[bytes.size() + 168], 8);
    EXPECT_EQ((bytes.size() + first_area) % 0x10000, 0u) << first_area;
    for (const char* how : {"-I", "-Im"}) {
      run_result r = restore(how, "sample.hpi");
      EXPECT_EQ(r.status, 41) << how << r.output;
      EXPECT_NE(r.output.find(sum_line(kFew)), std::string::npos) << how << r.output;
    }
  }
}

// The page-file store: a cold build saves its heap into a named store and
// stays alive (until its standard input ends) while a child of the
// launcher restores from it; once the parent is gone the store is too, and
// the image is refused.
TEST_F(ImageRoad, AChildRestoresFromThePageFileStoreItsParentSaved) {
  write_world(kConses, 4);
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  std::string out = dir_ + "/parent.out";
  std::string command = lisp() + " -! -build -B " + dir_ + "/files.bu >" + out + " 2>&1";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addclose(&actions, in[0]);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t parent = 0;
  ASSERT_EQ(posix_spawn(&parent, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // Watchdog on the parent's save, by count of polls, not by timing.
  std::string said;
  for (int i = 0; i < 3000 && said.find("; dumplisp returned") == std::string::npos; ++i) {
    usleep(10000);
    std::vector<uint8_t> b = slurp(out);
    said.assign(b.begin(), b.end());
  }
  EXPECT_NE(said.find("; dumplisp returned 0\n"), std::string::npos) << said;

  // The image file holds the name, not the heap: far smaller than the heap.
  struct stat st;
  ASSERT_EQ(stat(image_.c_str(), &st), 0);
  EXPECT_LT(st.st_size, 1 << 20);
  for (const char* how : {"-I", "-Im"}) {
    run_result r = restore(how, "sample.hpi", "ZYL_STARTUP_DEBUG=1");
    EXPECT_EQ(r.status, 41) << how << r.output;
    EXPECT_NE(r.output.find(sum_line(kConses)), std::string::npos) << r.output;
  }

  // A name block out of bounds, or an area past the store's end, is
  // refused before anything is placed.
  struct Case {
    size_t at;
    uint64_t value;
    const char* message;
  };
  std::vector<uint8_t> good = slurp(image_);
  for (const Case& c : {Case{160, 2000, "The image file's header is corrupted\n"},
                        Case{184, uint64_t{1} << 40, "image file has been truncated\n"}}) {
    std::vector<uint8_t> bad = good;
    std::memcpy(bad.data() + c.at, &c.value, c.at == 160 ? 4 : 8);
    spit(dir_ + "/bad.hpi", bad);
    run_result r = restore("-I", "bad.hpi");
    EXPECT_EQ(r.status, 255) << c.message << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }

  close(in[1]);
  int status = 0;
  ASSERT_EQ(waitpid(parent, &status, 0), parent);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 40) << status;
  run_result gone = restore("-I", "sample.hpi");
  EXPECT_EQ(gone.status, 255) << gone.output;
  EXPECT_NE(gone.output.find("Could not open mapping\n"), std::string::npos) << gone.output;
  // A session that ends without closing its store leaves only the name
  // behind, never the heap's bytes (they went with the session): remove it.
  uint32_t length = 0;
  uint64_t at = 0;
  std::memcpy(&length, good.data() + 160, 4);
  std::memcpy(&at, good.data() + 168, 8);
  ASSERT_LE(at + length, good.size());
  std::string shm = "/dev/shm/zyl-map-";
  for (uint64_t i = at; i < at + length; ++i)
    shm += good[i] == '.' ? std::string("_2e") : std::string(1, char(good[i]));
  struct stat left {};
  ASSERT_EQ(stat(shm.c_str(), &left), 0) << shm;
  EXPECT_LT(left.st_size, 4096) << "the store's bytes outlived its session";
  EXPECT_EQ(unlink(shm.c_str()), 0) << shm;
}

// Corruptions of a real saved image: each is refused with its message and
// status 255 ("Could not restore the image file:"), never a signal.
TEST_F(ImageRoad, CorruptImagesAreRefusedWithTheirMessages) {
  write_world(20000);
  ASSERT_EQ(build().status, 40);
  const std::vector<uint8_t> good = slurp(image_);
  ASSERT_GT(good.size(), 200000u);
  auto put64 = [](std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); };
  auto get64 = [](const std::vector<uint8_t>& b, size_t at) {
    uint64_t v;
    std::memcpy(&v, &b[at], 8);
    return v;
  };
  constexpr size_t kTable = 160, kEntry0 = 168, kKernelData = 98488;
  // The file position of a saved address: in an area, or in the zylmalloc
  // data (0 when neither holds it).
  auto saved_at = [&](const std::vector<uint8_t>& b, uint64_t address) -> uint64_t {
    uint32_t n;
    std::memcpy(&n, &b[kTable], 4);
    for (uint32_t i = 0; i < n; ++i) {
      uint64_t offset = get64(b, kEntry0 + 24 * i), start = get64(b, kEntry0 + 24 * i + 8),
               size = get64(b, kEntry0 + 24 * i + 16);
      if (size != 0 && address >= start && address < start + size) return offset + (address - start);
    }
    uint64_t zm = get64(b, 80);
    if (address >= zm && address < get64(b, 80 + 8)) return get64(b, 128) + (address - zm);
    return 0;
  };
  struct corruption {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
    const char* message;
  } table[] = {
      {"magic", [](auto& b) { b[0] = 'Z'; }, "The image file's header is corrupted\n"},
      {"prefix digit without header", [](auto& b) { b[0] = '3'; }, "The image file's header is corrupted\n"},
      {"version", [](auto& b) { b[1] = '*'; }, "has version 42, we only accept versions 41 and 40\n"},
      {"character set flag", [](auto& b) { b[2] &= ~1; }, "as to the use of the international character set"},
      {"smp flag", [](auto& b) { b[2] &= ~0x10; }, "you cannot mix SMP and non-SMP images"},
      {"area count", [&](auto& b) { b[kTable] = 0xff; b[kTable + 1] = 0xff; }, "The image file's header is corrupted\n"},
      {"unaligned area", [&](auto& b) { put64(b, kEntry0 + 8, get64(b, kEntry0 + 8) + 8); },
       "The image file's header is corrupted\n"},
      {"unaligned file offset", [&](auto& b) { put64(b, kEntry0, get64(b, kEntry0) + 4096); },
       "The image file's header is corrupted\n"},
      {"area off the heap", [&](auto& b) { put64(b, kEntry0 + 8, 0x10000); },
       "The image file's header is corrupted\n"},
      {"area past the file", [&](auto& b) { put64(b, kEntry0 + 16, get64(b, kEntry0 + 16) + (1ull << 30)); },
       "The image file's header is corrupted\n"},
      {"overlapping areas", [&](auto& b) {
         uint32_t n;
         std::memcpy(&n, &b[kTable], 4);
         // A second entry that starts inside the first (or, with one area,
         // a first entry that starts below the heap).
         if (n >= 2) put64(b, kEntry0 + 24 + 8, get64(b, kEntry0 + 8));
         else put64(b, kEntry0 + 8, get64(b, 32) - 0x10000);
       },
       "The image file's header is corrupted\n"},
      {"disordered descriptor", [&](auto& b) { put64(b, 32 + 8, get64(b, 32) - 0x10000); },
       "The image file's header is corrupted\n"},
      {"checksum", [&](auto& b) { put64(b, 24, 12345); }, "Image checksum failed.\n"},
      // The kernel data's anchors: nil, the thread list, new space, the old
      // areas' chain (its first link, and its end).
      {"static functions: a shorter saved vector", [&](auto& b) {
         uint64_t at = saved_at(b, get64(b, kKernelData + 2162) - 0x811);
         uint64_t vector = get64(b, at);
         uint64_t length_at = saved_at(b, vector - 0x12 + 8);
         put64(b, length_at, get64(b, length_at) - 8);
       },
       "The image's static runtime functions do not match this kernel's\n"},
      {"kernel data: nil", [&](auto& b) { put64(b, kKernelData + 2162, get64(b, kKernelData + 2162) + (1ull << 40)); },
       "Error restoring C data\n"},
      {"kernel data: active threads", [&](auto& b) { put64(b, kKernelData + 8, 0x1000); }, "Error restoring C data\n"},
      {"kernel data: new space", [&](auto& b) { put64(b, kKernelData + 2178 + 12 * 8, 0x1000); },
       "Error restoring C data\n"},
      {"kernel data: first old area", [&](auto& b) { put64(b, kKernelData + 2178 + 2 * 8, get64(b, 32) - 0x10000); },
       "Error restoring C data\n"},
      {"kernel data: last old area", [&](auto& b) { put64(b, kKernelData + 2178 + 3 * 8, get64(b, kKernelData + 2178 + 3 * 8) + 0x10000); },
       "Error restoring C data\n"},
      {"truncated in the table", [](auto& b) { b.resize(50000); }, "Truncated image file\n"},
      {"truncated in the heap", [](auto& b) { b.resize(b.size() - 70000); }, "image file has been truncated\n"},
      {"empty", [](auto& b) { b.clear(); }, "The image file's header is corrupted\n"},
  };
  // A right checksum is accepted: the sum of the words after the area table.
  {
    std::vector<uint8_t> bytes = good;
    uint64_t sum = 0;
    for (size_t at = 98472; at + 8 <= bytes.size(); at += 8) sum += get64(bytes, at);
    put64(bytes, 24, sum);
    spit(dir_ + "/summed.hpi", bytes);
    run_result r = restore("-I", "summed.hpi");
    EXPECT_EQ(r.status, 41) << r.output;
  }
  for (const auto& c : table) {
    std::vector<uint8_t> bytes = good;
    c.edit(bytes);
    spit(dir_ + "/bad.hpi", bytes);
    for (const char* how : {"-I", "-Im"}) {
      run_result r = restore(how, "bad.hpi");
      EXPECT_EQ(r.signal, 0) << c.name;
      EXPECT_EQ(r.status, 255) << c.name << " " << how << "\n" << r.output;
      EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << "\n" << r.output;
      EXPECT_NE(r.output.find("Could not restore the image file:\n    bad.hpi.\n"), std::string::npos)
          << c.name << "\n" << r.output;
    }
  }
}

TEST_F(ImageRoad, BuildOptionsAreCheckedBeforeAnyHeap) {
  write_world(10);
  struct {
    std::string words, message;
  } cases[] = {
      {"-n 1e6", "Illegal argument 1e6\n"},
      {"-n ''", "Illegal argument \n"},
      {"-n 99999999999999999999", "Illegal argument 99999999999999999999\n"},
      {"-n 0x7fffffffffffffffk", "Illegal argument 0x7fffffffffffffffk\n"},
      {"-n 8q", "illegal size multiplier q (not one of k, m, g)\n"},
      {"-hfoo 1m", "Illegal argument -hfoo\n"},
      {"-hfoo 1q", "illegal size multiplier q"},
      {"-n", "missing size after -n\n"},
      {"-B " + std::string(300, 'b'), "Illegal argument " + std::string(300, 'b') + "\n"},
      {"-c " + std::string(300, 'c'), "Illegal argument " + std::string(300, 'c') + "\n"},
      {"-s", "Illegal argument -s\n"},
      {"-lfoo", "Illegal argument -lfoo\n"},
      {"-cx", "Illegal argument -cx\n"},
  };
  for (const auto& c : cases) {
    run_result r = sh(lisp() + " -build " + c.words);
    EXPECT_EQ(r.status, 1) << c.words << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.words << "\n" << r.output;
  }
  // Sizes that are accepted: hexadecimal, multipliers, -- ends the options.
  run_result ok = build("-n 0x800000 -o 2m -- -n junk");
  EXPECT_EQ(ok.status, 40) << ok.output;
}

// A start function that returns on the cold road ends the session with
// status 0: here the installer's own code, which returns nil.
TEST_F(ImageRoad, AStartFunctionThatReturnsEndsTheColdBuildWithZero) {
  std::span<const uint8_t> install(sw_install, size_t(sw_install_end - sw_install));
  namespace op = faslw::op;
  std::vector<uint8_t> fasl = faslw::fasl_writer()
                                  .header(1)
                                  .this_machine()
                                  .fixnum(5)
                                  .function(op::new_wfunction, 1)
                                  .code_vector(install, 0)
                                  .opcode(op::setcode)
                                  .function(op::new_wfunction, 1)
                                  .code_vector(install, 0)
                                  .opcode(op::setcode)
                                  .opcode(op::funcallit)
                                  .done()
                                  .take();
  run_result r = build_startup(fasl);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("; fasl from bundle: sys/startup.fasl\n"), std::string::npos) << r.output;
}

TEST_F(ImageRoad, AWorldWithoutAStartFunctionIsReported) {
  // sys/startup.fasl loads but leaves the start cell empty: the cold build
  // stops at the start-up load, before the first thread calls anything.
  run_result r = build_startup(faslw::fasl_writer().header(1).this_machine().done().take());
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("Could not start lisp build!\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("The world has no start function"), std::string::npos) << r.output;

  // A start cell that holds a symbol without a function passes the load;
  // the first Lisp thread reports it and ends with 1, never calling it.
  std::span<const uint8_t> unbound(sc_install_unbound, size_t(sc_install_unbound_end - sc_install_unbound));
  namespace op = faslw::op;
  r = build_startup(faslw::fasl_writer()
                        .header(1)
                        .this_machine()
                        .fixnum(0)
                        .function(op::new_wfunction, 1)
                        .code_vector(unbound, 0)
                        .opcode(op::setcode)
                        .opcode(op::funcallit)
                        .done()
                        .take());
  EXPECT_EQ(r.signal, 0) << r.output;
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(r.output.find("Could not start lisp build!"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("The world has no start function (no symbol with a function in its start cell).\n"),
            std::string::npos)
      << r.output;
}

}  // namespace
