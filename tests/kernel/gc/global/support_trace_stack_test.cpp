// Stack roots of the support trace end to end: a Lisp frame holds the
// target in a slot its stack map describes (-7), in a frame without a map
// (-10, examined conservatively) and in a stack-allocated object (-8); the
// frame calls the collector's request entry, whose scavenge serves the
// request while the frame is live.
#include <gtest/gtest.h>

#include "kernel/gc/scavenger/scavenger_globals.h"
#include "tests/kernel/gc/global/trace_fixtures.h"
#include "threadctl.h"
#include "tools/testworld/stack_maps.h"

extern "C" {
extern const uint8_t tw_tether_locals[], tw_tether_locals_end[];
extern const uint64_t tw_tether_locals_maps[], tw_tether_locals_maps_end[];
extern const uint8_t tw_tether_lifo[], tw_tether_lifo_end[];
extern const uint64_t tw_tether_lifo_maps[], tw_tether_lifo_maps_end[];
}

using namespace lisp;
using namespace trt;

namespace {

constexpr unsigned kGcEntrySlot = 68;

class SupportTraceStack : public ::testing::Test {
 protected:
  void SetUp() override {
    tw::World& w = tw::World::get();
    request_gc_ = w.symbol(w.entry_relay(kGcEntrySlot));
  }
  lisp_obj thread_object() {
    return thread_object_of(threadctl_from_block(tw::World::get().thread_block()));
  }
  lisp_obj request_gc_ = 0;
};

struct StackCase {
  const char* name;
  bool lifo, mapped;
  int64_t root_id, offset;
};

TEST_F(SupportTraceStack, ATargetHeldByALispFrameIsFoundInItsSlot) {
  const StackCase cases[] = {
      {"a mapped live local", false, true, -7, 0x68},
      {"a frame without a map", false, false, -10, 0x68},
      {"a stack-allocated vector", true, true, -8, 0x20},
  };
  tw::World& w = tw::World::get();
  for (const StackCase& c : cases) {
    SCOPED_TRACE(c.name);
    tw::frame_shape shape;
    shape.locals_distance = 0x30;
    lisp_obj f;
    if (c.lifo) {
      shape.lifo = 0x20;
      shape.after_lifo = 0x38;
      f = tw::mapped_function(TW_RANGE(tw_tether_lifo), tw_tether_lifo_maps, tw_tether_lifo_maps_end, shape,
                              {request_gc_});
    } else if (c.mapped) {
      shape.locals = 4;
      f = tw::mapped_function(TW_RANGE(tw_tether_locals), tw_tether_locals_maps, tw_tether_locals_maps_end,
                              shape, {request_gc_});
    } else {
      f = w.function(TW_RANGE(tw_tether_locals), {request_gc_});
    }
    gct::Roots keep(1);
    keep[0] = filled_vector(2, make_fixnum(5));
    Request r({keep[0]}, make_fixnum(0), 24);
    ASSERT_EQ(set_tether_ctl(r.request()), 1);
    uint64_t seq = GsSeqNo;
    lisp_obj frame = tw::call1(f, {keep[0], nil(), make_fixnum(3), nil()});
    ASSERT_GT(GsSeqNo, seq) << "the entry collected";
    ASSERT_EQ(tether_ctl, 0u);
    ASSERT_EQ(r.word(0), 8);
    EXPECT_EQ(r.word(1), c.root_id);
    EXPECT_EQ(r.raw(2), thread_object());
    EXPECT_EQ(r.raw(3), frame);
    EXPECT_EQ(r.word(4), c.offset);
    if (c.lifo) {
      EXPECT_EQ(r.raw(5), uint64_t(TYPE_SHORT_GENERAL_VECTOR)) << "the raw type byte";
      EXPECT_EQ(r.word(6), 16);
      EXPECT_EQ(r.word(7), 1);
    } else {
      for (uint64_t k = 5; k < 8; ++k) EXPECT_EQ(r.raw(k), nil());
    }
    // The test world's thread record lies outside every place the heap
    // verifier knows: the heap keeps no reference to it.
    object_words(r.result())[4] = nil();
  }
}

}  // namespace
