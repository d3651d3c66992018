// getstorage on the allocation world (a process of its own: it rebuilds the
// global table's objects): every cell it sets, while collections move what
// it made.
#include "alloc_fixture.h"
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

}  // namespace
