// Rest lists, keyword scanning and function constants, reached from code
// vectors through their runtime-entry slots.
#include <gtest/gtest.h>

#include <vector>

#include "global_table.h"
#include "internal_errors.h"
#include "kernel/calls/calls_cells.h"
#include "tools/testworld/testworld.h"

using lisp::make_fixnum;

namespace {

// Runtime-entry slot numbers. entry_relay turns each one into an object that the tests can call
// like a Lisp function.
constexpr unsigned kSlotLispList = 1;
constexpr unsigned kSlotKwdscanb = 138;
constexpr unsigned kSlotFunctionConstant = 147;
constexpr unsigned kSlotSetFunctionConstant = 148;

tw::World& W() { return tw::World::get(); }

// Nil sits in the middle of the six arguments on purpose: it has to come back as an ordinary
// element and not end the list. With no arguments the result is nil itself, not a cons.
TEST(RestList, LispListKeepsTheArgumentsInOrder) {
  lisp_obj list = W().entry_relay(kSlotLispList);
  EXPECT_EQ(tw::call1(list, {}), W().nil());
  std::vector<lisp_obj> six = {make_fixnum(1), W().t(), make_fixnum(3),
                               W().nil(), make_fixnum(5), make_fixnum(6)};
  lisp_obj l = tw::call1(list, {six[0], six[1], six[2], six[3], six[4], six[5]});
  EXPECT_EQ(W().elements(l), six);
  l = tw::call1(list, {six[0], six[1]});
  EXPECT_EQ(W().elements(l), std::vector<lisp_obj>(six.begin(), six.begin() + 2));
}

// The count passed to this entry is one more than the number of words to list: 3 goes with the two
// words here, and 1 gives nil.
TEST(RestList, StackConsesAreBuiltDownwardInTheGivenArea) {
  constexpr unsigned kSlotStRestify = 144;
  lisp_obj restify = W().entry_relay(kSlotStRestify);
  // Eight words hold four two-word conses. The alignment keeps the low address bits free for the
  // cons tag.
  alignas(16) uint64_t area[8] = {};
  lisp_obj words[2] = {make_fixnum(4), W().t()};
  // The first cons is placed at area[6] and becomes the head of the list. The second then has to
  // lie two words lower, at area[4], which the cdr check below confirms.
  lisp_obj first = lisp::tagged_reference(uint64_t(&area[6]), lisp::TAG_CONS);
  lisp_obj l = tw::call1(restify, {make_fixnum(3), uint64_t(words), first});
  EXPECT_EQ(l, first);
  EXPECT_EQ(W().elements(l), std::vector<lisp_obj>(words, words + 2));
  EXPECT_EQ(W().cdr(l), lisp::tagged_reference(uint64_t(&area[4]), lisp::TAG_CONS));
  EXPECT_EQ(tw::call1(restify, {make_fixnum(1), uint64_t(words), first}), W().nil());
}

// Here the address comes first and the count is the plain number of words: 3 lists three words and
// 0 gives nil.
TEST(RestList, Restify2ListsWordsFromAnAddress) {
  lisp_obj restify = W().function(TW_RANGE(tw_restify2));
  lisp_obj words[3] = {make_fixnum(1), W().t(), make_fixnum(3)};
  lisp_obj l = tw::call1(restify, {uint64_t(words), make_fixnum(3)});
  EXPECT_EQ(W().elements(l), std::vector<lisp_obj>(words, words + 3));
  EXPECT_EQ(tw::call1(restify, {uint64_t(words), make_fixnum(0)}), W().nil());
}

// The members are initialised in declaration order, and the later ones use the earlier: fn needs
// k1 and k2, sym needs fn, and relay needs sym. Reordering them would read members that are not
// yet set.
struct Keywords {
  lisp_obj k1 = W().symbol(), k2 = W().symbol(), other = W().symbol();
  // The constants hold the number of keys, 2, followed by the keys themselves, so the number must
  // change along with the list.
  lisp_obj fn = W().function(TW_RANGE(tw_keys), {W().nil(), make_fixnum(2), k1, k2});
  lisp_obj sym = W().symbol(fn);
  lisp_obj relay = W().symbol_relay(sym);
  // This cell belongs to the shared world, so constructing another Keywords replaces the symbol
  // for an earlier one too. aok() reads the cell afresh for that reason.
  Keywords() { W().cell(GC_ALLOW_OTHER_KEYS_KEYWORD) = W().symbol(); }
  lisp_obj aok() const { return W().cell(GC_ALLOW_OTHER_KEYS_KEYWORD); }
};

TEST(Keywords, MatchesKeysByIdentityFirstOccurrenceWinning) {
  Keywords k;
  lisp_obj t = W().t(), nil = W().nil();
  // s1 and s2 say whether the key was supplied, v1 and v2 give its value. They are compared with
  // the four returned values in that order.
  struct Case { std::vector<lisp_obj> args; lisp_obj s1, v1, s2, v2; };
  // The second case passes the keys in reverse order, and the results still follow the order of
  // the function's keys. In the last case the first aok, with t, outweighs the later one with nil,
  // so the unknown key raises no error.
  std::vector<Case> cases = {
      {{}, nil, nil, nil, nil},
      {{k.k2, make_fixnum(20), k.k1, make_fixnum(10)}, t, make_fixnum(10), t, make_fixnum(20)},
      {{k.k1, make_fixnum(1), k.k1, make_fixnum(2)}, t, make_fixnum(1), nil, nil},
      {{k.aok(), t, k.other, make_fixnum(5), k.aok(), nil}, nil, nil, nil, nil},
  };
  for (const Case& c : cases) {
    W().reset_internal_errors(nil);
    lisp_call_result r{};
    // A case of another length needs its own branch here; without one no call is made and r stays
    // zeroed.
    switch (c.args.size()) {
      case 0: r = tw::call(k.relay, {}); break;
      case 4: r = tw::call(k.relay, {c.args[0], c.args[1], c.args[2], c.args[3]}); break;
      case 6:
        r = tw::call(k.relay, {c.args[0], c.args[1], c.args[2], c.args[3], c.args[4], c.args[5]});
        break;
    }
    EXPECT_EQ(W().internal_error_calls(), 0u);
    EXPECT_EQ(r.values[0], c.s1);
    EXPECT_EQ(r.values[1], c.v1);
    EXPECT_EQ(r.values[2], c.s2);
    EXPECT_EQ(r.values[3], c.v2);
  }
}

TEST(Keywords, UnknownKeyAndOddCountRaiseTheirErrors) {
  Keywords k;
  W().reset_internal_errors(W().nil());
  // Two unknown keys surround a known one, yet exactly one error is expected, and it names the
  // unknown key.
  tw::call(k.relay, {k.other, make_fixnum(1), k.k1, make_fixnum(2), k.other, make_fixnum(3)});
  ASSERT_EQ(W().internal_error_calls(), 1u);
  EXPECT_EQ(tw_ie_log[1], make_fixnum(4)) << "code, flag, key, function";
  EXPECT_EQ(tw_ie_log[2], make_fixnum(IE_UNKNOWN_KEYWORD));
  EXPECT_EQ(tw_ie_log[4], k.other);
  EXPECT_EQ(tw_ie_log[5], k.fn);

  W().reset_internal_errors(W().nil());
  // k1 has no value after it. The pair before it is still stored: 7 is the value of k2, the fourth
  // result.
  lisp_call_result r = tw::call(k.relay, {k.k2, make_fixnum(7), k.k1});
  ASSERT_EQ(W().internal_error_calls(), 1u);
  EXPECT_EQ(tw_ie_log[2], make_fixnum(IE_ODD_KEYWORDS));
  // With an odd count the function takes the place that the key has in the unknown-key error.
  EXPECT_EQ(tw_ie_log[4], k.fn);
  EXPECT_EQ(r.values[3], make_fixnum(7)) << "the scan goes on after the error";
}

TEST(Keywords, ExplicitScanReadsPropertyLists) {
  Keywords k;
  lisp_obj out[4] = {};
  lisp_obj scan = W().entry_relay(kSlotKwdscanb);
  lisp_obj plist = W().list({k.k1, make_fixnum(10), k.k2, make_fixnum(20)});
  W().reset_internal_errors(W().nil());
  // The results go through a raw address into out, in the order supplied flag, value, supplied
  // flag, value.
  tw::call(scan, {make_fixnum(0), k.fn, make_fixnum(0x36), plist, reinterpret_cast<uint64_t>(out)});
  EXPECT_EQ(W().internal_error_calls(), 0u);
  EXPECT_EQ(out[0], W().t());
  EXPECT_EQ(out[1], make_fixnum(10));
  EXPECT_EQ(out[3], make_fixnum(20));
  // A key without a value at the end of the list.
  W().reset_internal_errors(W().nil());
  tw::call(scan, {make_fixnum(0), k.fn, make_fixnum(0x36), W().list({k.k1}),
                  reinterpret_cast<uint64_t>(out)});
  EXPECT_EQ(tw_ie_log[2], make_fixnum(IE_ODD_KEYWORDS));
}

TEST(FunctionConstant, ReadsAndWritesWithinBounds) {
  lisp_obj get = W().entry_relay(kSlotFunctionConstant);
  lisp_obj set = W().entry_relay(kSlotSetFunctionConstant);
  lisp_obj nil = W().nil();
  lisp_obj f = W().function(TW_RANGE(tw_identity), {make_fixnum(11), make_fixnum(12)});
  lisp_obj c = W().closure(f, make_fixnum(99), 0, {make_fixnum(1), make_fixnum(2)});
  struct Case { lisp_obj object, index, expected; };
  // Index nil asks for the number of constants, and -1 reads a closure's environment, which a
  // plain function answers with nil. Both objects have two constants, so indices 0 and 1 are valid
  // and 2 is past the end. A fixnum as the object gives nil.
  std::vector<Case> cases = {
      {c, make_fixnum(-1), make_fixnum(99)}, {c, nil, make_fixnum(2)},
      {c, make_fixnum(1), make_fixnum(2)},   {c, make_fixnum(2), nil},
      {f, make_fixnum(0), make_fixnum(11)},  {f, make_fixnum(-1), nil},
      {f, nil, make_fixnum(2)},              {make_fixnum(3), make_fixnum(0), nil},
  };
  for (const Case& k : cases) EXPECT_EQ(tw::call1(get, {k.object, k.index}), k.expected);
  // A gc_info's slots come back as unsigned integers.
  uint64_t* info = W().allocate(64 + 16);
  // The count, 2, sits above the type byte, and the two slots start at word 8, after eight words
  // of header and fixed fields.
  info[0] = 0x86 | (2 << 8);
  info[8] = 5;
  info[9] = uint64_t(1) << 62;
  lisp_obj g = lisp::tagged_reference(uint64_t(info), lisp::TAG_OTHER);
  EXPECT_EQ(tw::call1(get, {g, nil}), make_fixnum(2));
  EXPECT_EQ(tw::call1(get, {g, make_fixnum(0)}), make_fixnum(5));
  // 2^62 does not fit a fixnum, so the value comes back boxed, with the number in the word after
  // the header.
  lisp_obj big = tw::call1(get, {g, make_fixnum(1)});
  ASSERT_TRUE(lisp::otherp(big));
  EXPECT_EQ(lisp::header_type(lisp::object_words(big)[0]), 0x12);
  EXPECT_EQ(lisp::object_words(big)[1], uint64_t(1) << 62);
  // The setter answers nil even when it stores, so the store is proved by reading the constant
  // back.
  EXPECT_EQ(tw::call1(set, {c, make_fixnum(0), W().t()}), nil);
  EXPECT_EQ(tw::call1(get, {c, make_fixnum(0)}), W().t());
  tw::call(set, {f, make_fixnum(2), W().t()});
  EXPECT_EQ(tw::call1(get, {f, make_fixnum(1)}), make_fixnum(12)) << "out of range stores nothing";
}

}  // namespace
