// Time samples of test-world threads running code vectors from the heap:
// loops sampled at 1 ms decode to their functions, and a thread held at a
// known instruction, sampled through contexts that put it at each place a
// sample's walk can start from, gives the frames each place implies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "c_call_record.h"
#include "global_table.h"
#include "kernel/diagnostics/profiler.h"
#include "kernel/diagnostics/profiler_frames.h"
#include "kernel/threads/thread_registry.h"
#include "lisp_object.h"
#include "platform/win32.h"
#include "profiled_thread.h"
#include "sample_listing.h"
#include "tests/kernel/threads/stop/stop_fixture.h"
#include "threadctl.h"
#include "tools/testworld/testworld.h"
#include "type_table.h"

extern "C" {
extern const uint8_t tw_prof_outer[], tw_prof_outer_end[], tw_prof_outer_return[];
extern const uint8_t tw_prof_inner[], tw_prof_inner_end[], tw_prof_inner_hold[], tw_prof_inner_ret[];
extern const uint8_t tw_prof_marker[], tw_prof_marker_end[], tw_prof_marker_hold[];
}

using namespace lisp;

namespace {

constexpr uint32_t kOuter = 0x0abc0001, kInner = 0x0abc0002;

std::string hex(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "%lx", static_cast<unsigned long>(v));
  return b;
}

using diag_test::heap_function;
using diag_test::heap_pc;
using diag_test::lisp_thread;

class ProfilerFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    tw::World& w = tw::World::get();
    stw::setup_process_registry(false);
    set_tls_thread(int64_t(w.cell(GC_TLS_OFFSET)), w.thread_block());
    path_ = testing::TempDir() + "frames_profile_" + std::to_string(getpid());
  }
  void TearDown() override {
    stop_profiler();
    std::remove(path_.c_str());
  }
  std::string listing() {
    std::ifstream in(path_, std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    sample_file::failure why;
    bool ok = false;
    std::string l = diag_test::sample_listing(bytes, &why, &ok);
    EXPECT_TRUE(ok) << why.byte << ": " << why.reason;
    return l;
  }
  std::string path_;
};

// Two threads loop over outer and inner (a CPU-bound xorshift) while a
// profile samples every millisecond: every sample of a loop thread names
// outer, nearly every one inner too, in that order, with its offset inside
// the function. Both cpu-time and real-time profiles. The one other sample a
// loop thread can give is taken at the boundary, in the native entry that
// calls outer, after its frame is linked and before outer runs or after
// outer has returned: no Lisp function runs there, and the frame at the
// stack pointer is the entry's own marked frame with no Lisp caller, so the
// pc alone is recorded, raw.
TEST_F(ProfilerFrames, CodeVectorLoopsSampledEveryMillisecondDecodeToTheirFunctions) {
  auto [entry_low, entry_high] = tw::kernel_function_range("zyl_call_lisp_machine");
  ASSERT_LT(entry_low, entry_high);
  for (int type : {3, 1}) {
    SCOPED_TRACE(type);
    lisp_obj inner = heap_function(TW_RANGE(tw_prof_inner), {make_fixnum(2000), 0}, kInner);
    lisp_obj outer = heap_function(TW_RANGE(tw_prof_outer), {make_fixnum(150000), inner, nilval}, kOuter);
    ASSERT_EQ(start_profiler(type, 1000000, 1, 0, path_.c_str(), nullptr, 1), 1);
    ASSERT_EQ(start_sampling(), 0);
    lisp_thread a, b;
    a.start(outer);
    b.start(outer);
    a.thread.join();
    b.thread.join();
    stop_sampling();
    int64_t samples = stop_profiler();
    auto threads = diag_test::samples_by_thread(listing());
    int loop_threads = 0;
    int64_t seen = 0;
    uint64_t outer_bytes = uint64_t(tw_prof_outer_end - tw_prof_outer);
    uint64_t inner_bytes = uint64_t(tw_prof_inner_end - tw_prof_inner);
    for (auto& [id, list] : threads) {
      seen += int64_t(list.size());
      if (std::none_of(list.begin(), list.end(),
                       [](const std::string& s) { return s.find(":" + hex(kOuter) + ":") != std::string::npos; }))
        continue;
      ++loop_threads;
      size_t with_inner = 0;
      for (const std::string& s : list) {
        size_t o = s.find(":" + hex(kOuter) + ":");
        if (o == std::string::npos) {
          // At the boundary: one raw frame, its pc in the native entry.
          const std::string raw_frame = "\n  1:-:";
          size_t raw = s.find(raw_frame);
          ASSERT_NE(raw, std::string::npos) << s;
          EXPECT_NE(s.find(" depth 1:"), std::string::npos) << s;
          uint64_t pc = std::stoull(s.substr(raw + raw_frame.size()), nullptr, 16);
          EXPECT_GE(pc, entry_low) << s;
          EXPECT_LT(pc, entry_high) << s;
          continue;
        }
        // An offset inside outer's code.
        uint64_t off = std::stoull(s.substr(o + 2 + hex(kOuter).size()), nullptr, 16);
        EXPECT_LT(off, outer_bytes) << s;
        size_t i = s.find(":" + hex(kInner) + ":");
        if (i != std::string::npos) {
          ++with_inner;
          EXPECT_LT(i, o) << s;
          EXPECT_LT(std::stoull(s.substr(i + 2 + hex(kInner).size()), nullptr, 16), inner_bytes) << s;
        }
      }
      EXPECT_GE(list.size(), 20u);
      EXPECT_GE(with_inner * 10, list.size() * 8) << with_inner << " of " << list.size();
    }
    EXPECT_EQ(loop_threads, 2);
    EXPECT_EQ(seen, samples);
  }
}

// The start cases, each as a context of a thread held at inner's hold loop:
// the frame made (the real context), not yet made (at inner's entry), left
// (on inner's return), the symbol trampoline's calling and called parts,
// the runtime's code below a made frame, native code above an open call record, a marker frame, and a pc nowhere
// known; a thread without Lisp stack gives no sample; a closure template's
// frame is named by the closure's index in the closure table.
TEST_F(ProfilerFrames, EachPlaceASampleStartsFromGivesItsFrames) {
  tw::World& w = tw::World::get();
  alignas(8) static uint64_t hold = 1;
  hold = 1;
  lisp_obj inner = heap_function(TW_RANGE(tw_prof_inner), {make_fixnum(8), reinterpret_cast<uint64_t>(&hold)},
                                 kInner, 0x80 | 0x04);  // a closure template
  lisp_obj closure = w.closure(inner, nilval, 2);
  lisp_obj outer = heap_function(TW_RANGE(tw_prof_outer), {make_fixnum(1), inner, closure}, kOuter);
  lisp_obj marker = heap_function(TW_RANGE(tw_prof_marker), {nilval, reinterpret_cast<uint64_t>(&hold)}, 0);
  lisp_obj marker_outer = heap_function(TW_RANGE(tw_prof_outer), {make_fixnum(1), marker, nilval}, kOuter);
  uint64_t hold_pc = heap_pc(inner, tw_prof_inner, tw_prof_inner_hold);
  uint64_t marker_pc = heap_pc(marker, tw_prof_marker, tw_prof_marker_hold);
  std::string ret_off = hex(uint64_t(tw_prof_outer_return - tw_prof_outer));
  std::string hold_off = hex(uint64_t(tw_prof_inner_hold - tw_prof_inner));

  // A long interval: the timer never samples by itself here.
  ASSERT_EQ(start_profiler(3, 1000000, 1000000, 0, path_.c_str(), nullptr, 1), 1000000);
  ASSERT_EQ(start_sampling(), 0);
  lisp_thread t, m;
  t.start(outer);
  m.start(marker_outer);
  // Suspended where it holds; the context read there.
  auto held = [](lisp_thread& x, uint64_t pc, CONTEXT* c) {
    HANDLE h = x.r->thread_handle;
    for (int i = 0; i < 20000; ++i) {
      SuspendThread(h);
      c->ContextFlags = 0x10000b;
      // In the two-instruction hold loop (stopped on either); named by its first.
      if (GetThreadContext(h, c) && c->Rip >= pc && c->Rip < pc + 8) {
        c->Rip = pc;
        return true;
      }
      ResumeThread(h);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ADD_FAILURE() << std::hex << "pc " << c->Rip << " wanted " << pc;
    return false;
  };
  CONTEXT at_hold{}, at_marker{};
  ASSERT_TRUE(held(t, hold_pc, &at_hold));
  ASSERT_TRUE(held(m, marker_pc, &at_marker));
  uint64_t tb = thread_block_of(t.r);
  uint64_t frame = at_hold.Rsp;  // inner's frame; its return address above
  uint64_t entry_rsp = frame + 0x78;
  lisp_obj thread = thread_object_of(t.r);
  auto sample = [&](CONTEXT c) { time_record_stack_c(0, 0, &c, thread); };
  // A sample of the held context with pc, stack pointer and function register edited.
  auto edited = [&](uint64_t rip, uint64_t rsp, lisp_obj r14) {
    return [&sample, &at_hold, rip, rsp, r14] {
      CONTEXT c = at_hold;
      c.Rip = rip;
      c.Rsp = rsp;
      c.R14 = r14;
      sample(c);
    };
  };

  struct place {
    const char* name;
    std::function<void()> take;
    std::vector<std::string> frames;  // innermost first; then outer's caller
  };
  uint64_t native_pc = reinterpret_cast<uint64_t>(&getpid) + 1;
  uint64_t runtime_pc = reinterpret_cast<uint64_t>(&get_frameptr) + 1;
  std::vector<place> places = {
      {"frame made", [&] { sample(at_hold); }, {"82:" + hex(kInner) + ":" + hold_off, "82:" + hex(kOuter) + ":" + ret_off}},
      {"frame not yet made",
       edited(object_words(inner)[1], entry_rsp, inner),
       {"82:" + hex(kInner) + ":0", "82:" + hex(kOuter) + ":" + ret_off}},
      {"leaving",
       edited(heap_pc(inner, tw_prof_inner, tw_prof_inner_ret), entry_rsp, outer),
       {"a2:" + hex(kOuter) + ":" + ret_off}},
      {"trampoline, calling part",
       edited(tb + 4, entry_rsp, outer),
       {"8a:" + hex(kOuter) + ":" + hex(0x1a + 4)}},
      {"trampoline, called part",
       edited(tb + 12, entry_rsp, inner),
       {"8a:" + hex(kInner) + ":" + hex(0x1a + 12), "82:" + hex(kOuter) + ":" + ret_off}},
      {"runtime code, frame made",
       [&] {
         // Called from inner's hold loop: the return address just pushed.
         uint64_t& below = *reinterpret_cast<uint64_t*>(frame - 8);
         uint64_t was = below;
         below = hold_pc;
         edited(runtime_pc, frame - 8, outer)();
         below = was;
       },
       {"12:" + hex(kInner) + ":" + hex(runtime_pc), "82:" + hex(kOuter) + ":" + ret_off}},
      {"native code",
       [&] {
         // As when inner calls native code: an open record names its frame.
         c_call_record open{uint64_t(t.r->clink), 0, frame, nilval, nilval, nilval};
         int64_t closed = t.r->clink;
         t.r->clink = int64_t(reinterpret_cast<uint64_t>(&open));
         CONTEXT c = at_hold;
         c.Rip = native_pc;
         // The call's return address into inner, just below its frame (the
         // held thread runs on its signal stack meanwhile).
         uint64_t& below = *reinterpret_cast<uint64_t*>(frame - 8);
         uint64_t was = below;
         below = hold_pc;
         // Found by stepping from inner's frame: the return address into outer.
         EXPECT_EQ(get_unlinked_retaddress(frame, thread), heap_pc(outer, tw_prof_outer, tw_prof_outer_return));
         sample(c);
         below = was;
         t.r->clink = closed;
       },
       {"1:-:" + hex(native_pc), "82:" + hex(kOuter) + ":" + ret_off}},
      {"a pc nowhere known",
       edited(native_pc, at_hold.Rsp, nilval),
       {"1:-:" + hex(native_pc)}},
      {"no Lisp stack",
       [&] {
         int64_t closed = t.r->clink;
         t.r->clink = -1;
         sample(at_hold);
         t.r->clink = closed;
       },
       {}},
      {"marker frame", [&] { time_record_stack_c(0, 0, &at_marker, thread_object_of(m.r)); },
       {"1:-:" + hex(marker_pc), "82:" + hex(kOuter) + ":" + ret_off}},
  };
  for (place& p : places) p.take();
  // The closure template named by its closure's slot: the first free one,
  // the same one again.
  uint64_t* table = w.allocate(16 + 3 * 8);
  table[0] = TYPE_LONG_GENERAL_VECTOR;
  table[1] = make_fixnum(3);
  table[2] = make_fixnum(7);  // taken by something else
  table[3] = table[4] = nilval;
  w.cell(GC_PROFILER_CLOSURE_TABLE) = tagged_reference(uint64_t(table), TAG_OTHER);
  sample(at_hold);
  sample(at_hold);
  w.cell(GC_PROFILER_CLOSURE_TABLE) = nilval;
  EXPECT_EQ(table[3], closure);
  EXPECT_EQ(table[4], nilval);

  hold = 0;
  ResumeThread(t.r->thread_handle);
  ResumeThread(m.r->thread_handle);
  t.thread.join();
  m.thread.join();
  stop_sampling();
  stop_profiler();

  std::string all = listing();
  auto threads = diag_test::samples_by_thread(all);
  // The held thread's samples in order, each split into frame lines.
  std::vector<std::vector<std::string>> got, got_marker;
  for (auto& [id, list] : threads)
    for (const std::string& s : list) {
      std::vector<std::string> lines;
      size_t at = s.find('\n');
      while (at != std::string::npos && at + 1 < s.size()) {
        size_t end = s.find('\n', at + 1);
        lines.push_back(s.substr(at + 3, end - at - 3));
        at = end;
      }
      (s.find(hex(marker_pc)) != std::string::npos ? got_marker : got).push_back(lines);
    }
  ASSERT_EQ(got_marker.size(), 1u);
  ASSERT_EQ(got.size(), places.size() - 2 + 2);
  const std::vector<std::string>& made = got[0];
  ASSERT_GE(made.size(), 3u);
  // Outer's callers: what follows outer in the frame-made sample.
  std::vector<std::string> tail(made.begin() + 2, made.end());
  size_t k = 0;
  for (place& p : places) {
    if (p.frames.empty() || std::string(p.name) == "marker frame") continue;
    SCOPED_TRACE(p.name);
    std::vector<std::string> want = p.frames;
    // Only a pc nowhere known stands alone; every other walk goes on to
    // outer's callers.
    if (std::string(p.name) != "a pc nowhere known") want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(got[k++], want);
  }
  // The marker thread: its own callers follow.
  ASSERT_GE(got_marker[0].size(), 2u);
  EXPECT_EQ(std::vector<std::string>(got_marker[0].begin(), got_marker[0].begin() + 2), places.back().frames);
  std::vector<std::string> closure_hit = {"86:1:" + hold_off, "82:" + hex(kOuter) + ":" + ret_off};
  closure_hit.insert(closure_hit.end(), tail.begin(), tail.end());
  EXPECT_EQ(got[k], closure_hit);
  EXPECT_EQ(got[k + 1], closure_hit);
}

}  // namespace
