// Every row of the switch with a recording service swapped in: the level's
// errno rule, the native words each conversion makes, the gc-state the
// service runs in, the result conversions, the buffer (zeroed on entry) and
// mv_slots; empty rows and codes outside the table end in error 22.
#include <cstring>

#include "platform/win32_crt.h"
#include "syscall_fixture.h"
#include "threadctl.h"

namespace syscall_test {
namespace {

struct recording {
  int calls = 0;
  uint64_t words[8] = {};
  uint64_t gcstate = ~uint64_t(0);
  bool buffer_was_zero = true;
  // Set by the test before the call.
  int buffer_word = -1;  // which native word is the buffer
  uint64_t result = 0;
  int set_errno = 0;
  uint64_t tb = 0;
};
recording rec;

extern "C" uint64_t record_service(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e,
                                   uint64_t f, uint64_t g, uint64_t h) {
  uint64_t in[8] = {a, b, c, d, e, f, g, h};
  ++rec.calls;
  std::memcpy(rec.words, in, sizeof in);
  rec.gcstate = __atomic_load_n(reinterpret_cast<uint64_t*>(rec.tb + THREAD_BLOCK_GCSTATE_OFFSET), __ATOMIC_SEQ_CST);
  if (rec.buffer_word >= 0) {
    auto* buf = reinterpret_cast<int64_t*>(in[rec.buffer_word]);
    for (int i = 0; i < 16; ++i) {
      if (buf[i] != 0) rec.buffer_was_zero = false;
      buf[i] = i + 1;
    }
  }
  threadctl* r = threadctl_from_block(rec.tb);
  for (int i = 1; i <= 4; ++i) r->mv_slots[i] = make_fixnum(10 + i);
  *_errno() = rec.set_errno;
  return rec.result;
}

class SyscallRows : public SyscallTest {
 protected:
  // One Lisp argument per converting word, and the native word expected.
  struct call_shape {
    std::vector<lisp_obj> args;
    uint64_t expect[8] = {};
    int buffer_word = -1;
  };
  call_shape shape_of(const syscall_row& row) {
    call_shape s;
    lisp_obj vector = bytes_vector(256);
    for (unsigned k = 0; k < row.words; ++k) {
      int64_t n = 100 + k;
      switch (row.arg[k]) {
        case sc_arg::int_:
        case sc_arg::fix:
        case sc_arg::opt:
        case sc_arg::t_or_int:
          s.args.push_back(make_fixnum(n));
          s.expect[k] = uint64_t(n);
          break;
        case sc_arg::size:
          s.args.push_back(make_fixnum(48));
          s.expect[k] = 48;
          break;
        case sc_arg::word:
        case sc_arg::word_if_4:
          s.args.push_back(make_fixnum(200 + k));
          s.expect[k] = make_fixnum(200 + k);
          break;
        case sc_arg::data:
        case sc_arg::cstr_data:
        case sc_arg::vec:
          s.args.push_back(vector);
          s.expect[k] = vector - 2;
          break;
        case sc_arg::flag:
          s.args.push_back(t());
          s.expect[k] = 1;
          break;
        case sc_arg::buf: s.buffer_word = int(k); break;
        case sc_arg::zero: s.expect[k] = 0; break;
        case sc_arg::nil: s.expect[k] = nil_; break;
        case sc_arg::strbuf:
          s.args.push_back(vector);
          s.expect[k] = vector;
          break;
        case sc_arg::size_word:
          s.args.push_back(make_fixnum(8));
          s.expect[k] = make_fixnum(8);
          break;
        case sc_arg::minus_one: s.expect[k] = ~uint64_t(0); break;
      }
    }
    return s;
  }
  // The result word the recorder returns and the values the switch gives.
  struct result_shape {
    uint64_t word;
    std::vector<lisp_obj> values;
  };
  result_shape result_of(const syscall_row& row) {
    // Upper halves a 32-bit service leaves undefined are cut off.
    uint64_t junk_high = row.result_width == sc_width::w64 ? 0 : 0xdead000000000000;
    switch (row.result) {
      case sc_result::signed_:
      case sc_result::unsigned_: return {junk_high | 0x1234, {make_fixnum(0x1234)}};
      case sc_result::fixnum: return {junk_high | 0x1234, {make_fixnum(0x1234)}};
      case sc_result::word: return {make_fixnum(77), {make_fixnum(77)}};
      case sc_result::nil: return {5, {nil_}};
      case sc_result::t_if_0: return {0, {t()}};
      case sc_result::t_if_not_0: return {3, {t()}};
      case sc_result::buffer_time:
      case sc_result::buffer_rtimes:
      case sc_result::buffer_gcstat:
        return {0, {make_fixnum(1), make_fixnum(2), make_fixnum(3), make_fixnum(4)}};
      case sc_result::buffer_mrtimes: {
        std::vector<lisp_obj> v;
        for (int i = 0; i < 16; ++i) v.push_back(i >= 8 && i < 12 ? nil_ : make_fixnum(i + 1));
        return {0, v};
      }
      case sc_result::mv5:
        return {make_fixnum(77),
                {make_fixnum(77), make_fixnum(11), make_fixnum(12), make_fixnum(13), make_fixnum(14)}};
      case sc_result::mv2: return {0x1234, {make_fixnum(0x1234), make_fixnum(11)}};
      case sc_result::lisp_values: break;
    }
    return {0, {}};
  }
  // A result word the row's failure test reads as a failure.
  static uint64_t failing(const syscall_row& row, uint64_t ok) {
    switch (row.fail) {
      case sc_fail::if_zero: return 0;
      case sc_fail::if_not_zero: return 1;
      case sc_fail::if_minus_one: return make_fixnum(-1);
      default: return ok;
    }
  }
};

TEST_F(SyscallRows, EveryRowThroughARecordingService) {
  int filled = 0;
  for (int code = 0; code < kSyscallCodes; ++code) {
    SCOPED_TRACE(::testing::Message() << "code " << code);
    syscall_row& row = syscall_row_of(code);
    w_->reset_internal_errors(make_fixnum(-22));
    if (row.level == 0) {
      lisp_call_result r = sys(code, {make_fixnum(1), make_fixnum(2), make_fixnum(3)});
      EXPECT_EQ(ie_calls(), 1u);
      EXPECT_EQ(ie_code(), make_fixnum(IE_UNHANDLED_CASE));
      EXPECT_EQ(tw_ie_log[1], make_fixnum(2));
      EXPECT_EQ(r.values[0], make_fixnum(-22));
      continue;
    }
    if (row.heap == sc_heap::lisp) continue;  // its own test below
    ++filled;
    const void* saved = row.service;
    row.service = reinterpret_cast<const void*>(record_service);
    call_shape s = shape_of(row);
    result_shape want = result_of(row);
    // 0: errno clear; 1: errno set, the result shows a failure; 2: errno
    // set, the result shows success (as when the C library leaves errno set).
    for (int mode = 0; mode < 3; ++mode) {
      SCOPED_TRACE(::testing::Message() << "mode " << mode);
      bool judged = row.fail != sc_fail::errno_only && row.fail != sc_fail::never;
      if (mode == 2 && !judged) continue;
      rec = recording{};
      rec.tb = tb_;
      rec.buffer_word = s.buffer_word;
      rec.result = mode == 1 ? failing(row, want.word) : want.word;
      std::vector<lisp_obj> want_values = want.values;
      if (mode == 2 && row.fail == sc_fail::if_not_zero) {  // a status: 0 is success
        rec.result = 0;
        if (row.result == sc_result::signed_) want_values = {make_fixnum(0)};
      }
      rec.set_errno = mode ? CRT_EACCES : 0;
      *_errno() = CRT_EBADF;  // stale: cleared on entry
      std::vector<lisp_obj> got = all_values(sys(code, s.args));
      ASSERT_EQ(rec.calls, 1);
      EXPECT_EQ(ie_calls(), 0u);
      for (unsigned k = 0; k < row.words; ++k)
        if (row.arg[k] != sc_arg::buf) EXPECT_EQ(rec.words[k], s.expect[k]) << "word " << k;
      uint64_t state = row.heap == sc_heap::released ? GCSTATE_FOREIGN : GCSTATE_LISPING;
      EXPECT_EQ(rec.gcstate, state);
      EXPECT_TRUE(rec.buffer_was_zero);
      bool reports = mode == 1 && row.errno_rule && row.fail != sc_fail::never && !row.clears_errno;
      if (reports) {
        EXPECT_EQ(got, (std::vector<lisp_obj>{nil_, make_fixnum(CRT_EACCES)}));
      } else if (mode != 1) {
        EXPECT_EQ(got, want_values);
      }
    }
    row.service = saved;
  }
  EXPECT_GE(filled, 90);
}

// Rows of services built elsewhere, as they will be added: a string buffer
// with its size (84), an optional third argument (72), a constant -1 (25).
TEST_F(SyscallRows, RowsOfLaterServices) {
  using A = sc_arg;
  struct installed {
    syscall_row& row;
    syscall_row saved;
    installed(int code, syscall_row r) : row(syscall_row_of(code)), saved(row) { row = r; }
    ~installed() { row = saved; }
  };
  auto make = [](int level, sc_heap heap, std::initializer_list<A> args) {
    syscall_row r;
    r.level = uint8_t(level);
    r.heap = heap;
    r.result = sc_result::word;
    r.errno_rule = level != 1;
    r.service = reinterpret_cast<const void*>(record_service);
    for (A a : args) r.arg[r.words++] = a;
    return r;
  };
  lisp_obj buffer = bytes_vector(64);
  rec = recording{};
  rec.tb = tb_;
  rec.result = make_fixnum(3);
  {
    syscall_row r = make(3, sc_heap::kept, {A::strbuf, A::size_word});
    r.size_word = 1;
    r.size_of = 0;
    installed i(84, r);
    EXPECT_EQ(sys(84, {buffer, make_fixnum(64)}).values[0], make_fixnum(3));
    EXPECT_EQ(rec.words[0], buffer);
    EXPECT_EQ(rec.words[1], make_fixnum(64));
    w_->reset_internal_errors(nil_);
    sys(84, {buffer, make_fixnum(65)});
    EXPECT_EQ(ie_code(), make_fixnum(IE_NOT_ARRAY)) << "a size beyond the buffer";
    sys(84, {make_fixnum(1), make_fixnum(0)});
    EXPECT_EQ(ie_datum(), make_fixnum(1)) << "no buffer";
    EXPECT_EQ(rec.calls, 1);
  }
  {
    installed i(72, make(2, sc_heap::kept, {A::data, A::word, A::word_if_4}));
    sys(72, {buffer, make_fixnum(1), make_fixnum(2)});
    EXPECT_EQ(rec.words[2], make_fixnum(2)) << "exactly four arguments: a3 passes";
    sys(72, {buffer, make_fixnum(1)});
    EXPECT_EQ(rec.words[2], 0u);
    sys(72, {buffer, make_fixnum(1), make_fixnum(2), make_fixnum(3)});
    EXPECT_EQ(rec.words[2], 0u);
    EXPECT_EQ(rec.calls, 4);
  }
  {
    installed i(25, make(2, sc_heap::kept, {A::int_, A::minus_one}));
    sys(25, {make_fixnum(9)});
    EXPECT_EQ(rec.words[0], 9u);
    EXPECT_EQ(rec.words[1], ~uint64_t(0));
  }
}

// Code 13 hands a1 and a2 unchanged to a Lisp-convention entry and returns
// its values as they are (here the registers it was entered with).
TEST_F(SyscallRows, WaitCodeHandsItsWordsToALispEntry) {
  syscall_row& row = syscall_row_of(13);
  const void* saved = row.service;
  row.service = tw_regs;
  lisp_obj a1 = w_->cons(make_fixnum(1), nil_);
  lisp_call_result r = sys(13, {a1, t()});
  row.service = saved;
  EXPECT_EQ(r.carry, 1u);
  EXPECT_EQ(r.rax, make_fixnum(4));
  EXPECT_EQ(r.values[0], a1);
  EXPECT_EQ(r.values[1], t());
  EXPECT_EQ(r.values[3], make_fixnum(2));
}

// Codes outside 0-128 and codes that are not fixnums: error 22 with no datum.
TEST_F(SyscallRows, CodesOutsideTheTableRaiseTwentyTwo) {
  for (lisp_obj code : {make_fixnum(-1), make_fixnum(129), make_fixnum(int64_t(1) << 40),
                        make_character('a'), nil_, make_fixnum(3), make_fixnum(122),
                        make_fixnum(114)}) {
    SCOPED_TRACE(code);
    w_->reset_internal_errors(make_fixnum(-22));
    lisp_call_result r = sys_word(code, {make_fixnum(1)});
    EXPECT_EQ(ie_calls(), 1u);
    EXPECT_EQ(ie_code(), make_fixnum(IE_UNHANDLED_CASE));
    EXPECT_EQ(tw_ie_log[3], nil_) << "not continuable";
    EXPECT_EQ(tw_ie_log[1], make_fixnum(2)) << "no datum";
    EXPECT_EQ(r.carry, 0u);
    EXPECT_EQ(r.values[0], make_fixnum(-22));
  }
}

}  // namespace
}  // namespace syscall_test
