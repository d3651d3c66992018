// The loader entry called from Lisp code in the allocation test world on a
// byte vector of a writer fasl: a function made from a GNU-assembler code
// vector, whose constant is a structure of data items, is called by
// `funcallit`; the structure is checked afterwards, also when collections
// move everything during the load.
#include <cstring>

#include <gtest/gtest.h>

#include "fasl_test_support.h"
#include "fasl_world_support.h"
#include "tests/kernel/alloc/alloc_fixture.h"
#include "threadctl.h"
#include "type_table.h"

using namespace lisp;
using namespace alloc_test;
using faslw::fasl_writer;
namespace op = faslw::op;

namespace {

constexpr unsigned kAref = 28;

// The code vector stores its constant 0 in thread-record slot 7.
static_assert(offsetof(threadctl, slot7) - THREAD_BLOCK_FROM_RECORD == 0x80);

class FaslLoader : public AllocTest {
 protected:
  threadctl* record() { return threadctl_from_block(tb_); }
  // Loads the bytes from a fresh Lisp byte vector.
  // A budget cap above 0 holds new space that small during the load.
  int64_t load(const std::vector<uint8_t>& b, int64_t count = -1, int64_t cap = 0) {
    lisp_obj v = fasl_world::byte_vector(aw_->world().entry_relay(fasl_world::kMakeSvector), nil_, b);
    aw_->set_budget_cap(cap);
    lisp_obj r = fasl_world::load_vector(aw_->world().entry_relay(fasl_world::kLoadFasl), nil_, v,
                                         count < 0 ? int64_t(b.size()) : count);
    aw_->set_budget_cap(0);
    return fixnum_value(r);
  }
  lisp_obj car(lisp_obj c) { return *reinterpret_cast<lisp_obj*>(c - 0x11); }
  lisp_obj cdr(lisp_obj c) { return *reinterpret_cast<lisp_obj*>(c - 0x9); }
};

std::vector<uint8_t> noting_fasl(int copies) {
  std::span<const uint8_t> code = fasl_world::note_code();
  fasl_writer w;
  w.comment_line("a test fasl").header(3).this_machine().contents(0);
  for (int i = 0; i < copies; ++i) {
    // constant 0: (7 "héllo€" #(t nil) #\x 0 . 9) built from data items
    w.fixnum(7).string("h\xC3\xA9llo\xE2\x82\xAC").t().nil().vector(2, 0x70).character('x');
    w.opcode(op::fixnum0).fixnum(9).list_star(6);
    w.pick(0).opcode(op::wf_pop);
    w.function(op::new_wfunction, 1).code_vector(code, 0).opcode(op::setcode);
    w.opcode(op::funcallit);
  }
  w.nil().end_fasl();  // left on the stack: dropped at the fasl end
  return w.take();
}

TEST_F(FaslLoader, DataItemsReachTheFunctionTheFaslCalls) {
  record()->slot7 = nil_;
  lisp_obj before = record()->fasl_operand_stack;
  ASSERT_EQ(load(noting_fasl(1)), fasl_ok);
  EXPECT_EQ(record()->fasl_operand_stack, before);
  lisp_obj l = record()->slot7;
  ASSERT_TRUE(consp(l));
  EXPECT_EQ(car(l), make_fixnum(7));
  lisp_obj s = car(cdr(l));
  ASSERT_TRUE(otherp(s));
  uint64_t* sw = object_words(s);
  ASSERT_EQ(header_type(sw[0]), TYPE_LONG_STRING);
  ASSERT_EQ(sw[1] >> 3, 6u);
  const char16_t* chars = reinterpret_cast<const char16_t*>(s + LONG_VECTOR_DATA_DISPLACEMENT);
  EXPECT_EQ(std::u16string(chars, 6), u"h\u00e9llo\u20ac");
  lisp_obj v = car(cdr(cdr(l)));
  EXPECT_EQ(slot1(kAref, {v, make_fixnum(0)}), aw_->world().t());
  EXPECT_EQ(slot1(kAref, {v, make_fixnum(1)}), nil_);
  EXPECT_EQ(car(cdr(cdr(cdr(l)))), lisp_obj('x') << 4 | TAG_IMMEDIATE);
  EXPECT_EQ(car(cdr(cdr(cdr(cdr(l))))), make_fixnum(0));
  EXPECT_EQ(cdr(cdr(cdr(cdr(cdr(l))))), make_fixnum(9));
  record()->slot7 = nil_;
}

TEST_F(FaslLoader, LoadsUnderMovingCollections) {
  // From the state a fresh process has: the earlier runs' tenured functions
  // and generation cons pages go. Left, they decide whether a collection
  // must take a new cons page for its generation after the after-gc hooks,
  // which would take the one page the 8 KB cap leaves (the request then
  // ends as a failed growth, and with no storage-error function the
  // allocator asks again for ever).
  aw_->collect_global_now();
  for (int64_t cap : {8192, 16384}) {
    SCOPED_TRACE(cap);
    record()->slot7 = nil_;
    uint64_t collections = aw_->collections();
    ASSERT_EQ(load(noting_fasl(2000), -1, cap), fasl_ok);
    EXPECT_GT(aw_->collections(), collections + 2);
    aw_->collect_now();
    lisp_obj l = record()->slot7;
    ASSERT_TRUE(consp(l));
    EXPECT_EQ(car(l), make_fixnum(7));
    EXPECT_EQ(cdr(cdr(cdr(cdr(cdr(l))))), make_fixnum(9));
  }
  record()->slot7 = nil_;
}

TEST_F(FaslLoader, RefusedInputLeavesTheStackAsItWas) {
  lisp_obj before = record()->fasl_operand_stack;
  struct {
    std::vector<uint8_t> in;
    int64_t result;
  } cases[] = {
      {fasl_test::fasl([](fasl_writer& w) { w.nil().list(3); }), fasl_corrupt},
      {fasl_test::fasl([](fasl_writer& w) { w.nil().fixnum(1).opcode(op::setcode); }), fasl_corrupt},
      {fasl_test::fasl([](fasl_writer& w) { w.fixnum(1).vector(1, 0x62); }), fasl_corrupt},
      {fasl_writer().header(1).nil().nil().take(), fasl_eof_inside},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(load(k.in), k.result);
    EXPECT_EQ(record()->fasl_operand_stack, before);
  }
  // A count beyond the vector is refused.
  auto good = noting_fasl(1);
  EXPECT_EQ(load(good, int64_t(good.size()) + 1), fasl_corrupt);
}

}  // namespace
