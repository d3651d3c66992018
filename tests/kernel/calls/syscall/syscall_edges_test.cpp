// The switch's refusals (54, 14, 55) before any native call, a throw out of
// a service through the frame's call record, and a collection that moves a1
// while a service runs with the heap released.
#include <thread>

#include "kernel/gc/scavenger/gs_globals.h"
#include "syscall_fixture.h"

namespace syscall_test {
namespace {

// Swaps small C services into rows of the live switch table and calls the codes from Lisp, so a
// test can tell whether the native call happened and what came back. Refusals go through
// expect_refused, which needs counting_service in the row and reads the log of internal errors.
// The other two services act while the switch is still waiting for them. Services are plain
// functions without captures, so they share state with the tests through globals such as this
// counter.
int service_calls = 0;
extern "C" uint64_t counting_service(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  ++service_calls;
  return 0;
}

lisp_obj g_thrower = 0;
extern "C" uint64_t throwing_service() {
  lisp_obj arg = make_fixnum(41);
  zyl_call_lisp(g_thrower, 1, &arg, nullptr);
  return 0;  // not reached: the throw resumes past the switch
}

extern "C" uint64_t collecting_service() {
  // The calling thread waits in the foreign state; another thread collects.
  std::thread collector([] {
    tw::AllocWorld& aw = tw::AllocWorld::get();
    uint64_t b = aw.attach_thread();
    aw.collect_with_others_parked();
    aw.detach_thread(b);
  });
  // Joining here keeps the service from returning before the collection is over, so the move falls
  // inside the call.
  collector.join();
  return 0;
}

class SyscallEdges : public SyscallTest {
 protected:
  // Swaps a row's service for the length of a test.
  struct swapped {
    // A reference into the live table. Swaps of one row may nest, since they unwind in reverse
    // order and each puts back the service it found.
    syscall_row& row;
    const void* saved;
    swapped(int code, const void* service) : row(syscall_row_of(code)), saved(row.service) {
      row.service = service;
    }
    ~swapped() { row.service = saved; }
  };
  // Digits come least significant first and the sign lives only in the header: {1, 0, 1} is 1 + 0
  // * 2^32 + 1 * 2^64. They start one word after the header; 0x12 on the 16-byte aligned address
  // gives the tagged pointer.
  lisp_obj bignum(std::initializer_list<uint32_t> digits, bool negative) {
    uint64_t n = digits.size();
    uint64_t* o = outside(16 + 4 * n);
    o[0] = make_header(TYPE_BIGNUM, negative ? BIGNUM_NEGATIVE : 0, uint16_t(n));
    auto* d = reinterpret_cast<uint32_t*>(o + 1);
    for (uint32_t x : digits) *d++ = x;
    return uint64_t(o) + 0x12;
  }
  // The row must already hold counting_service, or the zero count proves nothing. The error hook
  // is set to answer -9, so -9 as first value shows that its answer became the result of the call.
  void expect_refused(int code, std::vector<lisp_obj> args, int error, lisp_obj datum) {
    service_calls = 0;
    w_->reset_internal_errors(make_fixnum(-9));
    lisp_call_result r = sys(code, args);
    EXPECT_EQ(service_calls, 0) << "no native call";
    EXPECT_EQ(ie_calls(), 1u);
    EXPECT_EQ(ie_code(), make_fixnum(error));
    EXPECT_EQ(ie_datum(), datum);
    EXPECT_EQ(r.values[0], make_fixnum(-9));
  }
};

TEST_F(SyscallEdges, IntegersThatDoNotFitAMachineWordAreRefused) {
  swapped s(125, reinterpret_cast<const void*>(counting_service));  // int
  lisp_obj c = make_character('a');
  lisp_obj wide = bignum({1, 0, 1}, false);  // 2^64 + 1
  lisp_obj too_negative = bignum({1, 0x80000000}, true);  // -(2^63 + 1)
  expect_refused(125, {c}, IE_NO_MACHINE_ADDRESS, c);
  expect_refused(125, {wide}, IE_NO_MACHINE_ADDRESS, wide);
  expect_refused(125, {too_negative}, IE_NO_MACHINE_ADDRESS, too_negative);
  lisp_obj cons = w_->cons(nil_, nil_);
  expect_refused(125, {cons}, IE_NO_MACHINE_ADDRESS, cons);
  // Those that fit pass their 64 bits.
  struct {
    lisp_obj v;
    uint64_t word;
  } fits[] = {{bignum({0, 0x80000000}, false), uint64_t(1) << 63},
              {bignum({0xffffffff, 0xffffffff}, false), ~uint64_t(0)},
              {bignum({0, 0x80000000}, true), uint64_t(1) << 63},
              {bignum({5, 0, 0}, true), uint64_t(-5)}};
  // Signed and unsigned words are both accepted, so 2^63 and -2^63 arrive as the same bits. The
  // last value has three digits of which two are zero: the digit count alone must not decide.
  for (auto& f : fits) {
    service_calls = 0;
    static uint64_t seen;
    swapped s2(125, reinterpret_cast<const void*>(+[](uint64_t a) -> uint64_t {
                 seen = a;
                 return 0;
               }));
    sys(125, {f.v});
    EXPECT_EQ(seen, f.word);
  }
}

TEST_F(SyscallEdges, VectorsOfTheWrongFormOrTooSmallAreRefused) {
  lisp_obj small = bytes_vector(8);
  uint64_t* sv = outside(32);
  sv[0] = make_short_vector_header(TYPE_SHORT_UB8_VECTOR, 16);
  lisp_obj short_vector = uint64_t(sv) + 0x12;
  lisp_obj no_zero = bytes_vector(4);
  // Fills all four data bytes. The allocation of 16 + 4 bytes is rounded up to 32, so zeros follow
  // the data, and a scan running past the vector's length would wrongly find an end there.
  std::memset(reinterpret_cast<void*>(no_zero - 2), 'x', 4);
  {
    swapped s(111, reinterpret_cast<const void*>(counting_service));  // data, fix (size)
    expect_refused(111, {make_fixnum(3), make_fixnum(1)}, IE_NOT_ARRAY, make_fixnum(3));
    expect_refused(111, {short_vector, make_fixnum(1)}, IE_NOT_ARRAY, short_vector);
    expect_refused(111, {small, make_fixnum(9)}, IE_NOT_ARRAY, small);
    expect_refused(111, {small, make_fixnum(-1)}, IE_NOT_ARRAY, small);
    // The preceding expect_refused cleared the counter, so the 1 comes from this call alone.
    sys(111, {small, make_fixnum(8)});
    EXPECT_EQ(service_calls, 1) << "a size that fits";
  }
  {
    swapped s(102, reinterpret_cast<const void*>(counting_service));  // int, data x3 of 4 bytes
    lisp_obj three = bytes_vector(3);
    expect_refused(102, {make_fixnum(0), small, three, small}, IE_NOT_ARRAY, three);
  }
  {
    swapped s(108, reinterpret_cast<const void*>(counting_service));  // vec: a digest context
    expect_refused(108, {small}, IE_NOT_ARRAY, small);
  }
  {
    swapped s(67, reinterpret_cast<const void*>(counting_service));  // a format string
    expect_refused(67, {no_zero, make_fixnum(0), make_fixnum(0)}, IE_NOT_ARRAY, no_zero);
  }
}

TEST_F(SyscallEdges, TooFewArgumentsRaise55WithTheExpectedCount) {
  swapped s(54, reinterpret_cast<const void*>(counting_service));
  // The expected count includes the code itself: two arguments and the code make 3, and a5 in the
  // next case makes 6.
  expect_refused(54, {make_fixnum(1)}, IE_RUNTIME_ARG_COUNT, make_fixnum(3));
  swapped s2(36, reinterpret_cast<const void*>(counting_service));  // uses a5
  expect_refused(36, {make_fixnum(1), make_fixnum(1), make_fixnum(1), make_fixnum(1)},
                 IE_RUNTIME_ARG_COUNT, make_fixnum(6));
  // Code 5 ignores its argument.
  EXPECT_EQ(sys(5).values[0], make_fixnum(0));
}

TEST_F(SyscallEdges, AThrowOutOfAServiceLeavesThroughTheRecord) {
  for (int code : {19, 76}) {  // heap released, heap kept
    SCOPED_TRACE(code);
    lisp_obj tag = w_->symbol();
    g_thrower = fn(TW_RANGE(tw_throw_const), {tag});
    swapped s(code, reinterpret_cast<const void*>(throwing_service));
    uint64_t clink_before = tbw(THREAD_BLOCK_CLINK_OFFSET);
    lisp_call_result r = call(catch_k(tag, nil_, fn(TW_RANGE(tw_syscall))), {make_fixnum(code)});
    EXPECT_EQ(r.values[0], make_fixnum(41));
    // The throw skips the switch's normal return, so these two words show whether unwinding
    // restored the thread block.
    EXPECT_EQ(tbw(THREAD_BLOCK_CLINK_OFFSET), clink_before);
    EXPECT_EQ(tbw(THREAD_BLOCK_CATCH_CHAIN_OFFSET), 0u);
  }
}

TEST_F(SyscallEdges, ACollectionMovesA1AroundAReleasedService) {
  swapped s(6, reinterpret_cast<const void*>(collecting_service));  // sysuname: word, R
  lisp_obj tw_fn = fn(TW_RANGE(tw_syscall_a1));
  // Made in the collected heap, because memory from outside() would not move.
  lisp_obj a1 = call(relay(85), {make_fixnum(2), make_fixnum(12345)}).values[0];  // new_simple_vector
  ASSERT_TRUE(otherp(a1));
  uint64_t before = aw_->collections();
  lisp_obj moved = call(tw_fn, {make_fixnum(6), a1}).values[0];
  EXPECT_GT(aw_->collections(), before);
  // The local a1 still holds the old address and serves only for this comparison; the contents are
  // read through moved.
  EXPECT_NE(moved, a1) << "the caller's word names the copy";
  ASSERT_TRUE(otherp(moved));
  ASSERT_EQ(vector_length(object_words(moved)), 2u);
  ASSERT_TRUE(long_form_p(header_type(object_words(moved)[0])));
  EXPECT_EQ(object_words(moved)[2], make_fixnum(12345));
  EXPECT_EQ(object_words(moved)[3], make_fixnum(12345));
}

}  // namespace
}  // namespace syscall_test
