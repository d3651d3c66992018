// Calls between code vectors: through symbols with 0 to 6 arguments and each
// trampoline entry, through apply with spread lists, closures, funcall_check,
// the diversions of undefined, macro and interpreted functions, multiple
// values and the internal errors those paths raise.
#include <gtest/gtest.h>

#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <vector>

#include "global_table.h"
#include "internal_errors.h"
#include "kernel/calls/calls_cells.h"
#include "threadctl_offsets.h"
#include "tools/testworld/testworld.h"

using lisp::make_fixnum;

namespace {

// Slot numbers for entry_relay. The second entry switches the trampoline kind for the calls that
// follow, so a test that changes it has to put kind 1 back.
constexpr unsigned kSlotLispApply = 2;
constexpr unsigned kSlotSetTrampReg = 198;

tw::World& W() { return tw::World::get(); }

// Consecutive values: fixnums(4, 20) gives 20, 21, 22 and 23, and a count of zero gives an empty
// vector.
std::vector<lisp_obj> fixnums(int n, int from = 1) {
  std::vector<lisp_obj> v;
  for (int i = 0; i < n; ++i) v.push_back(make_fixnum(from + i));
  return v;
}

// The expected result of tw_sum: each argument is multiplied by its position, counted from 1, so
// that exchanged arguments show. 10 and 11 give 10 + 22 = 32, while 11 and 10 would give 31. No
// arguments give 0.
int64_t weighted_sum(const std::vector<lisp_obj>& v) {
  int64_t s = 0;
  for (size_t i = 0; i < v.size(); ++i) s += int64_t(i + 1) * lisp::fixnum_value(v[i]);
  return s;
}

// tw::call is given its arguments as a braced list, so a vector has to be unpacked by size. Six is
// the limit; a longer vector records a failure and returns a zeroed result without calling.
lisp_call_result call_vec(lisp_obj f, const std::vector<lisp_obj>& args) {
  lisp_call_result r{};
  switch (args.size()) {
    case 0: return tw::call(f, {});
    case 1: return tw::call(f, {args[0]});
    case 2: return tw::call(f, {args[0], args[1]});
    case 3: return tw::call(f, {args[0], args[1], args[2]});
    case 4: return tw::call(f, {args[0], args[1], args[2], args[3]});
    case 5: return tw::call(f, {args[0], args[1], args[2], args[3], args[4]});
    case 6: return tw::call(f, {args[0], args[1], args[2], args[3], args[4], args[5]});
    default: ADD_FAILURE() << "too many arguments"; return r;
  }
}

// Gives the kernel's own apply function object, called directly and not through a runtime-entry
// relay. The apply tests use both routes.
lisp_obj static_apply() { return reinterpret_cast<uint64_t>(tw::kernel_symbol("function_lisp_apply")) + 0x12; }

// how selects the trampoline entry the relay uses. Two arguments are 10 and 11 and must give 32; a
// lost, added or exchanged argument changes the sum.
TEST(SymbolCall, EveryEntryPassesZeroToSixArgumentsAndTheCount) {
  lisp_obj sum = W().symbol(W().function(TW_RANGE(tw_sum)));
  for (int how = 0; how <= 1; ++how) {
    lisp_obj relay = W().symbol_relay(sum, how);
    for (int n = 0; n <= 6; ++n) {
      std::vector<lisp_obj> args = fixnums(n, 10);
      lisp_call_result r = call_vec(relay, args);
      // A clear carry flag means a single value was returned.
      EXPECT_EQ(r.carry, 0u) << "entry " << how << ", " << n << " arguments";
      EXPECT_EQ(r.values[0], make_fixnum(weighted_sum(args))) << "entry " << how << ", n " << n;
    }
  }
}

TEST(SymbolCall, TwoArgumentEntrySetsTheCountItself) {
  lisp_obj count = W().symbol(W().function(TW_RANGE(tw_count)));
  // The relay arrives with a count of 5; the two-argument entry passes 2.
  lisp_call_result r = call_vec(W().symbol_relay(count, 2), fixnums(5));
  EXPECT_EQ(r.values[0], make_fixnum(2));
}

// The count is held as a fixnum, eight times the number of arguments. Fifteen is 0x78, the largest
// such value within seven bits; sixteen would be 0x80 and mask to zero.
TEST(SymbolCall, CountByteCarriesAtMostFifteenArguments) {
  lisp_obj count = W().symbol(W().function(TW_RANGE(tw_count)));
  // al = 0x88 (17 arguments) is masked with 0x7f: a count of 1.
  lisp_obj relay = W().function(TW_RANGE(tw_relay_count_byte_88), {count});
  EXPECT_EQ(tw::call1(relay, {}), make_fixnum(1));
}

TEST(SymbolCall, CountingKindsGoToCountCall) {
  lisp_obj set_kind = W().entry_relay(kSlotSetTrampReg);
  uint64_t* count_call = lisp::runtime_entry_slot(W().nil(), 15);
  // The slot is shared by the whole world, so the old entry is kept and put back at the end. The
  // loop uses EXPECT and not ASSERT, so a failed check still reaches the restore.
  uint64_t saved = *count_call;
  *count_call = uint64_t(tw_count_call);  // counts, then enters the function
  lisp_obj relay = W().symbol_relay(W().symbol(W().function(TW_RANGE(tw_sum))));
  // Kind 1 comes last, which also leaves it in force for the tests that follow.
  for (int kind : {2, 3, 1}) {
    tw::call(set_kind, {make_fixnum(kind)});
    // Cleared after the kind is switched, so that only the call below is counted.
    tw_count_calls = 0;
    // Three ones give 1 + 2 + 3 = 6, so the detour through the counter must leave the arguments
    // untouched.
    EXPECT_EQ(tw::call1(relay, {make_fixnum(1), make_fixnum(1), make_fixnum(1)}), make_fixnum(6))
        << "kind " << kind;
    // Two calls: the entry's call of the relay, the relay's of the symbol.
    EXPECT_EQ(tw_count_calls, kind == 1 ? 0u : 2u) << "kind " << kind;
  }
  *count_call = saved;
}

// tw_caller_words returns words of its caller's frame, here the relay's. Under kind 1 the count
// word is negative, -2 for two arguments, and word 6 holds the first argument, 41. Under kind 0
// the count stays positive and word 6 is nil.
TEST(SymbolCall, SaveKindHomesRegisterArgumentsAndNegatesTheCount) {
  lisp_obj words = W().symbol(W().function(TW_RANGE(tw_caller_words)));
  lisp_obj relay = W().symbol_relay(words, 0);
  lisp_obj set_kind = W().entry_relay(kSlotSetTrampReg);
  struct Case { int kind; lisp_obj word3, word6; };
  for (Case c : {Case{1, lisp_obj(-int64_t(make_fixnum(2))), make_fixnum(41)},
                 Case{0, make_fixnum(2), W().nil()}}) {
    // The entry answers with the kind just set.
    EXPECT_EQ(tw::call1(set_kind, {make_fixnum(c.kind)}), make_fixnum(c.kind));
    lisp_call_result r = tw::call(relay, {make_fixnum(41), make_fixnum(42)});
    ASSERT_EQ(r.carry, 1u);
    EXPECT_EQ(r.values[0], c.word3) << "kind " << c.kind;
    EXPECT_EQ(r.values[1], c.word6) << "kind " << c.kind;
  }
  // The loop ends with kind 0. Later tests read arguments that the saving kind stores in the
  // frame, so kind 1 must be back.
  tw::call(set_kind, {make_fixnum(1)});
}

TEST(SymbolCallDeathTest, CallAtOrBelowTheStackLimitTraps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  lisp_obj sum = W().symbol(W().function(TW_RANGE(tw_sum)));
  // The new limit, 2^63 - 1, lies above every user stack address, so the next call through the
  // symbol has to trap. The write happens in the death test's child process and does not reach the
  // other tests.
  EXPECT_EXIT(
      {
        *reinterpret_cast<uint64_t*>(W().thread_block() + THREAD_BLOCK_STACK_LIMIT_OFFSET) =
            ~uint64_t{0} >> 1;
        tw::call(sum, {});
      },
      testing::KilledBySignal(SIGILL), "");
}

TEST(SymbolCall, MultipleValuesComeBackWithTheCarryFlag) {
  lisp_obj three = W().symbol(W().function(TW_RANGE(tw_values3)));
  lisp_call_result r = tw::call(W().symbol_relay(three), {});
  EXPECT_EQ(r.carry, 1u);
  // With the carry flag set, rax holds the number of values as a fixnum.
  EXPECT_EQ(r.rax, make_fixnum(3));
  EXPECT_EQ(r.values[0], make_fixnum(1));
  EXPECT_EQ(r.values[1], make_fixnum(2));
  EXPECT_EQ(r.values[2], make_fixnum(3));
  // Through apply the values pass unchanged as well.
  r = tw::call(static_apply(), {W().function_of(three), W().nil()});
  EXPECT_EQ(r.carry, 1u);
  EXPECT_EQ(r.values[2], make_fixnum(3));
}

// A fixnum cannot be called, so the call is turned into a send with the fixnum placed before the
// arguments. The send slot is replaced by recording functions and restored at the end.
TEST(FuncallCheck, AnythingElseBecomesTheReceiverOfAMessageSend) {
  uint64_t* flav_send = lisp::runtime_entry_slot(W().nil(), 44);
  uint64_t saved = *flav_send;
  lisp_obj receiver = make_fixnum(5);
  lisp_obj relay = W().function(TW_RANGE(tw_relay_funcall), {receiver});
  *flav_send = uint64_t(tw_regs);
  // Called with 1 and 2, the receiving function must see 5, 1, 2 and a count of 3.
  lisp_call_result r = tw::call(relay, {make_fixnum(1), make_fixnum(2)});
  EXPECT_EQ(r.values[0], receiver);
  EXPECT_EQ(r.values[1], make_fixnum(1));
  EXPECT_EQ(r.values[2], make_fixnum(2));
  EXPECT_EQ(r.values[3], make_fixnum(3)) << "the count grows by one";
  // With stack arguments every argument moves up one place as well.
  *flav_send = uint64_t(tw_sum);
  // Six arguments become seven: 5, 1, 2, 3, 4, 5, 6, whose weighted sum is 5 + 2 + 6 + 12 + 20 +
  // 30 + 42 = 117.
  std::vector<lisp_obj> args = fixnums(6, 1);
  std::vector<lisp_obj> shifted = {receiver};
  shifted.insert(shifted.end(), args.begin(), args.end());
  EXPECT_EQ(call_vec(relay, args).values[0], make_fixnum(weighted_sum(shifted)));
  *flav_send = saved;
}

TEST(Closure, EntersThroughTheClosureTrampolineWithItsEnvironment) {
  // No arguments are passed below, so 77 can reach the result only by way of the closure.
  lisp_obj env = make_fixnum(77);
  lisp_obj c = W().closure(W().function(TW_RANGE(tw_closure_env)), env);
  EXPECT_EQ(tw::call1(c, {}), env);                               // funcall_check
  EXPECT_EQ(tw::call1(W().symbol_relay(W().symbol(c)), {}), env);  // by symbol
}

TEST(Apply, SpreadsTheListAfterTheLeadingArguments) {
  lisp_obj sum = W().function(TW_RANGE(tw_sum));
  lisp_obj apply = W().entry_relay(kSlotLispApply);
  lisp_obj n = W().nil();
  struct Case { std::vector<lisp_obj> lead; std::vector<lisp_obj> list; };
  // The cases cover no arguments at all, a mix, a list alone that is long enough to need stack
  // arguments, and one leading argument. The last calls sum with 5, 20, 21, 22, 23 and gives 5 +
  // 40 + 63 + 88 + 115 = 311. A case may have at most four leading arguments, since the function
  // and the list also count towards call_vec's six.
  std::vector<Case> cases = {
      {{}, {}},
      {{make_fixnum(1), make_fixnum(2)}, {make_fixnum(3), make_fixnum(4)}},
      {{}, fixnums(6)},
      {{make_fixnum(5)}, fixnums(4, 20)},
  };
  for (const Case& c : cases) {
    std::vector<lisp_obj> all = c.lead;
    all.insert(all.end(), c.list.begin(), c.list.end());
    lisp_obj list = n;
    // Built from the back so that the order is kept. The test comes before the decrement, so an
    // empty list skips the body and the unsigned index never wraps inside it.
    for (size_t i = c.list.size(); i-- > 0;) list = W().cons(c.list[i], list);
    std::vector<lisp_obj> args = {sum};
    args.insert(args.end(), c.lead.begin(), c.lead.end());
    // The list is passed even when it is nil, because apply takes its last argument as the list to
    // spread.
    args.push_back(list);
    EXPECT_EQ(call_vec(apply, args).values[0], make_fixnum(weighted_sum(all)));
    EXPECT_EQ(call_vec(static_apply(), args).values[0], make_fixnum(weighted_sum(all)));
  }
}

TEST(Apply, LongListsBuildLargeFrames) {
  lisp_obj sum = W().function(TW_RANGE(tw_sum));
  // The arguments travel inside the list, so call_vec's limit does not apply. At eight bytes each
  // they take 3,200, 4,800 and 40,000 bytes of stack. For 400 the result is the sum of the squares
  // from 1 to 400, 21,413,400.
  for (int n : {400, 600, 5000}) {
    std::vector<lisp_obj> v = fixnums(n);
    lisp_obj list = W().nil();
    for (int i = n; i-- > 0;) list = W().cons(v[i], list);
    EXPECT_EQ(tw::call1(static_apply(), {sum, list}), make_fixnum(weighted_sum(v))) << n;
  }
}

// A stack-overflow trap byte (0x1e) stepped over, its address recorded: the
// test world has no trap decoder to turn it into a Lisp condition.
std::atomic<uint64_t> overflow_trap_pc{0};
// Any other illegal instruction aborts, so a real crash is not skipped over. The saved pc points
// at the trap byte itself; returning without moving it one byte on would trap again without end.
void skip_overflow_trap(int, siginfo_t*, void* uc) {
  auto* u = static_cast<ucontext_t*>(uc);
  uint64_t pc = uint64_t(u->uc_mcontext.gregs[REG_RIP]);
  if (*reinterpret_cast<const uint8_t*>(pc) != 0x1e) std::abort();
  overflow_trap_pc = pc;
  u->uc_mcontext.gregs[REG_RIP] = greg_t(pc + 1);
}

// A proper list longer than the stack room is a stack overflow, not an
// improper list (it used to be refused with error 33).
TEST(Apply, TheSpreadIsBoundedByTheStackRoom) {
  struct sigaction sa{}, old{};
  sa.sa_sigaction = skip_overflow_trap;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGILL, &sa, &old);
  lisp_obj sum = W().function(TW_RANGE(tw_sum));
  // A reference to the live word in the thread block: assigning to it changes the limit for the
  // calls that follow at once.
  uint64_t& limit = *reinterpret_cast<uint64_t*>(W().thread_block() + THREAD_BLOCK_STACK_LIMIT_OFFSET);
  // About 24 KB of room below here: 8 KB of margin leaves some 2000 words.
  limit = uint64_t(__builtin_frame_address(0)) - 0x6000;
  // 100 words fit in the room left, while 5,000 words need 40,000 bytes and do not.
  lisp_obj short_list = W().nil(), long_list = W().nil();
  for (int i = 0; i < 100; ++i) short_list = W().cons(make_fixnum(1), short_list);
  for (int i = 0; i < 5000; ++i) long_list = W().cons(make_fixnum(1), long_list);
  W().reset_internal_errors(W().nil());
  // Every element is 1, so the weighted sum is the sum of the positions, 5,050.
  EXPECT_EQ(tw::call1(static_apply(), {sum, short_list}), make_fixnum(100 * 101 / 2));
  EXPECT_EQ(W().internal_error_calls(), 0u);
  // Cleared so that the address checked below can come only from the long list.
  overflow_trap_pc = 0;
  // The result is ignored: after the trap has been stepped over it means nothing.
  tw::call(static_apply(), {sum, long_list});
  sigaction(SIGILL, &old, nullptr);
  // Zero means no limit, which the next test depends on.
  limit = 0;
  EXPECT_EQ(W().internal_error_calls(), 0u);
  uint64_t apply = uint64_t(tw::kernel_symbol("lisp_apply"));
  // The trap must lie in apply's own code, not in the trampoline of the function it calls. If no
  // trap fired, the address is still 0 and this check fails.
  EXPECT_GT(overflow_trap_pc.load(), apply);
  EXPECT_LT(overflow_trap_pc.load(), apply + 0x400);
}

// Without a stack_limit the bound is the stack the thread really has: a
// list of 100,000 elements is spread (it used to be refused past 65,536).
TEST(Apply, WithoutALimitTheRealStackBoundsTheSpread) {
  lisp_obj sum = W().function(TW_RANGE(tw_sum));
  lisp_obj list = W().nil();
  // A 64-bit constant, because the expected sum, 5,000,050,000, does not fit in 32 bits. The
  // spread itself takes 800,000 bytes of stack.
  constexpr int64_t n = 100000;
  for (int i = 0; i < n; ++i) list = W().cons(make_fixnum(1), list);
  W().reset_internal_errors(W().nil());
  EXPECT_EQ(tw::call1(static_apply(), {sum, list}), make_fixnum(n * (n + 1) / 2));
  EXPECT_EQ(W().internal_error_calls(), 0u);
}

TEST(Apply, ErrorsGoToTheInternalErrorFunction) {
  lisp_obj sum = W().function(TW_RANGE(tw_sum));
  lisp_obj apply = W().entry_relay(kSlotLispApply);
  // The value the error function returns. It differs from what sum would give for these arguments,
  // so seeing it shows that sum's result was not used.
  lisp_obj reply = make_fixnum(-5);
  lisp_obj improper = W().cons(make_fixnum(1), make_fixnum(2));
  // The last cdr is pointed back at the head below. Apply has to detect the cycle and not follow
  // it for ever.
  lisp_obj circular = W().list({make_fixnum(1), make_fixnum(2), make_fixnum(3)});
  *reinterpret_cast<lisp_obj*>(W().cdr(W().cdr(circular)) - 9) = circular;
  struct Case { std::vector<lisp_obj> args; int code; lisp_obj datum; };
  // For a bad list the datum is the list as it was passed, not the tail where the fault was found,
  // and a leading argument does not change that.
  std::vector<Case> cases = {
      {{sum}, IE_APPLY_TOO_FEW_ARGS, make_fixnum(1)},
      {{sum, improper}, IE_APPLY_IMPROPER_LIST, improper},
      {{sum, make_fixnum(1), circular}, IE_APPLY_IMPROPER_LIST, circular},
  };
  for (const Case& c : cases) {
    W().reset_internal_errors(reply);
    lisp_call_result r = call_vec(apply, c.args);
    EXPECT_EQ(W().internal_error_calls(), 1u);
    EXPECT_EQ(tw_ie_log[1], make_fixnum(3)) << "code, flag and datum";
    EXPECT_EQ(tw_ie_log[2], make_fixnum(c.code));
    // The flag is nil here, where the undefined-function error has t.
    EXPECT_EQ(tw_ie_log[3], W().nil());
    EXPECT_EQ(tw_ie_log[4], c.datum);
    EXPECT_EQ(r.values[0], reply) << "the error function's value is apply's";
  }
}

TEST(Apply, ApplynTakesTrailingArgumentsFromTheCallersOwn) {
  constexpr unsigned kSlotApplyn = 83;
  // The last two arguments are the start and end of a range over the incoming arguments, counted
  // from 0 with the function as number 0; the end is excluded. In the first case, 1 to 4 picks
  // 100, 1 and 4, so sum receives 100, 100, 1, 4 and gives 319.
  lisp_obj sum = W().function(TW_RANGE(tw_sum));
  // The relay's incoming arguments are homed by the saving trampoline.
  lisp_obj relay = W().symbol(W().entry_relay(kSlotApplyn));
  struct Case { std::vector<lisp_obj> args; int64_t expected; };
  std::vector<Case> cases = {
      // (sum, 100, 1, 4): leading 100, then incoming 1..3 = 100, 1, 4.
      {{sum, make_fixnum(100), make_fixnum(1), make_fixnum(4)}, 100 + 200 + 3 * 1 + 4 * 4},
      // Incoming 2..4 reach the first stack argument.
      {{sum, make_fixnum(7), make_fixnum(8), make_fixnum(9), make_fixnum(2), make_fixnum(5)},
       7 + 2 * 8 + 3 * 9 + 4 * 8 + 5 * 9 + 6 * 2},
      // An empty or reversed range passes no trailing arguments.
      {{sum, make_fixnum(3), make_fixnum(4), make_fixnum(2)}, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(call_vec(relay, c.args).values[0], make_fixnum(c.expected));
}

TEST(Diversion, UndefinedFunctionRaisesContinuableErrorAndCallsTheReplacement) {
  lisp_obj undefined = W().symbol();
  lisp_obj sum = W().symbol(W().function(TW_RANGE(tw_sum)));
  // No arguments, register arguments only, and enough to use the stack. All must survive the error
  // call and reach the replacement.
  for (int n : {0, 3, 6}) {
    // The error function answers with sum, which is then called in place of the undefined
    // function. With 2, 3 and 4 the result is 2 + 6 + 12 = 20.
    W().reset_internal_errors(sum);
    std::vector<lisp_obj> args = fixnums(n, 2);
    lisp_call_result r = call_vec(W().symbol_relay(undefined), args);
    EXPECT_EQ(W().internal_error_calls(), 1u);
    EXPECT_EQ(tw_ie_log[2], make_fixnum(IE_UNDEFINED_FUNCTION));
    EXPECT_EQ(tw_ie_log[3], W().t());
    EXPECT_EQ(tw_ie_log[4], undefined);
    EXPECT_EQ(r.values[0], make_fixnum(weighted_sum(args))) << n << " arguments";
  }
}

TEST(Diversion, MacroAndSpecialOperatorCallsRaiseThenGoToTheInvalidFunctionHandler) {
  lisp_obj special_entry = W().cell(GC_SPECIAL_CALL_TRAMPOLINE);
  struct Case { uint8_t flags; int code; };
  for (Case c : {Case{0x20, IE_MACRO_CALL}, Case{0x10, IE_SPECIAL_OPERATOR_CALL}}) {
    lisp_obj closure = W().closure(W().function(TW_RANGE(tw_identity)), W().nil(), c.flags);
    // Word 1 is the entry address that calls jump through, so this sends calls of the closure to
    // the special trampoline and not to tw_identity's code.
    reinterpret_cast<uint64_t*>(lisp::object_start(closure))[1] = special_entry;
    lisp_obj sym = W().symbol(closure);
    W().reset_internal_errors(W().nil());
    // The handler (tw_identity) returns its argument: the closure.
    EXPECT_EQ(tw::call1(W().symbol_relay(sym), {make_fixnum(1)}), closure);
    EXPECT_EQ(tw_ie_log[2], make_fixnum(c.code));
    // The error names the symbol that was called, while the handler receives the closure found in
    // it.
    EXPECT_EQ(tw_ie_log[4], sym);
  }
}

TEST(Diversion, InterpretedFunctionsAndLambdaFormsGoToTheInterpreter) {
  // The interpreter here is tw_caller_words: its values show the count and
  // the first two arguments (the function and the count).
  W().cell(GC_INTERPRETER_SYMBOL) = W().symbol(W().function(TW_RANGE(tw_caller_words)));
  lisp_obj interpreted = W().function(TW_RANGE(tw_identity), {}, 0x48);
  reinterpret_cast<uint64_t*>(lisp::object_start(interpreted))[1] = W().cell(GC_INTERPRETED_TRAMPOLINE);
  // A list headed by t serves as the lambda form: the call is diverted although the list is no
  // function object.
  lisp_obj lambda = W().list({W().t()});
  for (lisp_obj f : {interpreted, lambda}) {
    lisp_call_result r = tw::call(f, {make_fixnum(1), make_fixnum(2), make_fixnum(3)});
    ASSERT_EQ(r.carry, 1u);
    // The callee comes first and then its argument count, 3. The interpreter's own count of 4 is a
    // separate value.
    EXPECT_EQ(r.values[1], f);
    EXPECT_EQ(r.values[2], make_fixnum(3));
    EXPECT_EQ(r.values[3], make_fixnum(4)) << "four arguments to the interpreter";
  }
}

TEST(Diversion, ByteCompiledFunctionsGoToTheRunnerWithTheirClosure) {
  // The runner is the recording function: its log shows the five arguments.
  W().cell(GC_BYTE_CODE_RUNNER_SYMBOL) = W().symbol(W().function(TW_RANGE(tw_internal_error)));
  lisp_obj f = W().function(TW_RANGE(tw_identity), {}, 0xc8);
  reinterpret_cast<uint64_t*>(lisp::object_start(f))[1] = W().cell(GC_BYTE_CODE_TRAMPOLINE);
  lisp_obj c = W().closure(f, make_fixnum(1));
  // Called directly or through the closure, the runner gets f as the function. Only the last
  // argument differs: the closure itself, or nil when there is none.
  for (lisp_obj callee : {f, c}) {
    W().reset_internal_errors(W().nil());
    tw::call(callee, {make_fixnum(10), make_fixnum(20)});
    EXPECT_EQ(tw_ie_log[1], make_fixnum(5));
    EXPECT_EQ(tw_ie_log[2], f);
    // The number of arguments in the original call, as against the five passed to the runner.
    EXPECT_EQ(tw_ie_log[3], make_fixnum(2));
    EXPECT_NE(tw_ie_log[4], 0u) << "the diversion's own frame";
    EXPECT_EQ(tw_ie_log[5], 0u);
    EXPECT_EQ(tw_ie_log[6], callee == c ? c : W().nil());
  }
}

TEST(Diversion, InvalidFunctionGoesToTheHandlerWithTheObject) {
  constexpr unsigned kSlotInvalidFun = 202;
  // invalid_fun takes the object in r14: here the relay that calls it.
  lisp_obj relay = W().entry_relay(kSlotInvalidFun);
  // The handler returns the object it is given, so the relay itself comes back.
  EXPECT_EQ(tw::call1(relay, {}), relay);
}

}  // namespace
