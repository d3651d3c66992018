// Every kind of item the loader builds, from writer fasls loaded by the
// load_fasl entry in the allocation test world: each fasl hands the object
// it built to a GNU-assembler function (funcallit), which stores it in
// thread-record slot 7, and the object is checked word by word. The whole
// table runs again with a small nursery, so collections move every object
// under construction; symbols come from the start-up oblist (boot mode) or
// from a Lisp intern function; definitions and function-group fix-ups are
// checked on test-world symbols.
#include <cstdio>
#include <cstring>
#include <string>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "fasl_test_support.h"
#include "fasl_world_support.h"
#include "kernel/alloc/constructors.h"
#include "kernel/calls/binding_stack.h"
#include "kernel/alloc/old_space.h"
#include "kernel/alloc/vectors.h"
#include "kernel/fasl/fasl_hook_cells.h"
#include "kernel/fasl/fasl_loader.h"
#include "tools/testworld/probe.h"
#include "tests/kernel/alloc/alloc_fixture.h"
#include "threadctl.h"
#include "type_table.h"

using namespace lisp;
using namespace alloc_test;
using faslw::fasl_writer;
namespace op = faslw::op;

namespace {

using fasl_world::kMakeSvector;
constexpr unsigned kLispList = 1;

using body = std::function<void(fasl_writer&)>;

class FaslItems : public AllocTest {
 public:
  void SetUp() override {
    AllocTest::SetUp();
    record()->slot7 = nil_;
    saved_boot_ = cell(GC_BOOT_MODE);
    saved_oblist_ = cell(GC_OBLIST_VECTOR);
  }
  void TearDown() override {
    record()->slot7 = nil_;
    cell(GC_BOOT_MODE) = saved_boot_;
    cell(GC_OBLIST_VECTOR) = saved_oblist_;
    for (unsigned k : {GC_FASL_INTERN_FUNCTION, GC_FASL_FIXED_PACKAGES, GC_FASL_FUNCTION_LOOKUP,
                       GC_FUNCTION_SPEC_MARKER, GC_LISP_APPLY_FUNCTION})
      cell(k) = nil_;
    cell(GC_FASL_FUNCTION_GROUP_SWITCH) = 0;
    AllocTest::TearDown();
  }
  threadctl* record() { return threadctl_from_block(tb_); }
  uint64_t& cell(unsigned k) { return aw_->world().cell(k); }
  int64_t load(const std::vector<uint8_t>& b, int64_t cap = 0) {
    lisp_obj v = fasl_world::byte_vector(aw_->world().entry_relay(fasl_world::kMakeSvector), nil_, b);
    aw_->set_budget_cap(cap);
    lisp_obj r = fasl_world::load_vector(aw_->world().entry_relay(fasl_world::kLoadFasl), nil_, v,
                                         int64_t(b.size()));
    aw_->set_budget_cap(0);
    return fixnum_value(r);
  }
  // The object the items leave on top, after a load in a fasl of its own.
  lisp_obj built(const body& items, int64_t cap = 0, int64_t* result = nullptr) {
    record()->slot7 = nil_;
    std::span<const uint8_t> code = fasl_world::note_code();
    auto in = fasl_test::fasl([&](fasl_writer& w) {
      items(w);
      w.function(op::new_wfunction, 1).code_vector(code, 0).opcode(op::setcode).opcode(op::funcallit);
    });
    int64_t r = load(in, cap);
    if (result) *result = r;
    else EXPECT_EQ(r, fasl_ok);
    return record()->slot7;
  }
  // A start-up oblist of `size` empty entries, boot mode on.
  void boot_oblist(int64_t size = 211) {
    lisp_obj t = slot1(kMakeSvector, {make_fixnum(size), make_fixnum(0), make_fixnum(TYPE_LONG_GENERAL_VECTOR),
                                      aw_->world().t(), nil_});
    cell(GC_OBLIST_VECTOR) = t;
    cell(GC_BOOT_MODE) = 1;
  }
  uint64_t* words(lisp_obj x) { return object_words(x); }
  lisp_obj tval() { return aw_->world().t(); }
  std::u16string chars(lisp_obj s) {
    uint64_t* w = object_words(s);
    return {reinterpret_cast<const char16_t*>(&w[2]), size_t(fixnum_value(w[1]))};
  }
  std::u16string symbol_name(lisp_obj s) { return chars(symbol_words(s)[4]); }
  lisp_obj car(lisp_obj c) { return aw_->world().car(c); }
  lisp_obj cdr(lisp_obj c) { return aw_->world().cdr(c); }
  uint64_t saved_boot_ = 0, saved_oblist_ = 0;
};

// One item kind: what the items build and what must hold of it.
struct data_case {
  const char* name;
  body items;
  std::function<void(FaslItems&, lisp_obj)> check;
};

std::vector<data_case> data_cases() {
  auto type_is = [](lisp_obj x, uint8_t t) { return otherp(x) && header_type(*object_words(x)) == t; };
  return {
      {"double float", [](fasl_writer& w) { w.double_float(1.5); },
       [=](FaslItems& t, lisp_obj x) {
         ASSERT_TRUE(type_is(x, TYPE_DOUBLE_FLOAT));
         double d;
         std::memcpy(&d, &t.words(x)[1], 8);
         EXPECT_EQ(d, 1.5);
         EXPECT_EQ(header_flags(t.words(x)[0]), 0);
       }},
      {"flagged single float", [](fasl_writer& w) { w.single_float(-2.25f, true); },
       [=](FaslItems& t, lisp_obj x) {
         ASSERT_TRUE(type_is(x, TYPE_SINGLE_FLOAT));
         float f;
         std::memcpy(&f, &t.words(x)[1], 4);
         EXPECT_EQ(f, -2.25f);
         EXPECT_EQ(header_flags(t.words(x)[0]), 1);
       }},
      {"bignum", [](fasl_writer& w) { w.bignum(std::vector<uint32_t>{0x89abcdef, 0x1234567, 0}, 0xff); },
       [=](FaslItems& t, lisp_obj x) {
         ASSERT_TRUE(type_is(x, TYPE_BIGNUM));
         EXPECT_EQ(header_field16(t.words(x)[0]), 3);  // not normalised
         EXPECT_EQ(header_flags(t.words(x)[0]), 0xff);
         auto* d = reinterpret_cast<uint32_t*>(&t.words(x)[1]);
         EXPECT_EQ(d[0], 0x89abcdefu);
         EXPECT_EQ(d[1], 0x1234567u);
       }},
      {"integer of four digits", [](fasl_writer& w) { w.integer(std::vector<uint16_t>{0xf234, 0x5678, 0x9abc, 0xdef0}, 1); },
       [=](FaslItems& t, lisp_obj x) {
         ASSERT_TRUE(type_is(x, TYPE_BIGNUM));
         EXPECT_EQ(header_field16(t.words(x)[0]), 2);
         EXPECT_NE(header_flags(t.words(x)[0]), 0);  // negative
         auto* d = reinterpret_cast<uint32_t*>(&t.words(x)[1]);
         EXPECT_EQ(d[0], 0x9abcdef0u);
         EXPECT_EQ(d[1], 0xf2345678u);
       }},
      {"integer of three digits", [](fasl_writer& w) { w.integer(std::vector<uint16_t>{1, 0, 2}, 1); },
       [](FaslItems&, lisp_obj x) { EXPECT_EQ(x, make_fixnum(-((int64_t(1) << 32) + 2))); }},
      {"integer with leading zero digits", [](fasl_writer& w) { w.integer(std::vector<uint16_t>{0, 0, 0, 0, 7}, 0); },
       [](FaslItems&, lisp_obj x) { EXPECT_EQ(x, make_fixnum(7)); }},
      // Strings as long as, and longer than, a name decoded on the stack,
      // ending in a character outside the 16-bit range.
      {"long strings of every UTF-8 length",
       [](fasl_writer& w) {
         for (size_t n : {254, 255, 256, 1000}) w.string(std::string(n - 4, 'a') + "\xF0\x9F\x98\x80");
         w.string(std::string(300, 'z') + "\xC3\xA9\xE2\x82\xAC").list(5);
       },
       [=](FaslItems& t, lisp_obj x) {
         for (size_t n : {254, 255, 256, 1000}) {
           ASSERT_TRUE(type_is(t.car(x), TYPE_LONG_STRING)) << n;
           EXPECT_EQ(t.chars(t.car(x)), std::u16string(n - 4, u'a') + u"\U0001F600") << n;
           x = t.cdr(x);
         }
         EXPECT_EQ(t.chars(t.car(x)), std::u16string(300, u'z') + u"\u00E9\u20AC");
       }},
      {"ratio", [](fasl_writer& w) { w.fixnum(1).fixnum(3).opcode(op::ratio); },
       [=](FaslItems& t, lisp_obj x) {
         ASSERT_TRUE(type_is(x, TYPE_RATIO));
         EXPECT_EQ(t.words(x)[1], make_fixnum(1));
         EXPECT_EQ(t.words(x)[2], make_fixnum(3));
       }},
      {"complex", [](fasl_writer& w) { w.double_float(0.5).fixnum(2).opcode(op::complex); },
       [=](FaslItems& t, lisp_obj x) {
         ASSERT_TRUE(type_is(x, TYPE_COMPLEX));
         EXPECT_TRUE(type_is(t.words(x)[1], TYPE_DOUBLE_FLOAT));
         EXPECT_EQ(t.words(x)[2], make_fixnum(2));
       }},
      {"raw vector", [](fasl_writer& w) { w.rawvector(0x7E, 3, std::vector<uint8_t>{1, 2, 3, 4, 5, 6}); },
       [=](FaslItems& t, lisp_obj x) {
         ASSERT_TRUE(type_is(x, 0x7E));
         EXPECT_EQ(t.words(x)[1], make_fixnum(3));
         auto* d = reinterpret_cast<uint16_t*>(&t.words(x)[2]);
         EXPECT_EQ(d[0], 0x0201);
         EXPECT_EQ(d[2], 0x0605);
       }},
      {"pre and post vector", [](fasl_writer& w) { w.t().fixnum(4).pre_lisp_vector(2, 0x0F).post_lisp_vector(2); },
       [=](FaslItems& t, lisp_obj x) {
         ASSERT_TRUE(type_is(x, TYPE_STRUCTURE));  // 0x0F stands for 0x8F
         EXPECT_EQ(t.words(x)[1], t.tval());
         EXPECT_EQ(t.words(x)[2], make_fixnum(4));
       }},
      {"array header",
       [](fasl_writer& w) {
         w.fixnum(1).nil().string("abc").nil().fixnum(3).nil().nil().opcode(op::array_header);
       },
       [=](FaslItems& t, lisp_obj x) {
         uint64_t* a = t.words(x);
         ASSERT_TRUE(otherp(x));
         EXPECT_TRUE(array_header_type_p(header_type(a[0])));
         EXPECT_EQ(header_field16(a[0]), 1);
         EXPECT_EQ(t.chars(a[2]), u"abc");
         EXPECT_EQ(a[4], make_fixnum(3));
       }},
      {"gc info",
       [](fasl_writer& w) {
         std::vector<uint8_t> b(8 * 2 + 56);
         for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i);
         w.gc_info(2, 77, b);
       },
       [=](FaslItems& t, lisp_obj x) {
         ASSERT_TRUE(type_is(x, TYPE_GC_INFO));
         EXPECT_EQ(t.words(x)[0] >> 8, 2u);
         EXPECT_EQ(t.words(x)[1], 0x0706050403020100u);
         EXPECT_EQ(t.words(x)[9] >> 56, 71u);
       }},
      {"precons and postcons", [](fasl_writer& w) { w.fixnum(1).fixnum(2).opcode(op::wf_precons).opcode(op::wf_postcons); },
       [](FaslItems& t, lisp_obj x) {
         ASSERT_TRUE(consp(x));
         EXPECT_EQ(t.car(x), make_fixnum(1));
         EXPECT_EQ(t.cdr(x), make_fixnum(2));
       }},
      {"nconc", [](fasl_writer& w) { w.fixnum(1).fixnum(2).list(2).fixnum(3).opcode(op::nconc); },
       [](FaslItems& t, lisp_obj x) { EXPECT_EQ(t.cdr(t.cdr(x)), make_fixnum(3)); }},
      {"closure",
       [](fasl_writer& w) {
         w.string("fn").string("env").fixnum(42).fixnum(0x40).function(op::wf_preclosure, 1);
         w.function(op::wf_postclosure, 1);
       },
       [=](FaslItems& t, lisp_obj x) {
         ASSERT_TRUE(type_is(x, TYPE_CLOSURE));
         EXPECT_EQ(header_flags(t.words(x)[0]), 0x40);
         EXPECT_EQ(t.chars(t.words(x)[2]), u"fn");
         EXPECT_EQ(t.chars(t.words(x)[3]), u"env");
         EXPECT_EQ(t.words(x)[4], make_fixnum(42));
       }},
      {"function fields",
       [](fasl_writer& w) {
         w.fixnum(5).function(op::new_rsfunction, 1);
         w.fixnum(11).opcode(op::setlocal_size).fixnum(12).opcode(op::setcount);
         w.fixnum(13).opcode(op::setgc_info).nil().opcode(op::setformals).fcnflags(0x0310);
         w.string("name").pick(1);  // the function again, on top
         w.opcode(op::setdtpl).opcode(op::wf_pop);
       },
       [=](FaslItems& t, lisp_obj x) {
         ASSERT_TRUE(type_is(x, TYPE_FUNCTION));
         uint64_t* f = t.words(x);
         EXPECT_EQ(f[9], make_fixnum(5));
         EXPECT_EQ(f[8], make_fixnum(11));
         EXPECT_EQ(f[7], make_fixnum(12));
         EXPECT_EQ(f[6], make_fixnum(13));
         EXPECT_EQ(header_flags(f[0]) & 0x10, 0x10);
         EXPECT_EQ(f[2] & 0xff, 0x83u);  // hi 3 gains 0x80 from lo's bit 4
         EXPECT_EQ(t.chars(f[3]), u"name");
       }},
      {"pre and post wfunction",
       [](fasl_writer& w) {
         std::span<const uint8_t> code = fasl_world::note_code();
         w.code_vector(code, 0).fixnum(7);                    // c, then the constant
         w.fixnum(9).fixnum(0x0201).string("wf").function(op::wf_prewfunction, 1);
         w.function(op::wf_postwfunction, 1);
       },
       [=](FaslItems& t, lisp_obj x) {
         ASSERT_TRUE(type_is(x, TYPE_FUNCTION));
         uint64_t* f = t.words(x);
         EXPECT_EQ(t.chars(f[3]), u"wf");
         EXPECT_EQ(f[6], make_fixnum(9));
         EXPECT_EQ(header_flags(f[0]) & 0x01, 0x01);
         EXPECT_EQ(f[2] & 0xff, 0x02u);
         EXPECT_EQ(f[9], make_fixnum(7));
         EXPECT_TRUE(type_is(f[4], TYPE_CODE_VECTOR));
         EXPECT_EQ(f[1], f[4] - 2);
       }},
      {"macro", [](fasl_writer& w) { w.function(op::new_wfunction, 0).opcode(op::makemacro); },
       [=](FaslItems& t, lisp_obj x) {
         ASSERT_TRUE(type_is(x, TYPE_CLOSURE));
         EXPECT_EQ(header_flags(t.words(x)[0]) & CLOSURE_MACRO, CLOSURE_MACRO);
         EXPECT_TRUE(type_is(t.words(x)[2], TYPE_FUNCTION));
       }},
      {"local symbol table past its first size",
       [](fasl_writer& w) {
         for (int i = 0; i < 70; ++i) w.fixnum(i).opcode(op::wf_deflocal).opcode(op::wf_pop);
         w.symget(64).symget(3).list(2);
       },
       [](FaslItems& t, lisp_obj x) {
         EXPECT_EQ(t.car(x), make_fixnum(64));
         EXPECT_EQ(t.car(t.cdr(x)), make_fixnum(3));
       }},
      {"package table entries",
       [](fasl_writer& w) { w.fixnum(8).opcode(op::wf_defglobal).opcode(op::wf_pop).gensymget(0); },
       [](FaslItems&, lisp_obj x) { EXPECT_EQ(x, make_fixnum(8)); }},
  };
}

TEST_F(FaslItems, EveryDataItemBuildsItsObject) {
  for (const auto& c : data_cases()) {
    SCOPED_TRACE(c.name);
    lisp_obj x = built(c.items);
    c.check(*this, x);
  }
}

TEST_F(FaslItems, EveryDataItemSurvivesCollectionsDuringItsLoad) {
  for (const auto& c : data_cases()) {
    SCOPED_TRACE(c.name);
    uint64_t before = aw_->collections();
    // Many copies of the item before it: the nursery fills many times.
    body padded = [&](fasl_writer& w) {
      for (int i = 0; i < 300; ++i) w.string("padding padding padding").opcode(op::wf_pop);
      c.items(w);
    };
    lisp_obj x = built(padded, 4096);
    EXPECT_GT(aw_->collections(), before);
    c.check(*this, x);
  }
}

TEST_F(FaslItems, BootModeSymbolsComeFromTheStartupOblist) {
  boot_oblist();
  cell(GC_LOAD_REAL_ARGS) = 2;
  lisp_obj l = built([](fasl_writer& w) {
    w.symbol("car", 1).symbol("car", 5).symbol("car", 2).symbol("x", 0);
    w.symbol_arg("ignored", 9, 12).gensym("g", 0).gensym("g", 0).gensymget(0);
    w.list(8);
  });
  auto e = aw_->world().elements(l);
  ASSERT_EQ(e.size(), 8u);
  EXPECT_EQ(symbol_name(e[0]), u"car");
  EXPECT_EQ(header_field16(symbol_words(e[0])[0]), 1);
  EXPECT_EQ(e[1], e[0]);                                  // package 1 is found from 5
  EXPECT_NE(e[2], e[0]);                                  // but not from the keywords
  EXPECT_EQ(symbol_words(e[2])[1], e[2]);                 // a keyword is its own value
  EXPECT_EQ(header_field16(symbol_words(e[3])[0]), 7);    // package 0 is 7 in boot mode
  EXPECT_EQ(symbol_name(e[4]), u"arg12");
  EXPECT_EQ(header_field16(symbol_words(e[4])[0]), 7);
  EXPECT_EQ(header_field16(symbol_words(e[5])[0]), 3);    // gensyms: package 3
  EXPECT_NE(e[5], e[6]);
  EXPECT_EQ(e[7], e[5]);                                  // table entry 0
  // casemode (kind 0, fasl mode 2) under world mode 0: names go to lower
  // case, strings never.
  lisp_obj lower = built([](fasl_writer& w) { w.casemode(0x02).symbol("MiXed", 5).string("MiXed").list(2); });
  EXPECT_EQ(symbol_name(car(lower)), u"mixed");
  EXPECT_EQ(chars(car(cdr(lower))), u"MiXed");
  // Boot mode without a start-up oblist: refused, not read through nil.
  cell(GC_OBLIST_VECTOR) = nil_;
  int64_t r;
  built([](fasl_writer& w) { w.symbol("car", 1); }, 0, &r);
  EXPECT_EQ(r, fasl_no_function);
}

TEST_F(FaslItems, InternFunctionMakesSymbolsOutsideBootMode) {
  cell(GC_BOOT_MODE) = 0;
  // The Lisp intern function: the list entry, so the test sees its arguments.
  cell(GC_FASL_INTERN_FUNCTION) = aw_->world().entry_relay(kLispList);
  lisp_obj packages = slot1(kMakeSvector, {make_fixnum(5), make_fixnum(0), make_fixnum(TYPE_LONG_GENERAL_VECTOR),
                                           nil_, nil_});
  for (int i = 0; i < 5; ++i) object_words(packages)[2 + i] = make_fixnum(100 + i);
  cell(GC_FASL_FIXED_PACKAGES) = packages;
  lisp_obj l = built([](fasl_writer& w) { w.symbol("Abc", 7).gensym("G", 0).list(2); });
  auto e = aw_->world().elements(l);
  ASSERT_EQ(e.size(), 2u);
  auto args = aw_->world().elements(e[0]);
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(chars(args[0]), u"Abc");
  EXPECT_EQ(args[1], make_fixnum(3));
  EXPECT_EQ(args[2], make_fixnum(103));  // the fourth fixed package is number 7
  EXPECT_EQ(aw_->world().elements(e[1]).back(), nil_);  // a gensym: no package
  // Without the intern function the item cannot be built.
  cell(GC_FASL_INTERN_FUNCTION) = nil_;
  int64_t r;
  built([](fasl_writer& w) { w.symbol("Abc", 7); }, 0, &r);
  EXPECT_EQ(r, fasl_no_function);
}

TEST_F(FaslItems, DefinitionsValuesAndLookups) {
  boot_oblist();
  lisp_obj l = built([](fasl_writer& w) {
    w.symbol("f", 5).function(op::new_wfunction, 0).opcode(op::setd);
    w.symbol("v", 5).fixnum(1).opcode(op::push_data);
    w.symbol("v", 5).fixnum(2).opcode(op::push_data);
    w.symbol("f", 5).symbol("v", 5).list(2);
  });
  auto e = aw_->world().elements(l);
  lisp_obj f = symbol_words(e[0])[3];
  ASSERT_TRUE(otherp(f));
  EXPECT_EQ(header_type(object_words(f)[0]), TYPE_FUNCTION);
  EXPECT_EQ(object_words(f)[3], e[0]);  // named by the symbol
  lisp_obj v = symbol_words(e[1])[1];
  EXPECT_EQ(car(v), make_fixnum(2));
  EXPECT_EQ(car(cdr(v)), make_fixnum(1));

  // getfunc without a lookup function: the runtime's own lisp_apply.
  cell(GC_LISP_APPLY_FUNCTION) = make_fixnum(99);
  EXPECT_EQ(built([](fasl_writer& w) { w.symbol("f", 5).opcode(op::getfunc); }), make_fixnum(99));
  // A lookup answering nil ends the load with 11.
  cell(GC_FASL_FUNCTION_LOOKUP) = aw_->world().entry_relay(kLispList);  // (s) -> (s): found
  EXPECT_TRUE(consp(built([](fasl_writer& w) { w.symbol("f", 5).opcode(op::getfunc); })));
  // evallispobj of a symbol without an evaluator: its value.
  lisp_obj ev = built([](fasl_writer& w) { w.symbol("v", 5).opcode(op::evallispobj); });
  EXPECT_EQ(car(ev), make_fixnum(2));
}

// push_data changes the value in force for the loading thread: with a
// binding (a value locative in the thread's element of the symbol's value
// vector; here a heap locative) the binding, not the global value, and a
// second thread still reads the global value. With a small nursery the
// cons collects first, moving the symbol the loader re-reads.
TEST_F(FaslItems, PushDataChangesTheBindingOfTheLoadingThreadOnly) {
  boot_oblist();
  tw::World& w = aw_->world();
  // The relays live in the world's heap, which loads may collect: rooted.
  tw::root_cell qsymeval(w.entry_relay(14)), heap_bind_spec(w.entry_relay(10));
  lisp_obj& bix = record()->binding_index;
  const lisp_obj saved_bix = bix;
  bix = make_fixnum(1);
  for (int64_t cap : {int64_t(0), int64_t(4096)}) {
    SCOPED_TRACE(cap);
    tw::root_cell sym(built([](fasl_writer& fw) { fw.symbol("pv", 5); }));
    ASSERT_EQ(tag_of(*sym), TAG_SYMBOL);
    symbol_words(*sym)[1] = make_fixnum(-1);
    // A binding with a heap locative (the value 5), made by the kernel's own entry.
    tw::root_cell loc(tw::call1(heap_bind_spec.get(), {make_fixnum(5), *sym}));
    ASSERT_EQ(tag_of(*loc), TAG_SYMBOL);

    built([&](fasl_writer& fw) {
      for (int i = 0; cap && i < 200; ++i) fw.string("padding padding padding").opcode(op::wf_pop);
      fw.symbol("pv", 5).fixnum(7).opcode(op::push_data).nil();
    }, cap);
    EXPECT_EQ(symbol_words(*sym)[1], make_fixnum(-1));  // the global value is untouched
    lisp_obj bound = symbol_words(*loc)[1];
    ASSERT_TRUE(consp(bound));
    EXPECT_EQ(car(bound), make_fixnum(7));
    EXPECT_EQ(cdr(bound), make_fixnum(5));
    EXPECT_EQ(tw::call1(qsymeval.get(), {*sym}), bound);  // this thread reads its binding

    lisp_obj seen = 0;
    std::thread other([&] {
      uint64_t b = aw_->attach_thread();
      threadctl_from_block(b)->binding_index = make_fixnum(2);
      seen = tw::call1(qsymeval.get(), {*sym});
      aw_->detach_thread(b);
    });
    other.join();
    EXPECT_EQ(seen, make_fixnum(-1));

    object_words(symbol_words(*sym)[6])[2 + 1] = *sym;  // unbound again
    threadctl_from_block(tb_)->bindstack_top = 0;
  }
  bix = saved_bix;
  lisp_obj& stack = record()->bindstack;
  if (otherp(stack)) release_binding_stack_storage(object_words(stack));
  stack = nil_;
  record()->bindstack_room = make_fixnum(0);
}

// Verbose loading prints the timestamp, a line per opcode (its position,
// the marker of the ICS flags in force, the stack's top five raw words and
// its depth), the names of strings and symbols, and an empty line at the end.
TEST_F(FaslItems, VerboseLoadingTracesEveryOpcode) {
  boot_oblist();
  const uint64_t saved_isolated = cell(GC_ISOLATED_CODE_VECTOR_MODE);
  cell(GC_ISOLATED_CODE_VECTOR_MODE) = make_fixnum(0);  // one reading of each fasl
  fasl_writer w;
  w.header(7).this_machine().contents(4);
  const auto at = [&] { return std::to_string(w.bytes().size()); };
  const auto code = [&](size_t p) {
    char b[8];
    std::snprintf(b, sizeof b, "%2d", w.bytes()[p]);
    return std::string(b);
  };
  const std::string p_ics = at();
  w.ics_flags(2);
  const std::string p_string = at();
  w.string("ab");
  const size_t p_symbol = w.bytes().size();
  w.symbol("pv", 5);
  for (int i = 0; i < 5; ++i) w.fixnum(i);
  const std::string p_nil = at();
  w.nil().end_fasl();
  const std::string symbol_code = code(p_symbol);
  std::vector<uint8_t> bytes = w.take();
  lisp_obj v = fasl_world::byte_vector(aw_->world().entry_relay(kMakeSvector), nil_, bytes);
  testing::internal::CaptureStdout();
  lisp_obj r = tw::call1(aw_->world().entry_relay(fasl_world::kLoadFasl),
                         {nil_, nil_, nil_, v, make_fixnum(int64_t(bytes.size())), make_fixnum(0), tval()});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, make_fixnum(fasl_ok));
  char top[80];
  std::snprintf(top, sizeof top, "[%lx,%lx,%lx,%lx,%lx] (7)\n", (unsigned long)make_fixnum(4),
                (unsigned long)make_fixnum(3), (unsigned long)make_fixnum(2), (unsigned long)make_fixnum(1),
                (unsigned long)make_fixnum(0));
  EXPECT_EQ(out.rfind("timestamp: 7\n", 0), 0u) << out;
  EXPECT_NE(out.find("\ncode  9 @ " + p_ics + "   [] (0)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\ncode  4 @ " + p_string + " + [] (0)\nstring: ab\n"), std::string::npos) << out;
  size_t sym = out.find("\ncode " + symbol_code + " @ " + std::to_string(p_symbol) + " + [");
  ASSERT_NE(sym, std::string::npos) << out;
  size_t line_end = out.find('\n', sym + 1);
  EXPECT_EQ(out.substr(line_end - 5, 17), "] (1)\nsymbol: pv\n") << out;
  EXPECT_NE(out.find("\ncode  2 @ " + p_nil + " + " + top), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 2), "\n\n") << out;

  // Without the argument, a form run by funcallit may turn it on through
  // the verbose-loading cell for the rest of the load.
  cell(GC_FASL_VERBOSE_LOAD_FLAG) = nil_;  // nil is no request, though its low bit is set
  testing::internal::CaptureStdout();
  built([](fasl_writer& fw) { fw.string("quiet"); });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  cell(GC_FASL_VERBOSE_LOAD_FLAG) = 1;
  testing::internal::CaptureStdout();
  built([](fasl_writer& fw) { fw.string("before"); });
  out = testing::internal::GetCapturedStdout();
  cell(GC_FASL_VERBOSE_LOAD_FLAG) = 0;
  EXPECT_EQ(out.find("string: before"), std::string::npos) << out;
  EXPECT_EQ(out.rfind("code ", 0), 0u) << out;
  EXPECT_EQ(out.substr(out.size() - 2), "\n\n") << out;
  cell(GC_ISOLATED_CODE_VECTOR_MODE) = saved_isolated;
}

TEST_F(FaslItems, FunctionGroupsRunTheKernelFixups) {
  boot_oblist();
  // The marker symbol: constants (marker . s) become s's function.
  lisp_obj marker = built([](fasl_writer& w) { w.symbol("marker", 5); });
  cell(GC_FUNCTION_SPEC_MARKER) = marker;
  cell(GC_FASL_FUNCTION_GROUP_SWITCH) = 1;
  lisp_obj l = built([](fasl_writer& w) {
    w.symbol("target", 5).function(op::new_wfunction, 0).opcode(op::setd);
    w.symbol("user", 5);
    w.symbol("marker", 5).symbol("target", 5).list_star(2).function(op::new_wfunction, 1);
    w.opcode(op::setd);
    // ((user . new-name)): the group
    w.symbol("user", 5).string("new-name").list_star(2).list(1).opcode(op::function_group);
    w.symbol("user", 5).symbol("target", 5).list(2);
  });
  auto e = aw_->world().elements(l);
  lisp_obj user_fn = symbol_words(e[0])[3], target_fn = symbol_words(e[1])[3];
  EXPECT_EQ(object_words(user_fn)[9], target_fn);
  EXPECT_EQ(chars(object_words(user_fn)[3]), u"new-name");
  // With the switch off, the group is only popped.
  cell(GC_FASL_FUNCTION_GROUP_SWITCH) = 0;
  EXPECT_EQ(built([](fasl_writer& w) { w.fixnum(1).fixnum(2).opcode(op::function_group); }), make_fixnum(1));
}

TEST_F(FaslItems, ItemsOfTheWrongKindAreRefused) {
  lisp_obj before = record()->fasl_operand_stack;
  struct {
    const char* name;
    body items;
  } cases[] = {
      {"setd on a string", [](fasl_writer& w) { w.string("s").function(op::new_wfunction, 0).opcode(op::setd); }},
      {"push_data on a fixnum", [](fasl_writer& w) { w.fixnum(1).fixnum(2).opcode(op::push_data); }},
      {"setformals on a string", [](fasl_writer& w) { w.string("s").nil().opcode(op::setformals); }},
      {"postclosure past its slots",
       [](fasl_writer& w) { w.nil().nil().nil().nil().fixnum(0).function(op::wf_preclosure, 1).function(op::wf_postclosure, 2); }},
      {"post vector on a string", [](fasl_writer& w) { w.nil().string("s").post_lisp_vector(1); }},
      {"nconc on a fixnum", [](fasl_writer& w) { w.fixnum(1).nil().opcode(op::nconc); }},
      {"vector of a raw type with elements", [](fasl_writer& w) { w.fixnum(1).vector(1, 0x62); }},
      {"array header with a non-fixnum rank",
       [](fasl_writer& w) { w.nil().nil().nil().nil().nil().nil().nil().opcode(op::array_header); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t r;
    built(c.items, 0, &r);
    EXPECT_EQ(r, fasl_corrupt);
    EXPECT_EQ(record()->fasl_operand_stack, before);
  }
}

}  // namespace

namespace {

// The isolated code-vector mode: the code vectors of a fasl come from two
// parents carved in the second reading; the one a funcallit follows from
// the new-space parent, the others from the old-space parent, next to each
// other; the unlinked one is made only in the normal pass.
TEST_F(FaslItems, IsolatedModeCarvesCodeVectorsFromTwoParents) {
  uint64_t saved = cell(GC_ISOLATED_CODE_VECTOR_MODE);
  const uint8_t b[] = {1, 2, 3, 4, 5}, c[] = {6, 7, 8, 9, 10, 11, 12};
  for (int64_t cap : {int64_t(0), int64_t(4096)}) {
    SCOPED_TRACE(cap);
    cell(GC_ISOLATED_CODE_VECTOR_MODE) = make_fixnum(1);
    lisp_obj l = built([&](fasl_writer& w) {
      for (int i = 0; cap && i < 200; ++i) w.string("padding padding padding").opcode(op::wf_pop);
      w.code_vector(b, 1).code_vector(c, 2).code_vector(c, 3, true).list(3);
    }, cap);
    cell(GC_ISOLATED_CODE_VECTOR_MODE) = saved;
    auto e = aw_->world().elements(l);
    ASSERT_EQ(e.size(), 3u);
    ASSERT_EQ(header_type(object_words(e[0])[0]), TYPE_CODE_VECTOR);
    ASSERT_EQ(header_type(object_words(e[1])[0]), TYPE_CODE_VECTOR);
    EXPECT_EQ(header_type(object_words(e[2])[0]), TYPE_LONG_UB16_VECTOR);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(e[0] - 2), b, sizeof b), 0);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(e[1] - 2), c, sizeof c), 0);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(e[2] - 2), c, sizeof c), 0);
    // Carved from one old-space parent, from its end: the second lies just
    // before the first (its 16 header bytes and a 16-byte prefix word pair).
    uint64_t second_size = (2 * ((sizeof c + 1) / 2 + 8) + 16 + 15) & ~uint64_t{15};
    EXPECT_EQ(e[0] - e[1], second_size);
  }
}

// The isolated mode's value 2 traces the code vectors and funcallit of each
// pass, what each pass does with a code vector, and the end of each pass.
TEST_F(FaslItems, IsolatedModeTwoTracesThePasses) {
  uint64_t saved = cell(GC_ISOLATED_CODE_VECTOR_MODE);
  const uint8_t b[] = {1, 2, 3, 4, 5}, c[] = {6, 7, 8, 9, 10, 11, 12};
  cell(GC_ISOLATED_CODE_VECTOR_MODE) = make_fixnum(2);
  testing::internal::CaptureStdout();
  built([&](fasl_writer& w) { w.code_vector(b, 1).code_vector(c, 2).list(2); });
  std::string out = testing::internal::GetCapturedStdout();
  cell(GC_ISOLATED_CODE_VECTOR_MODE) = saved;
  const uint64_t note_units = (fasl_world::note_code().size() + 1) / 2;
  const uint64_t note_carve = (note_units + 16 + 7) & ~uint64_t{7};
  const std::vector<std::string> in_order = {
      "code  8 @ ",
      "Requested 5 bytes, Total (old) short size: 3, 5 bytes left.\n",
      "Requested 7 bytes, Total (old) short size: 4, 7 bytes left.\n",
      "code 54 @ ",
      "Repurposing old code-vector of " + std::to_string(note_carve) + " shorts to newspace.\n",
      "\n\nFrom ff_done: End of pass 1 \n\n",
      "Carving 3 shorts from old parent vector..\n",
      "Carving 4 shorts from old parent vector..\n",
      "Carving " + std::to_string(note_units) + " shorts from new parent vector..\n",
      "\n\nFrom ff_done: End of pass 2 \n\n",
      "Code vector already found: 0x",
      "Code vector already found: 0x",
      "Code vector already found: 0x",
  };
  size_t at = 0;
  for (const std::string& text : in_order) {
    size_t next = out.find(text, at);
    ASSERT_NE(next, std::string::npos) << text << " after " << at << " in\n" << out;
    at = next + text.size();
  }
  EXPECT_EQ(out.find("End of pass", at), std::string::npos) << out;
}

// After the carving pass, a parent left in the carving state is named by the
// format function with both parents; with no format function the debugger
// hook gets the state and nothing is printed. Whole parents say nothing.
struct parent_report {
  std::u16string control;
  lisp_obj old_parent = 0, new_parent = 0;
  int calls = 0;
};
parent_report seen_parents;

TEST_F(FaslItems, UncutParentsAreReportedAfterTheCarvingPass) {
  lisp_obj saved = lisp_obj(cell(GC_FORMAT_ERROR_FUNCTION));
  struct Case {
    bool old_parent, new_parent, format_defined;
    int calls;
  };
  for (Case c : {Case{true, false, true, 1}, Case{false, true, true, 1}, Case{true, true, true, 1},
                 Case{false, false, true, 0}, Case{true, true, false, 0}}) {
    SCOPED_TRACE(testing::Message() << c.old_parent << c.new_parent << c.format_defined);
    cell(GC_FORMAT_ERROR_FUNCTION) = c.format_defined ? tw::probe_relay() : 0;
    seen_parents = {};
    static Case now;
    now = c;
    tw_probe = [](entry_frame* f, uint64_t tb, lisp_obj nil) -> lisp_obj {
      f->root(0) = gs_make_svector(tb, make_fixnum(8), make_fixnum(TYPE_LONG_GENERAL_VECTOR), nil);
      f->root(1) = nil;
      rooted holder(f->root(0)), scratch(f->root(1));
      if (now.old_parent) gs_new_code_vector(tb, make_fixnum(40), make_fixnum(2), &holder, &scratch);
      if (now.new_parent) gs_new_code_vector(tb, make_fixnum(48), make_fixnum(1), &holder, &scratch);
      tw_probe = [](entry_frame* g, uint64_t, lisp_obj nil) -> lisp_obj {
        uint64_t* sw = object_words(g->arg(0));
        seen_parents.control.assign(reinterpret_cast<const char16_t*>(&sw[2]),
                                    size_t(fixnum_value(sw[1])));
        seen_parents.old_parent = g->arg(1);
        seen_parents.new_parent = g->arg(2);
        ++seen_parents.calls;
        return nil;
      };
      testing::internal::CaptureStdout();
      report_uncut_parents(tb, nil, holder);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
      return f->root(0);
    };
    lisp_obj state = tw::call1(tw::probe_relay(), {});
    tw_probe = nullptr;
    EXPECT_EQ(seen_parents.calls, c.calls);
    if (c.calls == 0) continue;
    EXPECT_EQ(seen_parents.control, u"Non-nil parent code-vector: old: ~s new: ~s~%");
    EXPECT_EQ(seen_parents.old_parent, object_words(state)[2 + 5]);
    EXPECT_EQ(seen_parents.new_parent, object_words(state)[2 + 3]);
    EXPECT_EQ(otherp(seen_parents.old_parent), c.old_parent);
    EXPECT_EQ(otherp(seen_parents.new_parent), c.new_parent);
  }
  cell(GC_FORMAT_ERROR_FUNCTION) = saved;
}

}  // namespace

namespace {

// The world's side of the checks comes from the cells at each load: the
// release limits, feature relaxing and the symchk section variables.
TEST_F(FaslItems, ReleaseLimitsFeatureRelaxAndSectionsComeFromTheCells) {
  std::vector<unsigned> cells = {GC_FASL_RELEASE_LOW, GC_FASL_RELEASE_HIGH, GC_RUNTIME_RELEASE_LOW,
                                 GC_RUNTIME_RELEASE_HIGH, GC_FASL_FEATURE_RELAX, GC_LOAD_XREF_INFO};
  std::vector<uint64_t> saved;
  for (unsigned k : cells) saved.push_back(cell(k));
  auto with_version = [](uint16_t release, uint16_t code) {
    return fasl_writer().header(1).version(0, release, 0x25, code).nil().done().take();
  };
  cell(GC_FASL_RELEASE_LOW) = 0x40;
  cell(GC_FASL_RELEASE_HIGH) = 0x42;
  EXPECT_EQ(load(with_version(0x43, 0x4D02)), fasl_release_range);
  EXPECT_EQ(load(with_version(0x41, 0x4D02)), fasl_release_differs);
  EXPECT_EQ(load(with_version(0x42, 0x0D02)), fasl_feature_refused);
  cell(GC_FASL_FEATURE_RELAX) = aw_->world().t();
  EXPECT_EQ(load(with_version(0x42, 0x0D02)), fasl_ok);
  for (size_t i = 0; i < cells.size(); ++i) cell(cells[i]) = saved[i];
  // *load-xref-info* false: the bracket's items are dropped.
  lisp_obj s = aw_->world().symbol();
  symbol_words(s)[1] = nil_;
  cell(GC_LOAD_XREF_INFO) = s;
  lisp_obj x = built([](fasl_writer& w) { w.fixnum(1).begin_symchk(0x78).fixnum(2).opcode(op::end_symchk); });
  EXPECT_EQ(x, make_fixnum(1));
  symbol_words(s)[1] = aw_->world().t();
  x = built([](fasl_writer& w) { w.fixnum(1).begin_symchk(0x78).fixnum(2).opcode(op::end_symchk); });
  EXPECT_EQ(x, make_fixnum(2));
  for (size_t i = 0; i < cells.size(); ++i) cell(cells[i]) = saved[i];
}

}  // namespace
