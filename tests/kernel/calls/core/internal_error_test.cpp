// The internal-error raise when there is no internal-error function, or when
// errors keep being raised while the function handles them: the error is
// reported once and the process ends, never an endless recursion.
#include <gtest/gtest.h>

#include "global_table.h"
#include "internal_error_codes.h"
#include "kernel/calls/calls_cells.h"
#include "tools/testworld/testworld.h"

using namespace lisp;

namespace {

constexpr unsigned kFlavSend = 44;  // a non-function receiver raises error 24

tw::World& W() { return tw::World::get(); }

// Sends to the fixnum 5 (not a function) with the internal-error cell as
// given, in the death test's child.
void send_to_a_fixnum(lisp_obj error_cell) {
  W().cell(GC_INTERNAL_ERROR_SYMBOL) = error_cell;
  tw::call(W().entry_relay(kFlavSend), {make_fixnum(5)});
  std::exit(0);
}

// Calls a symbol with no function: the undefined-function error is raised
// from assembler, through the same cell.
void call_an_undefined_symbol(lisp_obj error_cell) {
  W().cell(GC_INTERNAL_ERROR_SYMBOL) = error_cell;
  tw::call(W().symbol_relay(W().symbol()), {make_fixnum(1)});
  std::exit(0);
}

class InternalErrorRaise : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    W();  // built before the fork, as the parent left it
  }
};

TEST_F(InternalErrorRaise, WithNoErrorFunctionTheErrorIsReportedOnceAndTheProcessEnds) {
  const std::string none = "Internal error " + std::to_string(IE_NOT_FUNCTION) +
                           " raised with no internal-error function; zyl cannot continue";
  const std::string undefined = "Internal error " + std::to_string(IE_UNDEFINED_FUNCTION) +
                                " raised with no internal-error function";
  struct Case {
    const char* what;
    lisp_obj cell;
  };
  for (Case c : {Case{"nil in the cell", W().nil()}, Case{"a fixnum in the cell", make_fixnum(3)},
                 Case{"a symbol with no function", W().symbol()}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(send_to_a_fixnum(c.cell), testing::ExitedWithCode(1), none);
  }
  EXPECT_EXIT(call_an_undefined_symbol(W().symbol()), testing::ExitedWithCode(1), undefined);
}

TEST_F(InternalErrorRaise, AnErrorFunctionThatRaisesAgainEndsTheProcess) {
  // The error function sends to its first argument, the code: a fixnum,
  // so every call raises error 24 again from inside the last one.
  lisp_obj raising = W().symbol(W().entry_relay(kFlavSend));
  EXPECT_EXIT(send_to_a_fixnum(raising), testing::ExitedWithCode(1),
              "Internal error 24 raised recursively while handling internal errors");
}

TEST_F(InternalErrorRaise, ADefinedErrorFunctionIsCalledAsBefore) {
  W().reset_internal_errors(make_fixnum(77));
  for (int i = 0; i < 200; ++i)  // more raises than may nest: each one returns
    EXPECT_EQ(tw::call1(W().entry_relay(kFlavSend), {make_fixnum(5)}), make_fixnum(77));
  EXPECT_EQ(W().internal_error_calls(), 200u);
  EXPECT_EQ(tw_ie_log[2], make_fixnum(IE_NOT_FUNCTION));
}

}  // namespace
