// External slot managers: the slots a manager reports are roots updated by a
// scavenge; unregistering an unknown record answers 0; a foreign thread
// registering and unregistering managers while collections walk the list is
// kept apart from the walks (no manager is called after it is gone).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/kernel/gc/scavenger/gc_test_heap.h"

using namespace lisp;

namespace {

TEST(ExternalSlots, ReportedSlotsAreRootsAndUnknownRecordsAreRefused) {
  tw::World::get();
  gct::NewSpace heap;
  gct::Roots roots(2);
  uint64_t* o = heap.other(16);
  o[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, 1);
  o[1] = make_fixnum(77);
  roots[0] = uint64_t(o) + 0x12;
  roots[1] = make_fixnum(1);
  gct::collect();
  EXPECT_NE(object_words(roots[0]), o);
  EXPECT_EQ(object_words(roots[0])[1], make_fixnum(77));
  EXPECT_EQ(roots[1], make_fixnum(1));
  external_slot_manager never{};
  EXPECT_EQ(unregister_external_slot_manager(&never), 0);
}

TEST(ExternalSlots, ForeignThreadsRegisteringDuringCollectionsAreKeptApart) {
  tw::World::get();
  std::atomic<bool> done{false};
  std::atomic<int> calls_after_unregister{0};
  struct data_t {
    std::atomic<bool> live{true};
    std::atomic<int>* bad;
  };
  std::thread foreign([&] {
    for (int i = 0; i < 2000 && !done.load(); ++i) {
      data_t d{{true}, &calls_after_unregister};
      external_slot_manager* m = register_external_slot_manager(
          [](external_slot_proc, void* p) {
            auto* x = static_cast<data_t*>(p);
            if (!x->live.load()) x->bad->fetch_add(1);
          },
          &d);
      ASSERT_EQ(unregister_external_slot_manager(m), 1);
      d.live.store(false);
    }
  });
  for (int i = 0; i < 100; ++i) gct::collect();
  done.store(true);
  foreign.join();
  EXPECT_EQ(calls_after_unregister.load(), 0);
}

}  // namespace
