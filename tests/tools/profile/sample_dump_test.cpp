// The sample-file reader against files made here from random stacks: every
// sample's stack rebuilt exactly (deep stacks, samples that reuse the outer
// frames of the previous one, short stacks of kind 0xff, values split across
// blocks, threads whose blocks alternate), and corrupt files refused at the
// byte that shows the fault.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/kernel/diagnostics/sample_listing.h"

namespace {

// Encodes stacks byte by byte while building the text a listing of them should give, then compares
// the two. Bytes gather in one block per thread, and each flush appends a header and that block to
// a shared file, so blocks of different threads interleave while a thread's own samples stay in
// order. A thread's previous stack and whole_next flag carry over between samples, because a later
// sample may leave out outer frames. Both threads need a last flush before the file is read.
// Hand-written byte arrays then pin down record layouts, refusals and the command-line program.
struct frame {
  uint8_t flags;
  uint32_t code;
  uint64_t value;
};

std::string frame_text(const frame& f) {
  char b[64];
  bool code = f.flags & 2, tramp = (f.flags & 2) && (f.flags & 8);
  // The code is copied out of b because the value overwrites it next. The flags go to b + 32, so
  // value and flags are both intact when the result is joined; 32 bytes hold 16 hex digits and the
  // terminator.
  std::string c = code ? (std::snprintf(b, sizeof b, "%x", f.code), std::string(b)) : "-";
  std::snprintf(b, sizeof b, "%" PRIx64, tramp ? (f.value & 0xff) : f.value);
  return "  " + (std::snprintf(b + 32, 32, "%x", f.flags), std::string(b + 32)) + ":" + c + ":" + b + "\n";
}

// One thread's writer: its block buffer and its previous stack.
struct thread_writer {
  uint16_t id;
  std::vector<uint8_t> block;
  std::vector<frame> previous;
  // True when the next sample must write all its frames: at the start and after a sample of kind
  // 0xff.
  bool whole_next = true;
  std::vector<std::string> expected;
};

class file_writer {
 public:
  std::vector<uint8_t> file;
  int splits = 0;  // blocks flushed full

  // Flushes as soon as a block holds 4092 bytes, wherever in a record that falls. A 4-byte code
  // begun at 4090 leaves two bytes in this block and two in the next.
  void byte(thread_writer& t, uint8_t b) {
    t.block.push_back(b);
    if (t.block.size() == 4092) {
      flush(t);
      ++splits;
    }
  }
  // Low byte first: 0x11223344 with n = 4 goes out as 44 33 22 11.
  void bytes(thread_writer& t, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) byte(t, uint8_t(v >> (8 * i)));
  }
  void flush(thread_writer& t) {
    bytes_to_file(t.id, 2);
    bytes_to_file(t.block.size(), 2);
    file.insert(file.end(), t.block.begin(), t.block.end());
    t.block.clear();
  }
  // Writes the stack: its new innermost frames, then end, depth and kind.
  void sample(thread_writer& t, const std::vector<frame>& stack, size_t written, uint8_t kind) {
    for (size_t i = 0; i < written; ++i) {
      const frame& f = stack[i];
      byte(t, f.flags);
      if (f.flags & 2) bytes(t, f.code, 4);
      // With flags 0x02 and 0x08 both set, the value takes one byte, followed by a byte the
      // expected text leaves out: 7 bytes in all instead of 13.
      if ((f.flags & 2) && (f.flags & 8)) {
        byte(t, uint8_t(f.value));
        byte(t, 1);
      } else {
        bytes(t, f.value, 8);
      }
    }
    byte(t, 0x40);
    bytes(t, stack.size(), 2);
    byte(t, kind);
    std::string text = "thread " + std::to_string(t.id) + " kind " + std::to_string(kind) + " depth " +
                       std::to_string(stack.size()) + ":\n";
    for (const frame& f : stack) text += frame_text(f);
    t.expected.push_back(text);
    t.previous = stack;
  }

 private:
  void bytes_to_file(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) file.push_back(uint8_t(v >> (8 * i)));
  }
};

frame random_frame(std::mt19937_64& rng) {
  static constexpr uint8_t kFlags[] = {0x01, 0x82, 0x8a, 0x12, 0xa2, 0x86, 0x02};
  frame f{kFlags[rng() % 7], uint32_t(rng()), rng()};
  // The file keeps only the low byte of such a value, so the higher bits could not be rebuilt.
  if ((f.flags & 2) && (f.flags & 8)) f.value &= 0xff;
  return f;
}

TEST(SampleDump, RandomStacksAreRebuiltExactly) {
  // The constant seed repeats the same stacks on each run, which keeps the split count checked
  // below stable.
  std::mt19937_64 rng(20261217);
  file_writer w;
  thread_writer threads[2] = {{0, {}, {}, true, {}}, {7, {}, {}, true, {}}};
  for (int round = 0; round < 400; ++round) {
    thread_writer& t = threads[rng() % 2];
    std::vector<frame> stack;
    size_t written;
    int shape = int(rng() % 10);
    if (t.whole_next || shape == 0) {
      // A whole stack: short, ordinary or deeper than the writer's cache.
      size_t depth = shape == 1 ? 1 + rng() % 4 : shape == 2 ? 2049 + rng() % 1500 : 1 + rng() % 60;
      for (size_t i = 0; i < depth; ++i) stack.push_back(random_frame(rng));
      written = depth;
    } else {
      // New inner frames over the outer frames the previous stack kept.
      size_t keep = rng() % (t.previous.size() + 1);
      size_t fresh = shape == 3 ? 0 : rng() % 12;
      // Avoids a stack of depth 0; a sample with no new frames is still possible when some are
      // kept.
      if (keep + fresh == 0) fresh = 1;
      for (size_t i = 0; i < fresh; ++i) stack.push_back(random_frame(rng));
      stack.insert(stack.end(), t.previous.end() - int64_t(keep), t.previous.end());
      written = fresh;
    }
    uint8_t kind = stack.size() < 5 ? 0xff : uint8_t(rng() % 2 ? 0 : 3);
    w.sample(t, stack, written, kind);
    t.whole_next = kind == 0xff;
  }
  for (thread_writer& t : threads) w.flush(t);
  ASSERT_GT(w.splits, 10);  // values and samples crossed block boundaries

  sample_file::failure why;
  bool ok = false;
  auto got = diag_test::samples_by_thread(diag_test::sample_listing(w.file, &why, &ok));
  ASSERT_TRUE(ok) << why.byte << ": " << why.reason;
  // Compared per thread, as the order between threads depends on when their blocks fill.
  for (thread_writer& t : threads) {
    ASSERT_EQ(got[t.id].size(), t.expected.size());
    for (size_t i = 0; i < t.expected.size(); ++i) ASSERT_EQ(got[t.id][i], t.expected[i]) << "sample " << i;
  }
}

// One block of one thread with the given data bytes.
std::vector<uint8_t> block(uint16_t id, std::vector<uint8_t> data) {
  std::vector<uint8_t> b = {uint8_t(id), uint8_t(id >> 8), uint8_t(data.size()), uint8_t(data.size() >> 8)};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

TEST(SampleDump, FrameRecordsOfEachShape) {
  // Flags 0x82 (13 bytes), 0x8a (7 bytes), 0x01 (9 bytes); depth 3, kind 0xff.
  std::vector<uint8_t> data = {0x82, 0x44, 0x33, 0x22, 0x11, 0x10, 0, 0, 0, 0, 0, 0, 0,
                               0x8a, 1, 0, 0, 0, 0x05, 2,
                               0x01, 0xef, 0xbe, 0xad, 0xde, 0, 0, 0, 0,
                               0x40, 3, 0, 0xff};
  ASSERT_EQ(data.size(), 13u + 7u + 9u + 4u);
  auto file = block(3, data);
  auto empty = block(3, {});  // a stop with an empty buffer
  file.insert(file.end(), empty.begin(), empty.end());
  sample_file::failure why;
  bool ok = false;
  EXPECT_EQ(diag_test::sample_listing(file, &why, &ok),
            "thread 3 kind 255 depth 3:\n  82:11223344:10\n  8a:1:5\n  1:-:deadbeef\n");
  EXPECT_TRUE(ok);
}

TEST(SampleDump, CorruptFilesAreRefusedWhereTheyBreak) {
  std::vector<uint8_t> one_frame = {0x01, 1, 0, 0, 0, 0, 0, 0, 0};
  auto with = [](std::vector<uint8_t> a, std::vector<uint8_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct row {
    std::vector<uint8_t> file;
    uint64_t byte;
    const char* reason;
  };
  // For the depth rows, the frame fills offsets 4 to 12, the end mark is at 13 and the depth at 14
  // and 15, so the refusal comes at the kind byte, 16. Data that stops early is reported at the
  // file's end, such as 4 + 9 = 13.
  const row rows[] = {
      {{1, 0, 0}, 0, "block header cut short"},
      {{1, 0, 0xfd, 0x0f}, 2, "block length 4093 over 4092"},
      {{1, 0, 5, 0, 0x40}, 5, "block of 5 data bytes cut short"},
      {block(1, {0x00}), 4, "frame flags 0x0 name no kind of frame"},
      {block(1, {0x03}), 4, "frame flags 0x3 name no kind of frame"},
      {block(1, with(one_frame, {0x40, 0, 0, 0})), 16, "depth 0 below the 1 frames written"},
      {block(1, with(one_frame, {0x40, 3, 0, 0})), 16, "depth 3 needs 2 frames of a previous stack of 0"},
      {block(1, one_frame), 13, "thread 1 ends inside a sample"},
      {block(1, {0x82, 1, 2}), 7, "thread 1 ends inside a sample"},
  };
  for (const row& r : rows) {
    sample_file::failure why;
    EXPECT_FALSE(sample_file::dump(r.file, nullptr, &why));
    EXPECT_EQ(why.byte, r.byte) << r.reason;
    EXPECT_EQ(why.reason, r.reason);
  }
}

// The program itself: a listing with status 0, a corrupt file with its
// message and status 1.
TEST(SampleDump, ProgramStatusAndMessage) {
  const char* bin = std::getenv("ZYL_TEST_BIN");
  ASSERT_NE(bin, nullptr);
  std::string good = testing::TempDir() + "good.samples", bad = testing::TempDir() + "bad.samples";
  auto file = block(2, {0x01, 7, 0, 0, 0, 0, 0, 0, 0, 0x40, 1, 0, 0xff});
  // The temporary stream closes at the end of the statement, so the bytes are on file before the
  // program runs.
  std::ofstream(good, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), int64_t(file.size()));
  // The explicit length is needed because the data contains a zero byte.
  std::ofstream(bad, std::ios::binary).write("\x01\x00\xff\xff", 4);
  auto run = [&](const std::string& path, std::string* out) {
    // Standard error joins the pipe, so the corruption message is caught whichever stream it uses.
    std::string cmd = std::string(bin) + "/sample_dump " + path + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out->append(buffer, n);
    return WEXITSTATUS(pclose(p));
  };
  std::string out;
  EXPECT_EQ(run(good, &out), 0);
  EXPECT_EQ(out, "thread 2 kind 255 depth 1:\n  1:-:7\n");
  out.clear();
  EXPECT_EQ(run(bad, &out), 1);
  EXPECT_EQ(out, "sample file corrupt at byte 2: block length 65535 over 4092\n");
  std::remove(good.c_str());
  std::remove(bad.c_str());
}

}  // namespace
