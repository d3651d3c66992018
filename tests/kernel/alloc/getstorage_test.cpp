// getstorage on the allocation world (a process of its own: it rebuilds the
// global table's objects): every cell it sets, while collections move what
// it made.
#include <atomic>
#include <thread>

#include "alloc_fixture.h"
#include "kernel/threads/gc_state.h"
#include "platform/win32.h"
#include "threadctl_offsets.h"
#include "type_table.h"

extern "C" {
uint64_t getstorage(void);
extern uint64_t ob_size;
}

using namespace lisp;
using namespace alloc_test;

namespace {

std::u16string text(lisp_obj s) {
  uint64_t* w = object_words(s);
  const char16_t* u = reinterpret_cast<const char16_t*>(&w[2]);
  return std::u16string(u, size_t(fixnum_value(w[1])));
}
uint64_t* sym(lisp_obj s) { return reinterpret_cast<uint64_t*>((s & ~uint64_t{15}) - 0x10); }

TEST(Getstorage, SetsItsCells) {
  tw::AllocWorld& aw = tw::AllocWorld::get();
  tw::World& w = aw.world();
  lisp_obj nil = w.nil();
  aw.set_budget_cap(300 << 10);
  EXPECT_EQ(getstorage(), 0u);
  aw.collect_now();
  lisp_obj t = w.cell(GC_T);
  EXPECT_EQ(t, nil - 0x7e);
  EXPECT_EQ(text(sym(t)[4]), u"t");
  EXPECT_EQ(sym(t)[1], t);
  EXPECT_EQ(header_field16(sym(t)[0]), 1);
  lisp_obj nil_sym = w.cell(GC_NIL_SYMBOL);
  EXPECT_EQ(text(sym(nil_sym)[4]), u"nil");
  EXPECT_EQ(sym(nil_sym)[1], nil);
  lisp_obj undefined = w.cell(GC_UNDEFINED_FUNCTION_OBJECT);
  EXPECT_EQ(object_words(undefined)[0], make_header(TYPE_FUNCTION, 0x88, 0));
  EXPECT_EQ(w.car(w.cell(GC_UNWIND_MARKER_TAG)), make_fixnum(385));
  EXPECT_EQ(w.car(w.cell(GC_FRAME_RETURN_TAG)), make_fixnum(81155));
  lisp_obj control = w.cell(GC_GSGC_CONTROL_VECTOR);
  EXPECT_EQ(object_words(control)[0], 0xf1u);
  EXPECT_EQ(object_words(control)[1], make_fixnum(20));
  lisp_obj table = w.cell(GC_OBLIST_VECTOR);
  EXPECT_EQ(object_words(table)[1], make_fixnum(29207));
  EXPECT_EQ(ob_size, 29207u);
  lisp_obj big = w.cell(GC_FIXNUM_LIMIT_BIGNUM);
  EXPECT_EQ(object_words(big)[1], uint64_t{1} << 60);
  lisp_obj empty = w.car(w.cell(GC_EMPTY_MARKER));
  EXPECT_EQ(text(sym(empty)[4]), u"empty");
  EXPECT_EQ(sym(empty)[1], empty);  // a keyword: its own value
  EXPECT_EQ(text(sym(w.cell(GC_RUNSYS))[4]), u"runsys");
  EXPECT_EQ(text(sym(w.cell(GC_THREAD_SYMBOL))[4]), u"thread");
  EXPECT_EQ(sym(w.cell(GC_LOAD_XREF_INFO))[1], nil);
  EXPECT_EQ(w.cell(GC_FASL_FIXNUM_1), make_fixnum(1));
  EXPECT_EQ(w.cell(GC_FASL_RELEASE_LOW), 0x43u);
  EXPECT_EQ(w.cell(GC_RUNTIME_RELEASE_HIGH), 0x25u);
  EXPECT_EQ(w.cell(GC_BOOT_MODE), 1u);
  EXPECT_EQ(w.cell(GC_NEW_SPACE_FENCE), GsNewFence);
  lisp_obj unbound = w.cell(GC_UNBOUND_MARKER);
  EXPECT_EQ(text(w.car(unbound)), u"Unbound Value");
  // The oblist finds t and the special symbols.
  uint64_t found = 0;
  for (uint64_t i = 0; i < 29207; ++i) {
    lisp_obj e = object_words(w.cell(GC_OBLIST_VECTOR))[2 + i];
    if (e == t || e == empty || e == w.cell(GC_RUNSYS)) ++found;
  }
  EXPECT_EQ(found, 3u);
}

// Another thread asked for a collection before getstorage began (this
// thread is blocking_gc): getstorage stops at once, before it makes
// anything, the collection runs on the other thread, and after the release
// getstorage makes its objects as usual.
TEST(Getstorage, StopsFirstForACollectionAnotherThreadAskedFor) {
  tw::AllocWorld& aw = tw::AllocWorld::get();
  tw::World& w = aw.world();
  uint64_t tb = w.thread_block();
  std::atomic_ref<uint64_t> state(*gcstate_word(tb));
  // The thread holds the heap (the last getstorage kept it); the controller
  // marks it as it marks a thread in Lisp.
  uint64_t before = state.load();
  HANDLE ready = CreateSemaphoreA(nullptr, 0, 0xffffff, nullptr);
  HANDLE release = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(ready && release);
  auto* lock_slot = reinterpret_cast<HANDLE*>(tb + THREAD_BLOCK_GCLOCKID_OFFSET);
  HANDLE saved_lock = *lock_slot;
  *lock_slot = release;
  ready_for_gc = ready;
  ob_size = 0;
  uint64_t seq = aw.collections();
  state.store(GCSTATE_BLOCKING_GC);

  std::atomic<uint64_t> seen_state{99}, seen_ob_size{99}, seen_interrupt{0};
  std::atomic<bool> posted{false};
  std::thread controller([&] {
    posted = WaitForSingleObject(ready, 60000) == WAIT_OBJECT_0;  // a watchdog, not a timing
    seen_state = state.load();
    seen_ob_size = ob_size;
    seen_interrupt = *reinterpret_cast<uint64_t*>(tb + THREAD_BLOCK_INTERRUPT_WORD_OFFSET);
    aw.collect_now();  // the world's only Lisp thread is stopped
    for (;;) {
      uint64_t beside = GCSTATE_BESIDE_GC, blocked = GCSTATE_BLOCKED_BY_GC;
      if (state.compare_exchange_strong(beside, GCSTATE_FOREIGN)) break;
      if (state.compare_exchange_strong(blocked, GCSTATE_FOREIGN)) {
        SetEvent(release);
        break;
      }
      SwitchToThread();
    }
  });
  EXPECT_EQ(getstorage(), 0u);
  controller.join();
  EXPECT_TRUE(posted.load()) << "the controller was told once the heap was given up";
  EXPECT_TRUE(seen_state == GCSTATE_BESIDE_GC || seen_state == GCSTATE_BLOCKED_BY_GC)
      << gcstate_label(tb - THREAD_BLOCK_FROM_RECORD);
  EXPECT_EQ(seen_ob_size.load(), 0u) << "nothing was made before the stop";
  EXPECT_EQ(seen_interrupt.load(), ~uint64_t{0xff}) << "interrupts were deferred first";
  EXPECT_GT(aw.collections(), seq);
  EXPECT_EQ(state.load(), uint64_t(GCSTATE_LISPING));
  state.store(before);
  EXPECT_EQ(ob_size, 29207u);
  lisp_obj t = w.cell(GC_T);
  EXPECT_EQ(text(sym(t)[4]), u"t");
  EXPECT_EQ(sym(w.cell(GC_NIL_SYMBOL))[1], w.nil());
  EXPECT_EQ(WaitForSingleObject(ready, 0), WAIT_TIMEOUT) << "one post only";
  ready_for_gc = nullptr;
  *lock_slot = saved_lock;
  CloseHandle(ready);
  CloseHandle(release);
}

}  // namespace
