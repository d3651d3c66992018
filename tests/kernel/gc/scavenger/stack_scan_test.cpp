// The collector's stack-scan rule over the frames the kernel makes: every
// Lisp word of the runtime-entry adapter frame (values, count, symbol, root
// words), the arguments homed in its caller's frame, and the outgoing
// arguments of the native-callable entry frame are visited; no word of the
// adapter's call record but its two Lisp words is.
#include <gtest/gtest.h>

#include <set>

#include "kernel/gc/scavenger/stack_scan.h"
#include "lisp_frame.h"
#include "tools/testworld/probe.h"

using namespace lisp;

namespace {

struct seen {
  std::set<uint64_t> precise, verified;
};
seen* g_seen = nullptr;
uint64_t g_frame = 0;

void on_slot(uint64_t* w, void*) { g_seen->precise.insert(uint64_t(w)); }
void on_verified(uint64_t* w, void*) { g_seen->verified.insert(uint64_t(w)); }

lisp_obj scan_from_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  for (size_t i = 0; i < ENTRY_FRAME_ROOT_COUNT; ++i) f->root(i) = make_fixnum(int64_t(i));
  stack_scan_procs procs{on_slot, on_verified, nullptr, nullptr};
  EXPECT_EQ(prelink_thread_stack(tb, nil), 0u);
  EXPECT_EQ(rs_scan_stackspace(tb, nil, procs), 0u);
  g_frame = uint64_t(f);
  return nil;
}

bool visited(const seen& s, const void* a) {
  uint64_t x = uint64_t(a);
  return s.precise.count(x) || s.verified.count(x);
}

TEST(StackScan, ReachesEveryLispWordOfTheAdapterAndEntryFrames) {
  tw::World& w = tw::World::get();
  seen s;
  g_seen = &s;
  tw_probe = scan_from_body;
  lisp_obj relay = tw::probe_relay();
  std::initializer_list<lisp_obj> args = {make_fixnum(1), make_fixnum(2), make_fixnum(3),
                                          make_fixnum(4), make_fixnum(5), make_fixnum(6)};
  tw::call(relay, args);
  tw_probe = nullptr;
  ASSERT_NE(g_frame, 0u);
  auto* f = reinterpret_cast<entry_frame*>(g_frame);

  for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(visited(s, &f->arg(i))) << "argument " << i;
  for (size_t i = 0; i < ENTRY_FRAME_ROOT_COUNT; ++i)
    EXPECT_TRUE(visited(s, &f->root(i))) << "root " << i;
  for (const lisp_obj& v : f->values) EXPECT_TRUE(visited(s, &v));
  EXPECT_TRUE(visited(s, &f->mv_count));
  EXPECT_TRUE(visited(s, &f->symbol));
  EXPECT_TRUE(visited(s, &f->arg_count));
  // The record's raw words and the marker's raw words are never visited.
  EXPECT_FALSE(visited(s, &f->record.previous));
  EXPECT_FALSE(visited(s, &f->record.reentry));
  EXPECT_FALSE(visited(s, &f->record.lisp_sp));
  for (const uint64_t& r : f->raw) EXPECT_FALSE(visited(s, &r));
  // The caller (the relay) holds the negated count in bytes in its word 3.
  EXPECT_EQ(int64_t(f->caller()->count), -6 * 8);

  // The relay was called by the native-callable entry frame, whose stack
  // arguments (5 and 6) lie in its own words 10 and 11.
  uint64_t entry = f->caller()->link;
  EXPECT_EQ(reinterpret_cast<lisp_frame*>(entry)->function, uint64_t(FRAME_MARKER_NATIVE_ENTRY));
  EXPECT_EQ(reinterpret_cast<lisp_frame*>(entry)->stack_args[0], make_fixnum(5));
  EXPECT_TRUE(visited(s, &reinterpret_cast<lisp_frame*>(entry)->stack_args[0]));
  EXPECT_TRUE(visited(s, &reinterpret_cast<lisp_frame*>(entry)->stack_args[1]));
  (void)w;
}

}  // namespace
