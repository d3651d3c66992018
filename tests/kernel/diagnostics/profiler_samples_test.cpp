// The sample writer and the stack difference against the independent
// reader: random stacks of two threads (deeper than the cache, pushes that
// overflow and trim it, pops below what it still holds, short stacks of kind
// 0xff) are written to a real file and every sample is rebuilt exactly.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernel/diagnostics/profiler_samples.h"
#include "sample_listing.h"

namespace {

// A stack held as records, innermost first; frame addresses grow outward.
struct vector_stack : frame_source {
  std::vector<frame_record> frames;
  size_t index_of(const frame_record& r) const {
    size_t lo = 0, hi = frames.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (frames[mid].frame < r.frame) lo = mid + 1; else hi = mid;
    }
    return lo;
  }
  frame_record first() override { return frames.empty() ? frame_record{0, ~0ull, 0, 0, 0} : frames[0]; }
  frame_record next(const frame_record& r) override {
    size_t i = index_of(r) + 1;
    return i < frames.size() ? frames[i] : frame_record{0, ~0ull, 0, 0, 0};
  }
  bool bottom(const frame_record& r) override { return r.frame == ~0ull; }
};

std::string text_of(uint16_t id, int kind, const std::vector<frame_record>& stack) {
  std::string s = "thread " + std::to_string(id) + " kind " + std::to_string(kind) + " depth " +
                  std::to_string(stack.size()) + ":\n";
  char b[80];
  for (const frame_record& f : stack) {
    bool code = f.flags & kFrameIdentified, tramp = code && (f.flags & kFrameTrampoline);
    std::snprintf(b, sizeof b, "  %x:", f.flags);
    s += b;
    if (code) {
      std::snprintf(b, sizeof b, "%x:", uint32_t(f.code));
      s += b;
    } else {
      s += "-:";
    }
    std::snprintf(b, sizeof b, "%" PRIx64 "\n", tramp ? (f.value & 0xff) : f.value);
    s += b;
  }
  return s;
}

struct sampled_thread {
  uint16_t id;
  woven_block block{};
  std::unique_ptr<stack_cache> cache = std::make_unique<stack_cache>();
  std::vector<frame_record> current = std::vector<frame_record>(kStackCacheFrames);
  vector_stack stack;
  std::vector<std::string> expected;
};

frame_record random_record(std::mt19937_64& rng, uint64_t frame) {
  static constexpr uint8_t kFlags[] = {0x01, 0x82, 0x8a, 0x12, 0xa2, 0x86};
  frame_record r{rng(), frame, int32_t(rng()), kFlags[rng() % 6], uint8_t(rng())};
  if ((r.flags & kFrameIdentified) && (r.flags & kFrameTrampoline)) r.value &= 0xff;
  return r;
}

class SampleWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = testing::TempDir() + "samples_" + std::to_string(getpid());
    fd_ = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0666);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { std::remove(path_.c_str()); }
  void start(sampled_thread& t) {
    reset_woven(&t.block, t.id, fd_);
    t.cache->top = -1;
    t.cache->depth = 0;
    t.cache->kind = -1;
  }
  void sample(sampled_thread& t) {
    take_sample(t.cache.get(), t.current.data(), t.stack, &t.block, 0);
    t.expected.push_back(text_of(t.id, t.stack.frames.size() < 5 ? 0xff : 0, t.stack.frames));
  }
  std::vector<uint8_t> file() {
    ::close(fd_);
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string path_;
  int fd_ = -1;
};

TEST_F(SampleWriter, RandomStacksAreRebuiltExactlyByTheReader) {
  std::mt19937_64 rng(0x5a3b1e);
  sampled_thread threads[2];
  threads[0].id = 0;
  threads[1].id = 1;
  for (auto& t : threads) start(t);
  constexpr uint64_t kBase = uint64_t(1) << 40;
  for (int round = 0; round < 600; ++round) {
    sampled_thread& t = threads[rng() % 2];
    auto& frames = t.stack.frames;
    int shape = int(rng() % 12);
    if (shape == 0 || frames.empty()) {
      // A fresh stack: short, ordinary, or deeper than the cache.
      size_t depth = rng() % 3 == 0 ? 1 + rng() % 4 : rng() % 3 == 0 ? 2049 + rng() % 1500 : 1 + rng() % 80;
      frames.clear();
      for (size_t k = 0; k < depth; ++k) frames.push_back(random_record(rng, kBase - 64 * (depth - k)));
    } else if (shape == 1) {
      // Only the pc of the innermost frame moved.
      frames[0].value = rng();
      if ((frames[0].flags & kFrameIdentified) && (frames[0].flags & kFrameTrampoline)) frames[0].value &= 0xff;
    } else if (shape == 2) {
      // Nothing changed.
    } else {
      // Pop some frames and push new ones below what is left; now and then
      // a push large enough to overflow the cache.
      size_t pop = rng() % (frames.size() + 1);
      frames.erase(frames.begin(), frames.begin() + int64_t(pop));
      size_t push = shape == 3 ? 700 + rng() % 900 : rng() % 15;
      if (frames.size() + push > 60000) push = 0;
      uint64_t low = frames.empty() ? kBase : frames[0].frame;
      std::vector<frame_record> fresh;
      for (size_t k = 0; k < push; ++k) fresh.push_back(random_record(rng, low - 64 * (push - k)));
      frames.insert(frames.begin(), fresh.begin(), fresh.end());
      if (frames.empty()) frames.push_back(random_record(rng, kBase - 64));
    }
    sample(t);
  }
  for (auto& t : threads) flush_woven(&t.block);

  sample_file::failure why;
  bool ok = false;
  std::string listing = diag_test::sample_listing(file(), &why, &ok);
  ASSERT_TRUE(ok) << why.byte << ": " << why.reason;
  auto got = diag_test::samples_by_thread(listing);
  for (auto& t : threads) {
    ASSERT_EQ(got[t.id].size(), t.expected.size());
    for (size_t i = 0; i < t.expected.size(); ++i) ASSERT_EQ(got[t.id][i], t.expected[i]) << "thread " << t.id << " sample " << i;
  }
}

TEST_F(SampleWriter, UnchangedStacksWriteOnlyWhatMoved) {
  sampled_thread t;
  t.id = 5;
  start(t);
  for (int k = 0; k < 8; ++k) t.stack.frames.push_back({uint64_t(0x100 + k), uint64_t(0x1000 + 64 * k), k, 0x82, 0});
  sample(t);
  uint16_t first = t.block.length;
  EXPECT_EQ(first, 8 * 13 + 4);
  sample(t);  // the same stack: marker, depth and kind only
  EXPECT_EQ(t.block.length, first + 4);
  t.stack.frames[0].value = 0x777;  // the pc moved inside the innermost function
  sample(t);
  EXPECT_EQ(t.block.length, first + 4 + 13 + 4);
  EXPECT_EQ(t.block.samples, 3u);
  // A short stack writes kind 0xff and makes the next sample whole.
  t.stack.frames.erase(t.stack.frames.begin(), t.stack.frames.begin() + 5);  // returned to the outer 3
  sample(t);
  EXPECT_EQ(t.block.data[t.block.length - 1], 0xff);
  uint16_t before = t.block.length;
  sample(t);
  EXPECT_EQ(t.block.length, before + 3 * 13 + 4);
  flush_woven(&t.block);
  EXPECT_EQ(t.block.length, 0);
  flush_woven(&t.block);  // an empty stop still writes its 4-byte block
  auto bytes = file();
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(bytes[bytes.size() - 4], 5);
  EXPECT_EQ(bytes[bytes.size() - 2], 0);
  EXPECT_EQ(bytes[bytes.size() - 1], 0);
}

TEST_F(SampleWriter, FrameRecordSizes) {
  woven_block b{};
  reset_woven(&b, 1, fd_);
  frame_record offset{0x10, 0, 7, 0x82, 0}, tramp{5, 0, 7, 0x8a, 2}, raw{0xdead, 0, -1, 0x01, 0};
  write_one_frame(&b, &offset);
  EXPECT_EQ(b.length, 13);
  write_one_frame(&b, &tramp);
  EXPECT_EQ(b.length, 20);
  write_one_frame(&b, &raw);
  EXPECT_EQ(b.length, 29);
  // A full block goes out whole the moment its last byte is added.
  for (int i = 0; i < 5000 - 29; ++i) write_byte_to_woven(&b, 0x40);
  EXPECT_EQ(b.length, 5000 - 4092);
  flush_woven(&b);
  auto bytes = file();
  ASSERT_EQ(bytes.size(), 4u + 4092u + 4u + 908u);
  EXPECT_EQ(bytes[2] | bytes[3] << 8, 4092);
  EXPECT_EQ(bytes[4096 + 2] | bytes[4096 + 3] << 8, 908);
}

}  // namespace
