// The frame walker: a stack entered from C++ through the native-callable
// entry, leaving for native code through the native-call sequence and
// re-entering Lisp, listed newest first; and the one-step rules of next_frame
// on hand-made frames.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "c_call_record.h"
#include "global_table.h"
#include "kernel/calls/frames.h"
#include "lisp_frame.h"
#include "threadctl_offsets.h"
#include "tools/testworld/testworld.h"

using lisp::make_fixnum;

namespace {

tw::World& W() { return tw::World::get(); }

std::vector<stack_item> walked;
lisp_obj reenter_symbol;
// Read while the stack is still there.
uint64_t entry_link, record_reentry, record_lisp_sp, bottom_previous;
uint64_t grabbed, grabbed_bad, bad_frame;
std::vector<lisp_obj> lisp_walk;  // next_frame_fp from f4 on, called from Lisp

constexpr unsigned kSlotNextFrameFp = 56;

lisp_obj walk_here(lisp_obj, uint64_t block) {
  stack_item items[32];
  walk_context cx{W().nil(), block};
  size_t n = walk_lisp_stack(cx, block, items, 32);
  walked.assign(items, items + std::min<size_t>(n, 32));
  if (n == 8) {
    entry_link = reinterpret_cast<lisp_frame*>(items[2].frame)->link;
    record_reentry = reinterpret_cast<c_call_record*>(items[3].record)->reentry;
    record_lisp_sp = reinterpret_cast<c_call_record*>(items[3].record)->lisp_sp;
    bottom_previous = reinterpret_cast<c_call_record*>(items[7].record)->previous;
    // The native stack browser's step, and its answer to a bad frame.
    grabbed = grab_next_frame(items[0].frame, W().nil(), W().nil(), 0);
    alignas(16) static uint64_t bad[8];
    bad[1] = make_fixnum(5);
    bad_frame = uint64_t(bad);
    grabbed_bad = grab_next_frame(bad_frame, W().nil(), W().nil(), 0);
    // The Lisp entry walks the same stack from inside a further callback.
    lisp_obj step = W().entry_relay(kSlotNextFrameFp);
    lisp_walk.clear();
    for (lisp_obj f = items[0].frame; f != W().nil() && lisp_walk.size() < 8;) {
      f = tw::call1(step, {f, W().nil()});
      lisp_walk.push_back(f);
    }
  }
  return make_fixnum(int64_t(n));
}

lisp_obj reenter(lisp_obj arg, uint64_t) {
  return tw::call1(reenter_symbol, {arg});
}

TEST(FrameWalk, ListsLispFramesAcrossNativeCodeBracketedByItsRecord) {
  // C++ -> entry -> f1 -> f2 -> native (released) -> entry -> f3 -> f4 -> native walk.
  lisp_obj f4 = W().native_relay(walk_here, false);
  lisp_obj f3 = W().symbol_relay(W().symbol(f4));
  reenter_symbol = W().symbol(f3);
  lisp_obj f2 = W().native_relay(reenter, true);
  lisp_obj f1 = W().symbol_relay(W().symbol(f2));
  lisp_obj n = tw::call1(W().symbol(f1), {make_fixnum(1)});
  ASSERT_EQ(n, make_fixnum(8));
  ASSERT_EQ(walked.size(), 8u);
  struct Expect { stack_item::kind_t kind; uint64_t function; };
  Expect expect[] = {
      {stack_item::lisp_frame, f4},
      {stack_item::lisp_frame, f3},
      {stack_item::lisp_frame, FRAME_MARKER_NATIVE_ENTRY},
      {stack_item::native_code, 0},
      {stack_item::lisp_frame, f2},
      {stack_item::lisp_frame, f1},
      {stack_item::lisp_frame, FRAME_MARKER_NATIVE_ENTRY},
      {stack_item::end, 0},
  };
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(walked[i].kind, expect[i].kind) << "item " << i;
    if (expect[i].kind == stack_item::lisp_frame) {
      EXPECT_EQ(walked[i].function, expect[i].function) << "item " << i;
    }
  }
  // The native code is bracketed by f2's record: it was made in f2's frame,
  // and the re-entry frame's link is its reentry word while the callback ran.
  EXPECT_EQ(record_lisp_sp, walked[4].frame);
  EXPECT_EQ(entry_link, record_reentry);
  EXPECT_EQ(bottom_previous, kCallRecordChainEnd);
  EXPECT_EQ(grabbed, walked[1].frame);
  EXPECT_EQ(grabbed_bad, bad_frame) << "a walk error gives the frame back unchanged";
  // next_frame_fp reports f3, the re-entry frame, then f1: the frame that
  // called out (f2) gives way to its caller, and the bottom entry frame is
  // not reported.
  std::vector<lisp_obj> expect_walk = {walked[1].frame, walked[2].frame, walked[5].frame, W().nil()};
  EXPECT_EQ(lisp_walk, expect_walk);
  // Frames lie at increasing addresses from the newest.
  for (size_t i : {0, 1, 4, 5}) EXPECT_LT(walked[i].frame, walked[i + 1].frame);
}

// break_on_exit_control on the frame of f2 (a native relay called by f1),
// run from inside f2's native call while the frames are live.
struct BreakOnExit {
  uint64_t original = 0, planted = 0, saved = 0, restored = 0;
  uint64_t step_while_planted = 0, expected_step = 0;
  lisp_call_result after_set{}, after_second{}, after_clear{};
} boe;

lisp_obj check_break_on_exit(lisp_obj, uint64_t block) {
  constexpr unsigned kSlotBreakOnExitControl = 177;
  stack_item items[8];
  walk_context cx{W().nil(), block};
  walk_lisp_stack(cx, block, items, 8);
  uint64_t f2 = items[0].frame, f1 = items[1].frame;
  lisp_obj control = W().entry_relay(kSlotBreakOnExitControl);
  lisp_obj nil = W().nil();
  uint64_t& ret = *reinterpret_cast<uint64_t*>(f1 - 8);
  boe.original = ret;
  tw::call(control, {make_fixnum(0), nil, f2, nil});
  boe.planted = ret;
  boe.after_set = tw::call(control, {make_fixnum(2), nil, f2, nil});
  tw::call(control, {make_fixnum(0), nil, f2, W().t()});
  boe.after_second = tw::call(control, {make_fixnum(2), nil, f2, nil});
  boe.saved = reinterpret_cast<lisp_frame*>(f1)->word4;
  // f1's pc is now the stub; the walker takes word 4 instead.
  walk_context wcx{W().nil(), 0};
  prelinkerr = 0;
  uint64_t stack_base = *reinterpret_cast<uint64_t*>(block + THREAD_BLOCK_STACK_BASE_OFFSET);
  boe.step_while_planted = next_frame(wcx, f1, stack_base, 0, nil, 0);
  boe.expected_step = prelinkerr == 0 ? items[2].frame : 1;
  tw::call(control, {make_fixnum(1), nil, f2, nil});
  boe.restored = ret;
  boe.after_clear = tw::call(control, {make_fixnum(2), nil, f2, nil});
  return nil;
}

TEST(BreakOnExit, PlantsQueriesAndRemovesTheStub) {
  lisp_obj f2 = W().native_relay(check_break_on_exit, false);
  lisp_obj f1 = W().symbol_relay(W().symbol(f2));
  tw::call(W().symbol(f1), {});
  lisp_obj t = W().t(), nil = W().nil();
  EXPECT_EQ(boe.planted, uint64_t(tw::kernel_symbol("break_on_exit_return_only")));
  EXPECT_EQ(boe.after_set.values[0], t);
  EXPECT_EQ(boe.after_set.values[1], nil);
  EXPECT_EQ(boe.after_second.values[1], t) << "the stub kind changes";
  EXPECT_EQ(boe.saved, boe.original) << "setting twice keeps the first return address";
  EXPECT_EQ(boe.step_while_planted, boe.expected_step) << "stepped through the saved address";
  EXPECT_EQ(boe.restored, boe.original);
  EXPECT_EQ(boe.after_clear.values[0], nil);
  EXPECT_EQ(boe.after_clear.values[1], nil);
}

// The Lisp-callable frame entries, run from inside a native call of f2
// (called by f1 with one argument through the saving trampoline).
struct FrameEntries {
  lisp_obj f1_fn = 0, f2_fn = 0;
  uint64_t f1 = 0, f2 = 0;
  lisp_obj arg_count = 0, word1 = 0, word1_raw = 0, kind2 = 0, kind4 = 0, set = 0, word4 = 0;
  lisp_obj real = 0, fd_count = 0, fd_itself = 0, fd_slot2 = 0, f1_word3_linked = 0;
  lisp_obj f1_word3_cleared = 0, fd1_next = 0, list_head = 0;
} fe;

lisp_obj structure(std::initializer_list<lisp_obj> slots) {
  uint64_t* s = W().allocate(8 + 8 * slots.size());
  s[0] = (slots.size() << 8) | 0x8f;
  size_t i = 1;
  for (lisp_obj v : slots) s[i++] = v;
  return lisp::tagged_reference(uint64_t(s), lisp::TAG_OTHER);
}

lisp_obj probe_frames(lisp_obj, uint64_t block) {
  stack_item items[8];
  walk_context cx{W().nil(), block};
  walk_lisp_stack(cx, block, items, 8);
  lisp_obj nil = W().nil();
  fe.f2 = items[0].frame;
  fe.f1 = items[1].frame;
  auto entry = [](unsigned slot) { return W().entry_relay(slot); };
  fe.arg_count = tw::call1(entry(166), {fe.f2, nil, nil});
  fe.word1 = tw::call1(entry(57), {nil, fe.f2, make_fixnum(8), make_fixnum(1)});
  fe.word1_raw = tw::call1(entry(57), {nil, fe.f2, make_fixnum(8), make_fixnum(0)});
  fe.kind2 = tw::call1(entry(57), {nil, fe.f2, make_fixnum(8), make_fixnum(2)});
  fe.kind4 = tw::call1(entry(57), {nil, fe.f2, make_fixnum(8), make_fixnum(4)});
  fe.set = tw::call1(entry(58), {nil, fe.f2, make_fixnum(0x20), make_fixnum(42)});
  fe.word4 = reinterpret_cast<lisp_frame*>(fe.f2)->word4;
  fe.real = tw::call1(entry(55), {nil, fe.f2});
  // Descriptors: fd1 for f2 (linked into f1's word 3), fd2 for f1 after it.
  lisp_obj fd1 = structure({nil, fe.f2, nil, nil, nil, nil, nil, nil});
  lisp_obj fd2 = structure({nil, fe.f1, nil, nil, nil, nil, nil, nil});
  tw::call(entry(75), {fd1, nil});
  fe.f1_word3_linked = reinterpret_cast<lisp_frame*>(fe.f1)->count;
  fe.fd_slot2 = lisp::object_words(fd1)[1 + 2];
  fe.fd_itself = tw::call1(entry(166), {fe.f2, nil, W().t()});
  fe.fd_count = tw::call1(entry(166), {fe.f2, nil, nil});
  tw::call(entry(75), {fd2, fd1});
  fe.fd1_next = lisp::object_words(fd1)[1 + 7];
  fe.list_head = *reinterpret_cast<lisp_obj*>(block + THREAD_BLOCK_FRAME_DESCRIPTOR_LIST_OFFSET);
  tw::call(entry(167), {fd1});
  fe.f1_word3_cleared = reinterpret_cast<lisp_frame*>(fe.f1)->count;
  *reinterpret_cast<lisp_obj*>(block + THREAD_BLOCK_FRAME_DESCRIPTOR_LIST_OFFSET) = nil;
  reinterpret_cast<lisp_frame*>(items[2].frame)->count = nil;
  return nil;
}

TEST(FrameEntries, ReadEditAndAnnotateFramesOfTheCurrentThread) {
  fe.f2_fn = W().native_relay(probe_frames, false);
  fe.f1_fn = W().symbol_relay(W().symbol(fe.f2_fn));
  tw::call(fe.f1_fn, {make_fixnum(1)});
  lisp_obj nil = W().nil();
  EXPECT_EQ(fe.arg_count, make_fixnum(1)) << "f1 called f2 with one argument, homed";
  EXPECT_EQ(fe.word1, fe.f2_fn);
  EXPECT_EQ(fe.word1_raw, make_fixnum(int64_t(fe.f2_fn)));
  EXPECT_EQ(fe.kind2, nil);
  EXPECT_EQ(fe.kind4, nil);
  EXPECT_EQ(fe.set, make_fixnum(42));
  EXPECT_EQ(fe.word4, make_fixnum(42));
  EXPECT_EQ(fe.real, fe.f2);
  EXPECT_EQ(fe.fd_slot2, lisp_obj(-int64_t(make_fixnum(1)))) << "the saved word 3";
  EXPECT_TRUE(lisp::otherp(fe.f1_word3_linked));
  EXPECT_EQ(fe.fd_itself, fe.f1_word3_linked) << "fp_arg_count gives the descriptor when asked";
  EXPECT_EQ(fe.fd_count, make_fixnum(1)) << "and the count it saved otherwise";
  EXPECT_TRUE(lisp::otherp(fe.fd1_next));
  EXPECT_EQ(fe.list_head, fe.f1_word3_linked) << "fd1 heads the thread's list";
  EXPECT_EQ(fe.f1_word3_cleared, nil) << "fd_clear_arg_count cleared the linked word";
}

TEST(FrameEntries, NewestFrameOfAnotherThreadIsItsNewestRecordsFrame) {
  constexpr unsigned kSlotNewestFrameFp = 80;
  uint64_t* other = W().allocate(THREADCTL_BLOCK_SIZE);
  uint64_t block = uint64_t(other) + THREADCTL_RECORD_IN_ALLOCATION + THREAD_BLOCK_FROM_RECORD;
  lisp_obj thread = block - THREAD_BLOCK_FROM_RECORD + THREAD_OBJECT_FROM_RECORD;
  c_call_record rec{kCallRecordChainEnd, 0, 0x12340, W().nil(), W().nil(), W().nil()};
  uint64_t& clink = *reinterpret_cast<uint64_t*>(block + THREAD_BLOCK_CLINK_OFFSET);
  lisp_obj newest = W().entry_relay(kSlotNewestFrameFp);
  struct Case { uint64_t clink; lisp_obj expected; };
  for (Case c : {Case{uint64_t(&rec), 0x12340}, Case{0, W().nil()},
                 Case{kCallRecordChainEnd, W().nil()}}) {
    clink = c.clink;
    EXPECT_EQ(tw::call1(newest, {thread}), c.expected);
  }
}

// A hand-made compiled function whose code starts with the given bytes.
struct FakeFunction {
  std::vector<uint8_t> code;
  lisp_obj fn;
  FakeFunction(std::vector<uint8_t> bytes, uint8_t kind) : code(std::move(bytes)) {
    code.resize(64, 0xcc);
    uint64_t* cv = W().allocate(16 + code.size());
    cv[0] = 0x77;
    cv[1] = make_fixnum(int64_t(code.size() / 2));
    std::memcpy(&cv[2], code.data(), code.size());
    uint64_t* f = W().allocate(80);
    f[0] = lisp::make_header(0x88, kind);
    f[1] = uint64_t(&cv[2]);
    for (int i = 2; i < 9; ++i) f[i] = W().nil();
    f[4] = lisp::tagged_reference(uint64_t(cv), lisp::TAG_OTHER);
    fn = lisp::tagged_reference(uint64_t(f), lisp::TAG_OTHER);
  }
  uint64_t entry() const { return lisp::object_words(fn)[1]; }
};

TEST(NextFrame, DecodesThePrologueAtTheCodeStart) {
  struct Case { std::vector<uint8_t> bytes; uint8_t kind; uint64_t size; };
  std::vector<uint8_t> pad16(16, 0x90);
  auto at16 = [&](std::vector<uint8_t> b) { b.insert(b.begin(), pad16.begin(), pad16.end()); return b; };
  std::vector<Case> cases = {
      {{0x48, 0x83, 0xec, 0x58}, 0x80, 0x60},
      {{0x3f, 0x83, 0xec, 0x58}, 0x80, 0x60},
      {{0x48, 0x81, 0xec, 0x08, 0x01, 0x00, 0x00}, 0x80, 0x110},
      {{0x3f, 0x81, 0xec, 0x08, 0x01, 0x00, 0x00}, 0x80, 0x110},
      {at16({0x48, 0x83, 0xec, 0x18}), 0x90, 0x20},
  };
  alignas(16) uint64_t stack[128] = {};
  walk_context cx{W().nil(), 0};
  uint64_t frame = uint64_t(&stack[64]);
  for (const Case& c : cases) {
    FakeFunction f(c.bytes, c.kind);
    stack[64 + 1] = f.fn;
    stack[63] = f.entry() + 20;  // the pc: a return address inside the code
    prelinkerr = 0;
    EXPECT_EQ(next_frame(cx, frame, frame + 0x1000, 0, W().nil(), 0), frame + c.size);
    EXPECT_EQ(prelinkerr, 0u);
  }
}

TEST(NextFrame, RecordsWalkErrors) {
  alignas(16) uint64_t stack[128] = {};
  walk_context cx{W().nil(), 0};
  uint64_t frame = uint64_t(&stack[64]);
  struct Case { uint64_t word0, word1, pc; uint64_t code; };
  FakeFunction good({0x48, 0x83, 0xec, 0x58}, 0x80);
  FakeFunction bad({0x55, 0x48, 0x89, 0xe5}, 0x80);
  // A function object outside the heap and the static functions.
  alignas(16) uint64_t stray[10] = {lisp::make_header(0x88, 0x80), good.entry()};
  lisp_obj outside_heap = lisp::tagged_reference(uint64_t(stray), lisp::TAG_OTHER);
  std::vector<Case> cases = {
      {frame + 0x100, 0x10006, 0, kWalkBadMarker},                 // invalid marker
      {frame - 0x10, FRAME_MARKER_RUNTIME, 0, kWalkBadMarker},     // link below the frame
      {frame + 0x10000, FRAME_MARKER_RUNTIME, 0, kWalkBadMarker},  // beyond the stack base
      {0, bad.fn, bad.entry() + 8, kWalkBadPrologue},
      {0, good.fn, good.entry() + 200, kWalkBadPrologue},          // pc outside the code
      {0, make_fixnum(5), 0, kWalkBadFunction},
      {0, outside_heap, good.entry() + 8, kWalkBadFunction},
      // A garbage word 1 (a frame sampled before its function was stored)
      // pointing at unmapped memory: refused by its range, never read.
      {0, lisp::tagged_reference(0x1000, lisp::TAG_OTHER), good.entry() + 8, kWalkBadFunction},
  };
  for (const Case& c : cases) {
    stack[64] = c.word0;
    stack[65] = c.word1;
    stack[63] = c.pc;
    prelinkerr = 0;
    next_frame(cx, frame, frame + 0x1000, 0, W().nil(), 0);
    EXPECT_EQ(prelinkerr, frame) << "case " << (&c - cases.data());
    EXPECT_EQ(prelinknum, c.code) << "case " << (&c - cases.data());
  }
  prelinkerr = 0;
}

// The stack-overflow trap (ja +1; 0x1e) of the first symbol trampoline body
// at or after the address.
uint64_t trap_byte_from(uint64_t at) {
  auto* b = reinterpret_cast<const uint8_t*>(at);
  for (int i = 0; i < 64; ++i)
    if (b[i] == 0x77 && b[i + 1] == 0x01 && b[i + 2] == 0x1e) return at + i + 2;
  return 0;
}

// A frame stopped at the trampoline's overflow trap was never entered by its
// function, so its word 0 is the link: the walker knows such a pc by its trap
// byte in zylmalloc memory, where a thread's trampoline copy lies. The same
// byte in the kernel's own text is no trampoline copy.
TEST(NextFrame, APcAtTheOverflowTrapOfTheThreadsTrampolineCopyTakesTheLink) {
  alignas(16) uint64_t stack[128] = {};
  walk_context cx{W().nil(), 0};
  uint64_t frame = uint64_t(&stack[64]);
  FakeFunction good({0x48, 0x83, 0xec, 0x58}, 0x80);
  uint64_t block = W().thread_block();
  uint64_t copy_trap = trap_byte_from(block);
  uint64_t kernel_body = *reinterpret_cast<uint64_t*>(block - 0x40) - 8;
  uint64_t kernel_trap = trap_byte_from(kernel_body);
  ASSERT_NE(copy_trap, 0u);
  ASSERT_NE(kernel_trap, 0u);
  struct Case { uint64_t pc, error; };
  const Case cases[] = {
      {copy_trap, 0},
      {kernel_trap, kWalkBadPrologue},  // decoded as entered: the pc is outside its code
  };
  for (const Case& c : cases) {
    stack[64] = frame + 0x100;
    stack[65] = good.fn;
    stack[63] = c.pc;
    prelinkerr = 0;
    uint64_t next = next_frame(cx, frame, frame + 0x1000, 0, W().nil(), 0);
    EXPECT_EQ(prelinkerr, c.error ? frame : 0) << std::hex << c.pc;
    if (c.error)
      EXPECT_EQ(prelinknum, c.error);
    else
      EXPECT_EQ(next, frame + 0x100) << "the link word";
  }
  prelinkerr = 0;
}

TEST(NextFrame, FunctionSubsumesPcGivesTheOffsetInTheCodeVector) {
  FakeFunction f({0x48, 0x83, 0xec, 0x58}, 0x80);
  EXPECT_EQ(func_subsumes_pc(W().nil(), f.fn, f.entry() + 10), 10u);
  EXPECT_EQ(func_subsumes_pc(W().nil(), f.fn, f.entry() + 64), W().nil());
  EXPECT_EQ(func_subsumes_pc(W().nil(), make_fixnum(1), f.entry()), W().nil());
}

}  // namespace
