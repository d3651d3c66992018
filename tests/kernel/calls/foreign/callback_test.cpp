// Callbacks from native code into Lisp through thunks: qsort with Lisp
// comparators (also under the moving collector and with a throw over C),
// the argument block from native and from Lisp callers, the result rules,
// the paths by thread state, internal errors 41 and 42, and the thunk bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "c_call_record.h"
#include "callback_block.h"
#include "global_table.h"
#include "internal_error_codes.h"
#include "lisp_object.h"
#include "runtime_entry_offsets.h"
#include "threadctl.h"
#include "threadctl_offsets.h"
#include "tests/kernel/calls/foreign/foreign_fixture.h"
#include "tools/testworld/alloc_world.h"
#include "type_table.h"

extern "C" {
// Declares the start and end labels of one assembler routine. They are arrays, so that the bare
// name is the address of the code.
#define CB_CODE(name) extern const uint8_t name[], name##_end[];
CB_CODE(tw_cb_compare)
CB_CODE(tw_cb_compare_cons)
CB_CODE(tw_cb_compare_throw)
CB_CODE(tw_cb_constant)
CB_CODE(tw_cb_record)
CB_CODE(tw_cb_native)
CB_CODE(tw_call_slot_constants)
CB_CODE(tw_catch_k)
#undef CB_CODE
}

namespace {

using namespace lisp;
using namespace foreign_test;

constexpr unsigned kRelocate = 137, kValues = 125;
constexpr unsigned cInt = 0x531, cRaw = 0x679, cVoid = 0x651, cDouble = 0x4d1;
constexpr uint64_t kKeepHeap = 0x2;

class CallbackTest : public ForeignWorld {
 protected:
  void SetUp() override { set_up({cInt, cRaw, cVoid, cDouble}); }

  // Makes a function marked as foreign-callable. The constants in k go with the code, which is how
  // a test hands it a tag, a result or the address of a C++ buffer.
  lisp_obj callable(tw::code_range code, std::initializer_list<lisp_obj> k = {}) {
    return w_->function(code, k, kForeignCallable);
  }
  // Lisp calls native fn(a, b) through ff_funcall, integers in, a raw word out.
  uint64_t native(const void* fn, uint64_t a, uint64_t b, uint64_t flags = 0) {
    // The arguments go as type and value pairs, and the result list asks for a raw word. Callers
    // therefore compare with plain integers such as 1u, not with fixnums. Pointers travel as
    // integers too, so they have to lie within the fixnum range.
    lisp_obj ispec = L({w_->cell(cInt)});
    return ff({entry_vec(fn, flags), ispec, make_fixnum(int64_t(a)), ispec, make_fixnum(int64_t(b)),
               L({nil_, w_->cell(cRaw)})})
        .values[0];
  }
};

// ---- qsort ---------------------------------------------------------------------------

struct sort_job {
  // The native function takes just two integers, so everything qsort needs goes through one
  // pointer. The job lives on the test's stack, which is enough because the native call returns
  // before the test goes on.
  int32_t* data;
  size_t n;
  uint64_t thunk;
};
extern "C" uint64_t run_qsort(sort_job* job, uint64_t) {
  std::qsort(job->data, job->n, sizeof(int32_t),
             reinterpret_cast<int (*)(const void*, const void*)>(job->thunk));
  // A fixed answer, by which the test knows that qsort itself returned.
  return 1;
}

TEST_F(CallbackTest, QsortWithALispComparatorEqualsStdSort) {
  struct row {
    const char* what;
    tw::code_range code;
    size_t n;
    uint64_t flags;
    int64_t cap;
  } rows[] = {
      {"heap released", TW_RANGE(tw_cb_compare), 100000, 0, 0},
      {"heap kept", TW_RANGE(tw_cb_compare), 20000, kKeepHeap, 0},
      {"consing comparator, small nursery", TW_RANGE(tw_cb_compare_cons), 20000, 0, 64 << 10},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // The t beside the function asks for the machine result: qsort needs a C int from the
    // comparator, not a tagged fixnum. Entries are read by index, and thunk(0) below names this
    // first one.
    set_callbacks({L({callable(r.code), w_->t()})});
    // The copy is taken before sorting, so both sorts start from the same data.
    std::vector<int32_t> mine = random_ints(r.n, r.n), theirs = mine;
    sort_job job{mine.data(), mine.size(), thunk(0)};
    // The cap is in force just around the native call and is lifted right after it. With 64 << 10
    // = 65536 bytes, 20000 consing comparisons or more cannot all fit, so collections must fall
    // inside the sort.
    aw_->set_budget_cap(r.cap);
    uint64_t before = aw_->collections();
    EXPECT_EQ(native(reinterpret_cast<const void*>(&run_qsort), reinterpret_cast<uint64_t>(&job), 0,
                     r.flags),
              1u);
    uint64_t collections = aw_->collections() - before;
    aw_->set_budget_cap(0);
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(mine, theirs);
    if (r.cap) {
      EXPECT_GT(collections, 0u) << "the comparisons ran into collections";
    }
    // A comparator that raised an error could still return some number to qsort, so the count is
    // checked as well as the order.
    EXPECT_EQ(w_->internal_error_calls(), 0u);
  }
}

// A comparator that hands each answer to throw_over_c_by_returning: qsort
// still sorts with the integers, and the throw completes to the catch
// around the native call once qsort has returned.
TEST_F(CallbackTest, AComparatorThrowingOverCFinishesTheSortThenTheThrow) {
  lisp_obj tag = w_->symbol();
  std::vector<lisp_obj> vals{make_fixnum(3), make_fixnum(60)};
  // Packs the two values 3 and 60 into one object, which the comparator gets as a constant along
  // with the catch tag.
  lisp_obj package = tw::call(w_->entry_relay(kValues), vals).values[0];
  set_callbacks({callable(TW_RANGE(tw_cb_compare_throw), {tag, package})});
  std::vector<int32_t> mine = random_ints(2000, 7), theirs = mine;
  sort_job job{mine.data(), mine.size(), thunk(0)};
  lisp_obj ispec = L({w_->cell(cInt)});
  // The native call is wrapped in a Lisp function so that it can run inside the catch. It goes
  // through the apply entry, which takes the argument types and the argument values as two
  // separate lists.
  lisp_obj call = w_->function(
      TW_RANGE(tw_call_slot_constants),
      {make_fixnum(RUNTIME_ENTRY_SLOT_OFFSET(kFfApply)),
       entry_vec(reinterpret_cast<const void*>(&run_qsort), 0), L({nil_, w_->cell(cRaw)}),
       L({ispec, ispec}), L({make_fixnum(int64_t(reinterpret_cast<uint64_t>(&job))), make_fixnum(0)})});
  lisp_obj catcher = w_->function(TW_RANGE(tw_catch_k), {tag, nil_, call});
  // Taken before the call to check that the throw also unlinks the native-call records. A record
  // left on the chain would describe a stack frame that no longer exists.
  uint64_t clink_before = *reinterpret_cast<uint64_t*>(w_->thread_block() + THREAD_BLOCK_CLINK_OFFSET);
  lisp_call_result r = tw::call(catcher, {nil_});
  std::sort(theirs.begin(), theirs.end());
  EXPECT_EQ(mine, theirs);
  // Carry set marks a return of several values, and rax is then 16, eight for each of the two. The
  // values below are what the package held.
  ASSERT_EQ(r.carry, 1u);
  EXPECT_EQ(r.rax, 16u);
  EXPECT_EQ(r.values[0], make_fixnum(3));
  EXPECT_EQ(r.values[1], make_fixnum(60));
  EXPECT_EQ(*reinterpret_cast<uint64_t*>(w_->thread_block() + THREAD_BLOCK_CLINK_OFFSET), clink_before);
}

// ---- the argument block ----------------------------------------------------------------

alignas(16) uint64_t g_block[22];

using wide_fn = uint64_t (*)(uint64_t, double, uint64_t, double, uint64_t, double, uint64_t, double,
                             uint64_t, double, uint64_t, double, uint64_t, double, uint64_t, double,
                             uint64_t, double, uint64_t, double);
extern "C" uint64_t call_wide(uint64_t thunk, uint64_t) {
  auto f = reinterpret_cast<wide_fn>(thunk);
  // The n-th integer is n and the n-th double is n - 0.5, so a word that lands in the wrong place
  // can be recognised. The first six integers and the first eight doubles fill the registers. What
  // remains goes on the stack in argument order: 7, 8, 9, 8.5, 10, 9.5.
  return f(1, 0.5, 2, 1.5, 3, 2.5, 4, 3.5, 5, 4.5, 6, 5.5, 7, 6.5, 8, 7.5, 9, 8.5, 10, 9.5);
}

double bits_double(uint64_t b) {
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}

// A native caller's registers and stack words reach the block as documented:
// rdi..r9 in words 0-5, then the stack words in order, xmm0-7 below.
TEST_F(CallbackTest, TheBlockHoldsRegistersThenStackWordsAndTheXmmWordsBelow) {
  // The callback gets the buffer's address as a constant and copies its argument block there. The
  // copy starts with the eight xmm words, so word 0 of the block is g_block[8] and the first stack
  // word is g_block[14].
  set_callbacks({callable(TW_RANGE(tw_cb_record), {reinterpret_cast<uint64_t>(g_block)})});
  std::memset(g_block, 0, sizeof g_block);
  native(reinterpret_cast<const void*>(&call_wide), thunk(0), 0);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(bits_double(g_block[k]), 0.5 + k) << "xmm" << k;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(g_block[8 + i], uint64_t(i + 1)) << "register word " << i;
  // The stack words: the arguments past the registers, in argument order.
  EXPECT_EQ(g_block[14], 7u);
  EXPECT_EQ(g_block[15], 8u);
  EXPECT_EQ(g_block[16], 9u);
  // Integers and doubles share one run of stack words, so 8.5 stands between 9 and 10 and not in
  // an area of its own.
  EXPECT_EQ(bits_double(g_block[17]), 8.5);
  EXPECT_EQ(g_block[18], 10u);
  EXPECT_EQ(bits_double(g_block[19]), 9.5);
}

// foreign_callable_hook: a Lisp caller of a foreign-callable function
// presents the block a native caller with the same values would.
TEST_F(CallbackTest, ALispCallerBuildsTheSameBlock) {
  lisp_obj fn = callable(TW_RANGE(tw_cb_record), {reinterpret_cast<uint64_t>(g_block)});
  std::vector<lisp_obj> args;
  // Builds the same alternating arguments as call_wide, with the doubles boxed by hand. Each box
  // is two words, a header and the bits, and both are filled in before the reference is made.
  for (int i = 0; i < 10; ++i) {
    args.push_back(make_fixnum(i + 1));
    uint64_t* d = w_->allocate(16);
    d[0] = make_header(TYPE_DOUBLE_FLOAT);
    double v = 0.5 + i;
    std::memcpy(&d[1], &v, 8);
    args.push_back(ref(d));
  }
  std::memset(g_block, 0, sizeof g_block);
  EXPECT_EQ(tw::call(fn, args).values[0], make_fixnum(0));
  uint64_t from_lisp[22];
  // The second run writes into the same buffer, so the first result has to be copied away and the
  // buffer cleared.
  std::memcpy(from_lisp, g_block, sizeof g_block);
  set_callbacks({fn});
  std::memset(g_block, 0, sizeof g_block);
  native(reinterpret_cast<const void*>(&call_wide), thunk(0), 0);
  // Twenty words hold the arguments: 8 xmm, 6 register and 6 stack words. The message prints k -
  // 8, which numbers the first register word 0 and the xmm words from -8 to -1.
  for (int k = 0; k < 20; ++k) EXPECT_EQ(from_lisp[k], g_block[k]) << "word " << k - 8;
}

// ---- results ------------------------------------------------------------------------------

uint64_t g_rax;
double g_xmm0;
// The thunk is called twice because one C call reads just one result register: the integer type
// reads rax, the double type xmm0. One native call thus runs the callback two times, which matters
// wherever a test counts calls or errors.
extern "C" uint64_t call_for_results(uint64_t thunk, uint64_t) {
  g_rax = reinterpret_cast<uint64_t (*)()>(thunk)();
  g_xmm0 = reinterpret_cast<double (*)()>(thunk)();
  return 0;
}

TEST_F(CallbackTest, ResultRulesWithAndWithoutTheMachineResultFlag) {
  // Builds a two-word object from a header and one word of payload. A bignum keeps its magnitude
  // in the payload and its sign as a header flag, so big below is -0x123456789.
  auto boxed = [&](uint8_t type, uint64_t bits, uint8_t flags = 0) {
    uint64_t* o = w_->allocate(16);
    o[0] = make_header(type, flags, type == TYPE_BIGNUM ? 2 : 0);
    o[1] = bits;
    return ref(o);
  };
  uint64_t two_and_half;
  double d = 2.5;
  std::memcpy(&two_and_half, &d, 8);
  float s = -0.75f;
  uint32_t sbits;
  std::memcpy(&sbits, &s, 4);
  lisp_obj dbl = boxed(TYPE_DOUBLE_FLOAT, two_and_half);
  lisp_obj sgl = boxed(TYPE_SINGLE_FLOAT, sbits);
  lisp_obj big = boxed(TYPE_BIGNUM, 0x123456789, BIGNUM_NEGATIVE);
  // With the machine flag a fixnum, a character or a bignum arrives as a plain integer, the bignum
  // as 0 - 0x123456789 in two's complement. A double goes to xmm0 while rax still holds the tagged
  // reference, and nil stays nil. Without the flag the tagged word is passed as it is.
  struct row {
    lisp_obj value;
    bool machine;
    uint64_t rax;
    double xmm0;  // checked when not NaN
  } rows[] = {
      {make_fixnum(-5), true, uint64_t(-5), NAN},
      {make_fixnum(-5), false, make_fixnum(-5), NAN},
      {make_character(0x41), true, 0x41, NAN},
      {big, true, uint64_t(0) - 0x123456789, NAN},
      {dbl, true, dbl, 2.5},
      {dbl, false, dbl, NAN},
      {nil_, true, nil_, NAN},
  };
  for (const row& r : rows) {
    set_callbacks({L({callable(TW_RANGE(tw_cb_constant), {r.value}), r.machine ? w_->t() : nil_})});
    native(reinterpret_cast<const void*>(&call_for_results), thunk(0), 0);
    EXPECT_EQ(g_rax, r.rax) << std::hex << r.value << " machine " << r.machine;
    if (!std::isnan(r.xmm0)) {
      EXPECT_EQ(g_xmm0, r.xmm0);
    }
  }
  // A single float is tested apart from the table, since it comes back in the low 32 bits of xmm0
  // and would be misread through the double in g_xmm0.
  set_callbacks({L({callable(TW_RANGE(tw_cb_constant), {sgl}), w_->t()})});
  float got;
  // The plus turns the lambda, which captures nothing, into a plain function pointer that can be
  // cast to an address. The float's bits return as an integer, so the check does not depend on how
  // a native float result is handled.
  auto single_caller = +[](uint64_t thunk, uint64_t) -> uint64_t {
    float f = reinterpret_cast<float (*)()>(thunk)();
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
  };
  uint32_t b = uint32_t(native(reinterpret_cast<const void*>(single_caller), thunk(0), 0));
  std::memcpy(&got, &b, 4);
  EXPECT_EQ(got, -0.75f);
}

// Index outside callback_vector: error 41; an entry that is no
// foreign-callable function: error 42. The internal-error function's value
// reaches the native caller through the result rules.
TEST_F(CallbackTest, BadIndexesAndEntriesRaiseAndPassTheValueOn) {
  w_->reset_internal_errors(make_fixnum(-7));
  // An ordinary function in place of a foreign-callable one. The entry still has its t, so the
  // error function's -7 reaches the caller as a machine integer.
  set_callbacks({L({w_->function(TW_RANGE(tw_cb_constant), {make_fixnum(1)}), w_->t()})});
  native(reinterpret_cast<const void*>(&call_for_results), thunk(0), 0);
  EXPECT_EQ(tw_ie_log[2], make_fixnum(IE_CALLBACK_ENTRY));
  EXPECT_EQ(g_rax, uint64_t(-7)) << "the error's value through the machine-result rule";
  native(reinterpret_cast<const void*>(&call_for_results), thunk(5), 0);
  EXPECT_EQ(tw_ie_log[2], make_fixnum(IE_CALLBACK_INDEX));
  EXPECT_EQ(tw_ie_log[4], make_fixnum(5));
  // Index 5 has no entry and so no machine-result flag. The same -7 now arrives as a tagged
  // fixnum.
  EXPECT_EQ(g_rax, make_fixnum(-7));
  // Two native calls, each of which runs its thunk twice.
  EXPECT_EQ(w_->internal_error_calls(), 4u);
}

// ---- paths by thread state --------------------------------------------------------------

struct observed {
  uint64_t gcstate, clink, c_leaf, reentry_of_entered;
} g_seen;

// Runs as a native function called from the callback, so it sees the thread as the callback does.
// Its own call record is the newest on the chain, and the one that the thunk re-entered is found
// through previous.
extern "C" lisp_obj observe(uint64_t, uint64_t tb) {
  threadctl* r = reinterpret_cast<threadctl*>(tb + 0x40);
  g_seen.gcstate = uint64_t(r->gcstate);
  g_seen.c_leaf = r->c_leaf;
  // Newest: this observer's own record; the one before it was re-entered.
  auto* mine = reinterpret_cast<c_call_record*>(r->clink);
  g_seen.clink = mine->previous;
  g_seen.reentry_of_entered = reinterpret_cast<c_call_record*>(mine->previous)->reentry;
  return make_fixnum(1);
}

alignas(16) uint64_t g_leaf_area[16];
struct after_call {
  uint64_t gcstate, clink, c_leaf, reentry;
} g_after;

extern "C" uint64_t call_thunk_as(uint64_t thunk, uint64_t leaf) {
  threadctl* r = reinterpret_cast<threadctl*>(tw::World::get().thread_block() + 0x40);
  lisp_obj nil = tw::World::get().nil();
  // Imitates a thread that is inside a leaf routine by setting the two fields by hand. The stack
  // pointer is a made-up number that the test looks for in the temporary record.
  if (leaf) {
    r->c_leaf = reinterpret_cast<uint64_t>(g_leaf_area);
    r->c_leaf_sp = 0x1230;
  }
  reinterpret_cast<uint64_t (*)()>(thunk)();
  // The state is copied before c_leaf is reset below, so that the test sees what the thunk left
  // behind.
  g_after = {uint64_t(r->gcstate), uint64_t(r->clink), r->c_leaf,
             reinterpret_cast<c_call_record*>(r->clink)->reentry};
  // Put back to nil even when no leaf was set. Otherwise later calls on this thread would take it
  // to be inside a leaf routine still.
  r->c_leaf = nil;
  return 0;
}

TEST_F(CallbackTest, PathsByThreadState) {
  set_callbacks({callable(TW_RANGE(tw_cb_native), {reinterpret_cast<uint64_t>(&observe)})});
  uint64_t t = thunk(0);
  // Released: the callback takes the heap and gives it back.
  native(reinterpret_cast<const void*>(&call_thunk_as), t, 0, 0);
  EXPECT_EQ(g_seen.gcstate, 0u) << "lisping inside";
  // The reentry word is set while the callback runs and is 0 again afterwards, so the record can
  // be entered anew.
  EXPECT_NE(g_seen.reentry_of_entered, 0u) << "the re-entered record names the entry frame";
  EXPECT_EQ(g_after.gcstate, 1u) << "foreign again after";
  EXPECT_EQ(g_after.reentry, 0u);
  // Kept (flag 0x2): lisping throughout, no change.
  native(reinterpret_cast<const void*>(&call_thunk_as), t, 0, kKeepHeap);
  EXPECT_EQ(g_seen.gcstate, 0u);
  EXPECT_EQ(g_after.gcstate, 0u) << "a kept heap stays lisping";
  // Inside a leaf routine: a temporary record at c_leaf + 0x30, c_leaf nil
  // during the call and restored after.
  native(reinterpret_cast<const void*>(&call_thunk_as), t, 1, kKeepHeap);
  // 0x30 bytes are six words, so the temporary record starts at g_leaf_area[6] and its third word
  // is g_leaf_area[8].
  EXPECT_EQ(g_seen.clink, reinterpret_cast<uint64_t>(g_leaf_area) + 0x30);
  EXPECT_EQ(g_seen.c_leaf, nil_);
  EXPECT_EQ(g_leaf_area[6 + 2], 0x1230u) << "its lisp_sp is c_leaf_sp";
  EXPECT_EQ(g_after.c_leaf, reinterpret_cast<uint64_t>(g_leaf_area));
  EXPECT_EQ(g_after.gcstate, 0u);
}

// ---- exports for native code ---------------------------------------------------------

extern "C" uint64_t lisp_value(int64_t index);
extern "C" uint64_t internal_lisp_format(uint64_t object);
uint64_t g_values[3];
// Index 1 is the last element of the two-element vector and index 2 is one past it, so the two
// calls lie on either side of the bound.
extern "C" uint64_t read_exports(uint64_t object, uint64_t) {
  g_values[0] = lisp_value(1);
  g_values[1] = lisp_value(2);
  g_values[2] = internal_lisp_format(object);
  return 0;
}
lisp_obj g_printed_flag = 0;
lisp_obj printer(lisp_obj flag, uint64_t) {
  g_printed_flag = flag;
  return make_fixnum(11);
}

// lisp_value hands out registered values (an index outside the vector:
// error 41 and the error function's value); internal_lisp_format runs the
// printer with t and the object.
TEST_F(CallbackTest, ValuesAndThePrinterForNativeCode) {
  lisp_obj values_holder = w_->symbol();
  w_->cell(0x209) = values_holder;
  // The header and two elements need 24 bytes. The 32 requested keep the size a multiple of 16.
  uint64_t* v = w_->allocate(32);
  v[0] = make_short_vector_header(0x60, 2);
  v[1] = make_fixnum(100);
  v[2] = nil_;
  // The cell holds a symbol, not the vector itself. The vector goes into word 1 of that symbol and
  // is reached through it.
  object_words(values_holder)[1] = ref(v);
  w_->cell(0x2c9) = w_->native_relay(printer, false);
  w_->reset_internal_errors(make_fixnum(-1));
  native(reinterpret_cast<const void*>(&read_exports), 123, 0);
  // Index 1 gives the second element, so counting starts at 0. Had it started at 1, the result
  // would be the fixnum 100.
  EXPECT_EQ(g_values[0], nil_);
  // The error function's value comes back still tagged, as does the printer's 11 below: these
  // exports convert nothing to machine integers.
  EXPECT_EQ(g_values[1], make_fixnum(-1));
  EXPECT_EQ(tw_ie_log[2], make_fixnum(IE_CALLBACK_INDEX));
  EXPECT_EQ(tw_ie_log[4], make_fixnum(2));
  EXPECT_EQ(g_values[2], make_fixnum(11));
  EXPECT_EQ(g_printed_flag, w_->t());
}

// ---- the thunk ----------------------------------------------------------------------------

TEST_F(CallbackTest, ThunkBytesAndRelocation) {
  uint64_t t = thunk(5);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(t);
  const uint8_t expect[] = {0x48, 0x8d, 0x44, 0x24, 0x08, 0x49, 0xc7, 0xc3, 0x05, 0x00, 0x00,
                            0x00, 0x4c, 0x8b, 0x15, 0x03, 0x00, 0x00, 0x00, 0x49, 0xff, 0xe2};
  // The code is 22 = 0x16 bytes long and is followed directly by the 8-byte address of the target.
  // The index 5 stands in bytes 8 to 11, low byte first.
  EXPECT_EQ(std::memcmp(p, expect, sizeof expect), 0);
  uint64_t target;
  std::memcpy(&target, p + 0x16, 8);
  EXPECT_EQ(target, reinterpret_cast<uint64_t>(tw::kernel_symbol("lisp_addr_call")));
  // The target is overwritten on purpose, so that the relocation entry has something to repair. If
  // it did nothing, the junk would still be there at the second read.
  uint64_t junk = 0x1111;
  std::memcpy(reinterpret_cast<uint8_t*>(t) + 0x16, &junk, 8);
  EXPECT_EQ(tw::call1(w_->entry_relay(kRelocate), {make_fixnum(int64_t(t))}), nil_);
  std::memcpy(&target, p + 0x16, 8);
  EXPECT_EQ(target, reinterpret_cast<uint64_t>(tw::kernel_symbol("lisp_addr_call")));
  // Address 0 stands for no thunk: the entry has to return nil without touching memory there.
  EXPECT_EQ(tw::call1(w_->entry_relay(kRelocate), {make_fixnum(0)}), nil_);
  // A negative index is sign-extended.
  const uint8_t* q = reinterpret_cast<const uint8_t*>(thunk(-2));
  // As a 32-bit number -2 is fe ff ff ff, low byte first. Bytes 8 and 11 are the two ends of that
  // field.
  EXPECT_EQ(q[8], 0xfe);
  EXPECT_EQ(q[11], 0xff);
}

}  // namespace
