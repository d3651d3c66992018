// The stack browser on stacks laid out by hand in the Lisp frame shape:
// listing, caching and moving, call forms with their arguments, unknown
// argument counts, a deep stack, a copy read through lisp_stack_offset, and
// broken chains that must end the listing, not fault.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/diagnostics/stack_browser.h"
#include "printer_world.h"
#include "tools/testworld/alloc_world.h"

extern "C" {
extern const uint8_t tw_identity[], tw_identity_end[];
}

using namespace lisp;
using namespace diag_test;

namespace {

constexpr uint64_t kFrameBytes = 0x80;

// A thread's stack: frames from the innermost outward, each 0x80 bytes, a
// base frame with a marker, and two call records: the newest (open) naming
// the innermost frame, the oldest (closed) above every frame.
struct fake_stack {
  std::vector<uint64_t> words;
  std::unique_ptr<threadctl> thread = std::make_unique<threadctl>();
  uint64_t base = 0;
  std::vector<uint64_t> frames;

  // Each entry: function, and the count and arguments it was called with.
  struct call {
    lisp_obj function;
    lisp_obj count_word;
    std::vector<lisp_obj> args;
  };
  fake_stack(const std::vector<call>& calls, lisp_obj nil) {
    size_t n = calls.size() + 1;  // plus the base frame
    size_t bytes = 0x100 + n * kFrameBytes + 0x100;
    words.assign(bytes / 8 + 2, 0);
    base = (reinterpret_cast<uint64_t>(words.data()) + 15) & ~uint64_t(15);
    uint64_t r0 = base + 0x40;
    for (size_t i = 0; i < n; ++i) frames.push_back(base + 0x100 + i * kFrameBytes);
    uint64_t r1 = frames.back() + kFrameBytes;
    for (size_t i = 0; i < n; ++i) {
      uint64_t* f = reinterpret_cast<uint64_t*>(frames[i]);
      f[0] = i + 1 < n ? frames[i + 1] : 0;
      f[1] = i < calls.size() ? calls[i].function : 0x6;  // the base frame has a marker
      f[3] = nil;
    }
    // A frame's arguments and count sit in its caller's frame.
    for (size_t i = 0; i < calls.size(); ++i) {
      uint64_t* caller = reinterpret_cast<uint64_t*>(frames[i + 1]);
      caller[3] = calls[i].count_word;
      for (size_t j = 0; j < calls[i].args.size(); ++j) caller[6 + j] = calls[i].args[j];
    }
    uint64_t* rec0 = reinterpret_cast<uint64_t*>(r0);
    rec0[0] = r1;
    rec0[1] = 0;
    rec0[2] = frames[0];
    uint64_t* rec1 = reinterpret_cast<uint64_t*>(r1);
    rec1[0] = uint64_t(-1);
    rec1[1] = r1;
    rec1[2] = r1 + 0x30;
    thread->clink = int64_t(r0);
    thread->stack_base = r1 + 0x60;
  }
};

std::string hex(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%lx", static_cast<unsigned long>(v));
  return b;
}

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = &tw::AllocWorld::get().world();
    nil_ = w_->nil();
  }
  void TearDown() override {
    lisp_current_thread = nullptr;
    lisp_stack_offset = 0;
    lisp_frame_current_index = lisp_frame_highest_index = 0;
    std::memset(lisp_frame_cache, 0, sizeof lisp_frame_cache);
  }
  // A function named by a new symbol, running from its heap code vector;
  // its frames link to their callers through word 0.
  lisp_obj named(const std::string& name) {
    lisp_obj f = w_->function(TW_RANGE(tw_identity), {}, 0xa0);
    object_words(f)[1] = object_start(object_words(f)[4]) + 16;
    object_words(f)[3] = make_symbol(*w_, name);
    return f;
  }
  template <class F>
  std::string out(F&& f) {
    return printed([&](FILE* s) { f(s); });
  }
  tw::World* w_ = nullptr;
  lisp_obj nil_ = 0;
};

TEST_F(Browser, ListsFramesAsCallFormsAndMovesAmongThem) {
  lisp_obj args = w_->list({make_fixnum(1), make_fixnum(2), make_fixnum(3)});
  fake_stack s({{named("diag-inner"), make_fixnum(0), {}},
                {named("diag-middle"), make_fixnum(-1), {make_fixnum(7)}},
                {named("diag-outer"), make_fixnum(-3), {make_fixnum(1), make_string(*w_, "ab"), args}}},
               nil_);
  lisp_current_thread = s.thread.get();
  std::string t = hex(uint64_t(s.thread.get()));
  EXPECT_EQ(out([](FILE* f) { lisp_zo_aux(0, 0, f); }),
            "\nThread: " + t + "\n" + hex(s.frames[0]) + ": (diag-inner)\n" + hex(s.frames[1]) +
                ": (diag-middle 7)\n" + hex(s.frames[2]) + ": (diag-outer 1 \"ab\" (1 2 3))\n" + hex(s.frames[3]) +
                ": rs: <unknown C name>\n=========\n");
  EXPECT_EQ(lisp_frame_highest_index, 3);
  // Three frames only, then moves within the cache.
  EXPECT_EQ(out([](FILE* f) { lisp_zo_aux(0, 2, f); }),
            "\nThread: " + t + "\n" + hex(s.frames[0]) + ": (diag-inner)\n" + hex(s.frames[1]) +
                ": (diag-middle 7)\n=========\n");
  lisp_frame_current_index = 2;
  lisp_frame_highest_index = 3;
  EXPECT_EQ(out([](FILE* f) { lisp_up_aux(5, f); }),
            "Can't go up 5 - going up 2\n" + hex(s.frames[0]) + ": (diag-inner)\n");
  EXPECT_EQ(out([](FILE* f) { lisp_dn_aux(3, f); }), hex(s.frames[3]) + ": rs: <unknown C name>\n");
  EXPECT_EQ(out([](FILE* f) { lisp_dn_aux(1, f); }),
            "Can't go down 1 - going down 0\n" + hex(s.frames[3]) + ": rs: <unknown C name>\n");
  EXPECT_EQ(out([](FILE* f) { lisp_up_aux(-4, f); }), hex(s.frames[3]) + ": rs: <unknown C name>\n");
  EXPECT_EQ(out([](FILE* f) { lisp_up_aux(1, f); }), hex(s.frames[2]) + ": (diag-outer 1 \"ab\" (1 2 3))\n");

}

TEST_F(Browser, ArgumentCountsLongAndUnknown) {
  std::vector<lisp_obj> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back(make_fixnum(i));
  lisp_obj unknown = named("diag-unknown");
  object_words(unknown)[5] = w_->list({make_symbol(*w_, "a"), make_symbol(*w_, "b"), make_symbol(*w_, "&rest"),
                                       make_symbol(*w_, "c")});
  fake_stack s({{named("diag-many"), make_fixnum(-12), twelve}, {unknown, nil_, {}}}, nil_);
  lisp_current_thread = s.thread.get();
  std::string listing = out([](FILE* f) { lisp_zo_aux(0, 2, f); });
  EXPECT_NE(listing.find(": (diag-many 1 2 3 4 5 6 7 8 9 ...)\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find(": (diag-unknown :unknown :unknown :unknown :unknown)\n"), std::string::npos) << listing;
}

TEST_F(Browser, DeepStacksAndCopiesAndBrokenChains) {
  lisp_obj inner = named("diag-inner");
  std::vector<fake_stack::call> calls(5000, fake_stack::call{inner, make_fixnum(0), {}});
  fake_stack s(calls, nil_);
  lisp_current_thread = s.thread.get();
  std::string listing = out([](FILE* f) { lisp_zo_aux(0, 0, f); });
  size_t lines = 0;
  for (char c : listing) lines += c == '\n';
  EXPECT_EQ(lines, 2u + 5001u + 1u);
  EXPECT_EQ(lisp_frame_highest_index, 4095);  // no write past the caches

  // A copy read through lisp_stack_offset lists the same frames after the
  // original is wiped.
  std::vector<uint64_t> copy(s.words);
  lisp_stack_offset = int64_t(reinterpret_cast<uint64_t>(copy.data()) - reinterpret_cast<uint64_t>(s.words.data()));
  int64_t clink = s.thread->clink;
  std::fill(s.words.begin(), s.words.end(), 0);
  lisp_frame_current_index = 0;
  lisp_frame_cache[0] = 0;
  std::string from_copy = out([](FILE* f) { lisp_zo_aux(0, 0, f); });
  EXPECT_EQ(from_copy, listing);
  lisp_stack_offset = 0;

  // Broken chains: a frame linking inward, a link leaving the stack, a
  // record chain that loops.
  fake_stack b({{inner, make_fixnum(0), {}}, {inner, make_fixnum(0), {}}}, nil_);
  lisp_current_thread = b.thread.get();
  reinterpret_cast<uint64_t*>(b.frames[1])[0] = b.frames[0];
  std::string inward = out([&](FILE* f) { lisp_zo_aux(b.frames[0], 0, f); });
  EXPECT_NE(inward.find("early for direction"), std::string::npos) << inward;
  reinterpret_cast<uint64_t*>(b.frames[1])[0] = 0x10;
  reinterpret_cast<uint64_t*>(b.frames[1])[1] = 0x13;  // no function, no marker
  std::string away = out([&](FILE* f) { lisp_zo_aux(b.frames[0], 0, f); });
  EXPECT_NE(away.find("can't find valid next frame"), std::string::npos) << away;
  reinterpret_cast<uint64_t*>(uint64_t(b.thread->clink))[0] = uint64_t(b.thread->clink);
  EXPECT_NE(out([&](FILE* f) { lisp_zo_aux(b.frames[0], 0, f); }).find("========="), std::string::npos);
  (void)clink;
}

TEST_F(Browser, FocusDesignators) {
  EXPECT_EQ(out([](FILE* f) { lisp_focus_aux(0, f); }), "");
  EXPECT_EQ(lisp_current_thread, nullptr);
  EXPECT_EQ(out([](FILE* f) { lisp_focus_aux(0xdead0000, f); }),
            "Invalid thread descriptor: 0xdead0000. No focus set\n");
  EXPECT_EQ(lisp_current_thread, nullptr);
}

}  // namespace
