// Code vectors and constructors: code run from new space (moved while it
// runs), from a code area, isolated and carved; the carve refusals; the
// constructors' layouts; new_lisp_obj keeping its name across two
// allocations; buftostr.
#include <cstring>
#include <utility>
#include <vector>

#include "alloc_fixture.h"
#include "kernel/alloc/native_body.h"
#include "kernel/calls/heap_hooks.h"
#include "kernel/gc/scavenger/scavenge_cycle.h"
#include "kernel/alloc/object_alloc.h"
#include "kernel/alloc/old_space.h"
#include "kernel/threads/gc_state.h"
#include "type_table.h"

extern "C" {
extern uint64_t tw_ie_log[8];
lisp_obj new_lisp_obj(uint64_t type, uint64_t size, uint64_t extra);
lisp_obj buftostr(const uint8_t* bytes, uint64_t length, uint64_t long_p, uint64_t pure_p,
                  uint64_t mode);
lisp_obj new_direct_sysvector_pvec(uint64_t tb, uint64_t n, lisp_obj old, lisp_obj init);
}

using namespace lisp;
using namespace alloc_test;

namespace {

class CodeVectors : public AllocTest {
 protected:
  // new_lisp_obj and buftostr, called here from native code, keep the heap
  // with the thread afterwards, as they should; the cases after these start
  // outside Lisp, so the heap is given up again.
  void TearDown() override {
    if (*gcstate_word(tb_) == GCSTATE_LISPING) zyl_thread_synch_lisp_to_foreign(tb_ + 0x40);
    AllocTest::TearDown();
  }
  // A function object (in the world's old space) running tw_build_list from
  // the code vector cv, whose data receive the code; cv stored through the
  // barrier, as the function is old.
  lisp_obj function_over(lisp_obj cv) {
    uint64_t bytes = uint64_t(tw_build_list_end - tw_build_list);
    uint64_t* w = object_words(cv);
    std::memcpy(&w[2], tw_build_list, bytes);
    lisp_obj f = aw_->world().function(TW_RANGE(tw_build_list));
    object_words(f)[1] = uint64_t(&w[2]);
    calls_store_barrier(f, &object_words(f)[4], cv);
    return f;
  }
  lisp_obj code_units() {
    return make_fixnum(int64_t((tw_build_list_end - tw_build_list + 1) / 2));
  }
  void expect_list(lisp_obj l, int64_t n) {
    tw::World& w = aw_->world();
    int64_t i = 0;
    for (; consp(l) && i < n; ++i, l = w.cdr(l)) ASSERT_EQ(w.car(l), make_fixnum(i));
    EXPECT_EQ(i, n);
  }
  // A holder: a short general vector of nine elements (words 1 to 9).
  lisp_obj holder() {
    uint64_t* w = aw_->world().allocate(80);
    w[0] = make_short_vector_header(0x60, 9);
    for (int i = 1; i <= 9; ++i) w[i] = nil_;
    return tagged_reference(uint64_t(w), TAG_OTHER);
  }
};

TEST_F(CodeVectors, CodeRunsFromNewSpaceWhileCollectionsMoveIt) {
  lisp_obj cv = slot1(81, {code_units()});
  ASSERT_TRUE(otherp(cv));
  EXPECT_EQ(object_words(cv)[0], uint64_t(TYPE_CODE_VECTOR));
  EXPECT_EQ(object_words(cv)[1], code_units() + make_fixnum(8));
  EXPECT_EQ(GsCVC_head, reference_prefix(cv));
  tw::root_cell fn(function_over(cv));
  aw_->set_budget_cap(128 << 10);
  uint64_t before = aw_->collections();
  lisp_obj l = tw::call1(fn.get(), {make_fixnum(30000)});
  EXPECT_GT(aw_->collections(), before + 2);
  expect_list(l, 30000);
}

TEST_F(CodeVectors, IsolatedAndCarvedVectorsRun) {
  tw::World& w = aw_->world();
  lisp_obj h = holder();
  aw_->add_root(&h);
  // Mode 1: an isolated parent in new space, never tenured.
  lisp_obj parent = slot1(81, {make_fixnum(4000), make_fixnum(1), h});
  ASSERT_TRUE(otherp(parent));
  uint64_t p = reference_prefix(parent);
  EXPECT_EQ(p % 0x2000, 0u);
  EXPECT_EQ(half_at(p + 8), 0);    // stamp 0
  EXPECT_EQ(half_at(p + 0xa), 2);  // never tenured
  EXPECT_EQ(object_words(h)[5], parent);
  EXPECT_TRUE(aw_->pagemap_exact());
  object_words(h)[4] = make_fixnum(4000);
  // Carve a child that runs code.
  tw_probe = [](entry_frame* f, uint64_t tb, lisp_obj) -> lisp_obj {
    return gs_carve_new_code_vector(tb, uint64_t(fixnum_value(f->arg(0))), rooted(f->arg(1)));
  };
  lisp_obj child = tw::call1(tw::probe_relay(), {code_units(), h});
  ASSERT_TRUE(otherp(child));
  EXPECT_EQ(object_words(child)[1], code_units() + make_fixnum(8));
  EXPECT_TRUE(aw_->pagemap_exact());
  expect_list(tw::call1(function_over(child), {make_fixnum(600)}), 600);
  // Mode 2: an isolated parent in the code area; carve from its end.
  lisp_obj oparent = slot1(81, {make_fixnum(3000), make_fixnum(2), h});
  ASSERT_TRUE(otherp(oparent));
  EXPECT_LT(object_start(oparent), GsNewFence);
  EXPECT_EQ(object_start(oparent) % 0x2000, 0u);
  EXPECT_EQ(object_words(h)[7], oparent);
  tw_probe = [](entry_frame* f, uint64_t tb, lisp_obj) -> lisp_obj {
    return gs_carve_old_code_vector(tb, uint64_t(fixnum_value(f->arg(0))), rooted(f->arg(1)));
  };
  lisp_obj ochild = tw::call1(tw::probe_relay(), {code_units(), h});
  ASSERT_TRUE(otherp(ochild));
  EXPECT_EQ(word(object_start(ochild) - 8), ~uint64_t{0});
  expect_list(tw::call1(function_over(ochild), {make_fixnum(600)}), 600);
  tw_probe = nullptr;
  aw_->remove_root(&h);
  (void)w;
}

TEST_F(CodeVectors, CodeAreaVectorsRun) {
  tw_probe = [](entry_frame* f, uint64_t tb, lisp_obj) -> lisp_obj {
    return gs_new_old_code_vector(tb, uint64_t(fixnum_value(f->arg(0))), true, rooted(f->root(0)));
  };
  lisp_obj cv = tw::call1(tw::probe_relay(), {code_units()});
  tw_probe = nullptr;
  ASSERT_TRUE(otherp(cv));
  // In a code area: the first, or one grown when earlier cases (or repeats)
  // filled it.
  uint64_t s = object_start(cv);
  bool in_code_area = false;
  for (uint64_t a = GsOldAreas; a; a = reinterpret_cast<gs_area*>(a)->next)
    in_code_area |= reinterpret_cast<gs_area*>(a)->kind == kAreaCode && s >= a &&
                    s < reinterpret_cast<gs_area*>(a)->end;
  EXPECT_TRUE(in_code_area);
  expect_list(tw::call1(function_over(cv), {make_fixnum(1000)}), 1000);
}

TEST_F(CodeVectors, ACodeVectorThatStaysYoungEndsItsWaitForTenure) {
  // Regression: with the code areas full, a code vector made in new space
  // waited for collections to tenure it, for ever if none did (this
  // collector never tenures). The wait is bounded and reported.
  // Every code area: an earlier case or repeat may have grown one beside
  // the first, which would take the vector at once.
  std::vector<std::pair<gs_area*, int64_t>> saved;
  for (uint64_t a = GsOldAreas; a; a = reinterpret_cast<gs_area*>(a)->next) {
    auto* area = reinterpret_cast<gs_area*>(a);
    if (area->kind != kAreaCode) continue;
    saved.push_back({area, area->free});
    area->free = 0;
  }
  // A full area is simulated by its free count alone, which the heap
  // verifier (on in the stress tree) would report: it stays off meanwhile.
  int verify = gs_verify_collections;
  gs_verify_collections = 0;
  // Scavenges only: a global collection meanwhile would count the area's
  // true free space, which putting the saved counts back would then belie.
  tw::scavenges_only scavenges;
  uint64_t before = aw_->collections();
  tw_probe = [](entry_frame* f, uint64_t tb, lisp_obj) -> lisp_obj {
    return gs_new_old_code_vector(tb, uint64_t(fixnum_value(f->arg(0))), true, rooted(f->root(0)));
  };
  lisp_obj cv = tw::call1(tw::probe_relay(), {code_units()});
  tw_probe = nullptr;
  for (auto [area, free] : saved) area->free = free;
  gs_verify_collections = verify;
  ASSERT_TRUE(otherp(cv));
  EXPECT_EQ(object_words(cv)[0], uint64_t(TYPE_CODE_VECTOR));
  // Still in new space, or tenured into a code area the collections grew.
  bool in_code_area = false;
  for (uint64_t a = GsOldAreas; a; a = reinterpret_cast<gs_area*>(a)->next)
    in_code_area |= reinterpret_cast<gs_area*>(a)->kind == kAreaCode && object_start(cv) >= a &&
                    object_start(cv) < reinterpret_cast<gs_area*>(a)->end;
  EXPECT_TRUE(object_start(cv) >= GsNewFence || in_code_area);
  // The wait ran its bounded course, or ended when a collection tenured it.
  EXPECT_GE(aw_->collections(), before + (in_code_area ? 1 : 4));
}

TEST_F(CodeVectors, DirectSysvectorsLiveOutsideTheHeap) {
  tw_probe = [](entry_frame*, uint64_t tb, lisp_obj nil) -> lisp_obj {
    return new_direct_sysvector_pvec(tb, 4, nil, make_fixnum(9));
  };
  lisp_obj v = tw::call1(tw::probe_relay(), {});
  tw_probe = nullptr;
  ASSERT_TRUE(otherp(v));
  uint64_t* w = object_words(v);
  EXPECT_EQ(w[0], uint64_t((8 * 4 + 32 - 8) << 8 | 0x8d));
  EXPECT_EQ(w[1], make_fixnum(1));
  EXPECT_EQ(w[2], make_fixnum(0));
  EXPECT_EQ(w[3], make_fixnum(9));
}

TEST_F(CodeVectors, ACarveLeavingLessThanAHeaderIsRefused) {
  // Regression: a remainder of 16 bytes gave the parent a negative length.
  // A fresh process: a forked child has none of the collector's workers, and
  // a global collection in it (every fourth in the stress tree) waits for ever.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        tw::root_cell h(holder());
        slot1(81, {make_fixnum(100), make_fixnum(1), h.get()});
        tw_probe = [](entry_frame* f, uint64_t tb, lisp_obj) -> lisp_obj {
          return gs_carve_new_code_vector(tb, uint64_t(fixnum_value(f->arg(0))), rooted(f->arg(1)));
        };
        // Parent footprint: (108 * 2 + 0x20) = 0xf8 -> 0x100; a child of
        // 100 units less 8 leaves 16 bytes.
        tw::call1(tw::probe_relay(), {make_fixnum(100 - 8), h.get()});
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "Carving too much");
}

// With a format function installed, a refused carve calls it with the
// message, the size asked for, the parent (read after the message string is
// made, so a collection meanwhile moves it safely) and the remainder; the
// carve then returns nil and leaves the parent whole.
struct format_call {
  std::u16string control;
  int64_t k = -1, r = 0;
  lisp_obj parent = 0;
  int calls = 0;
};
format_call seen_format;

TEST_F(CodeVectors, ARefusedCarveCallsTheFormatFunction) {
  tw::World& w = aw_->world();
  tw::root_cell saved(w.cell(GC_FORMAT_ERROR_FUNCTION));  // the cases collect
  w.cell(GC_FORMAT_ERROR_FUNCTION) = tw::probe_relay();
  seen_format = {};
  struct Case {
    int64_t child_units;  // the child's length
    int64_t r;            // remainder reported
  };
  // Parent footprint 0x100 (100 units): children leaving 16 bytes, and one
  // larger than the parent.
  for (Case c : {Case{100 - 8, 0x10}, Case{200, -0xc0}}) {
    SCOPED_TRACE(c.child_units);
    // Rooted: the allocations collect, now and then globally, which moves it.
    tw::root_cell h(holder());
    slot1(81, {make_fixnum(100), make_fixnum(1), h.get()});
    lisp_obj parent_before = object_words(h.get())[5];
    ASSERT_TRUE(otherp(parent_before));
    seen_format.calls = 0;
    tw_probe = [](entry_frame* f, uint64_t tb, lisp_obj) -> lisp_obj {
      tw_probe = [](entry_frame* g, uint64_t, lisp_obj nil) -> lisp_obj {
        lisp_obj s = g->arg(0);
        uint64_t* sw = object_words(s);
        seen_format.control.assign(reinterpret_cast<const char16_t*>(&sw[2]),
                                   size_t(fixnum_value(sw[1])));
        seen_format.k = fixnum_value(g->arg(1));
        seen_format.parent = g->arg(2);
        seen_format.r = fixnum_value(g->arg(3));
        ++seen_format.calls;
        return nil;
      };
      return gs_carve_new_code_vector(tb, uint64_t(fixnum_value(f->arg(0))), rooted(f->arg(1)));
    };
    lisp_obj got = tw::call1(tw::probe_relay(), {make_fixnum(c.child_units), h.get()});
    tw_probe = nullptr;
    EXPECT_EQ(got, nil_);
    EXPECT_EQ(seen_format.calls, 1);
    EXPECT_EQ(seen_format.control,
              u"Carving too much (~d) out of new code-vector: ~s (total size: ~d)~%");
    EXPECT_EQ(seen_format.k, int64_t((2 * (c.child_units + 8) + 0x20 + 15) & ~15));
    EXPECT_EQ(seen_format.r, c.r);
    lisp_obj parent = object_words(h.get())[5];
    EXPECT_EQ(seen_format.parent, parent) << "the parent as it stands after the message is made";
    EXPECT_EQ(object_words(parent)[1], make_fixnum(108)) << "the parent keeps its length";
  }
  w.cell(GC_FORMAT_ERROR_FUNCTION) = saved.get();
}

TEST_F(CodeVectors, ConstructorsLayOutTheirObjects) {
  tw::World& w = aw_->world();
  tw::root_cell name(slot1(67, {make_fixnum(3), make_character('a')}));
  lisp_obj sym = slot1(63, {name.get(), make_fixnum(0x1234)});
  ASSERT_EQ(sym & 0xf, 0xbu);
  uint64_t* s = reinterpret_cast<uint64_t*>((sym & ~uint64_t{15}) - 0x10);
  EXPECT_EQ(s[0], uint64_t(TYPE_SYMBOL));
  EXPECT_EQ(s[2], (uint64_t(0x1234) << 32) | 7);
  EXPECT_EQ(s[4], name.get());
  lisp_obj vv = s[6];
  EXPECT_EQ(object_words(vv)[2], sym);
  EXPECT_EQ(object_words(vv)[3], sym);
  // Function serial wraps to 0 after 0xffffffff.
  w.cell(GC_FUNCTION_SERIAL) = 0xffffffff;
  lisp_obj fn = slot1(52, {make_fixnum(2), make_fixnum(16)});
  EXPECT_EQ(object_words(fn)[0], make_header(TYPE_FUNCTION, 0x80, 2));
  EXPECT_EQ(object_words(fn)[2] >> 32, 0u);
  EXPECT_EQ(w.cell(GC_FUNCTION_SERIAL), 0u);
  EXPECT_EQ(object_words(fn)[9], nil_);
  // Compiled function: at most n constants, whatever the list's length.
  lisp_obj consts = w.list({make_fixnum(1), make_fixnum(2), make_fixnum(3)});
  tw::root_cell cv(slot1(81, {make_fixnum(4)}));
  tw::root_cell cf(slot1(82, {cv.get(), consts, make_fixnum(2)}));
  EXPECT_EQ(object_words(cf.get())[9], make_fixnum(1));
  EXPECT_EQ(object_words(cf.get())[10], make_fixnum(2));
  EXPECT_EQ(header_field16(object_words(cf.get())[0]), 2);
  EXPECT_EQ(object_words(cf.get())[1], cv.get() - 2);
  // Closures: flag 2 over a function named by a symbol, none over a list.
  object_words(cf.get())[3] = w.symbol();
  tw::root_cell c(slot1(3, {cf.get(), nil_}));
  EXPECT_EQ(header_flags(object_words(c.get())[0]) & 2, 2);
  object_words(cf.get())[3] = w.list({make_fixnum(1)});
  EXPECT_EQ(header_flags(object_words(slot1(3, {cf.get(), nil_}))[0]) & 2, 0);
  // A macro over a closure marks the innermost function.
  lisp_obj mac = slot1(54, {c.get()});
  EXPECT_EQ(header_flags(object_words(mac)[0]), 0x20);
  EXPECT_EQ(object_words(cf.get())[2] & 4, 4u);
  // Closure vector: fixnum 1 makes a long vector.
  EXPECT_EQ(header_type(object_words(slot1(18, {make_fixnum(2), make_fixnum(1)}))[0]), 0x70);
  EXPECT_EQ(header_flags(object_words(slot1(18, {make_fixnum(2), make_fixnum(2)}))[0]), 0x86);
  // Short and long vectors of no values.
  EXPECT_EQ(object_words(slot1(51, {}))[0], 0x60u);
  EXPECT_EQ(object_words(slot1(118, {}))[1], make_fixnum(0));
  // (The relay passes at most eight arguments: the last three fields 0.)
  lisp_obj gi = slot1(174, {make_fixnum(2), make_fixnum(1), make_fixnum(2), make_fixnum(3),
                            make_fixnum(4), make_fixnum(5), make_fixnum(6)});
  EXPECT_EQ(object_words(gi)[0], make_short_vector_header(TYPE_GC_INFO, 2));
  EXPECT_EQ(object_words(gi)[3], 3u | 4u << 16 | 5u << 24);
  EXPECT_EQ(object_words(gi)[8], 0u);
  w.reset_internal_errors(nil_);
  slot1(110, {make_fixnum(1), make_fixnum(0x8c)});
  EXPECT_EQ(tw_ie_log[2], make_fixnum(32));
  // The records: type, tag and the header's fields.
  struct {
    unsigned slot;
    std::vector<lisp_obj> args;
    unsigned tag;
    uint64_t header_low;
  } records[] = {
      {62, {}, TAG_OTHER, 0x8a},
      {43, {}, TAG_OTHER, 0x8b},
      {64, {make_fixnum(1), make_fixnum(3)}, TAG_OTHER, 0x13},
      {65, {make_fixnum(1), make_fixnum(3)}, TAG_OTHER, 0x14},
      {132, {make_fixnum(1), make_fixnum(3)}, TAG_REMOTE, 0x0e},
      {131, {make_fixnum(1), make_fixnum(3)}, TAG_OTHER, 0x8c},
      {153, {}, TAG_OTHER, 0x84},
      {154, {}, TAG_OTHER, 0x83},
      {149, {make_fixnum(1), nil_}, TAG_SYMBOL, 0x87},
      {139, {nil_, nil_, make_fixnum(2)}, TAG_OTHER, make_header(0x89, 0, 2)},
      {59, {nil_}, TAG_OTHER, make_header(0x89, 0x10)},
  };
  for (auto& k : records) {
    lisp_call_result r;
    switch (k.args.size()) {
      case 0:
        r = slot_call(k.slot, {});
        break;
      case 1:
        r = slot_call(k.slot, {k.args[0]});
        break;
      case 2:
        r = slot_call(k.slot, {k.args[0], k.args[1]});
        break;
      default:
        r = slot_call(k.slot, {k.args[0], k.args[1], k.args[2]});
        break;
    }
    lisp_obj v = r.values[0];
    ASSERT_EQ(v & 0xf, k.tag) << "slot " << k.slot;
    uint64_t h = *reinterpret_cast<uint64_t*>((v & ~uint64_t{15}) - 0x10);
    EXPECT_EQ(h & 0xffffffff, k.header_low) << "slot " << k.slot;
  }
}

TEST_F(CodeVectors, NewLispObjKeepsTheNameAcrossBothAllocations) {
  tw::World& w = aw_->world();
  aw_->set_budget_cap(1 << 10);
  for (int i = 0; i < 300; ++i) {
    tw::root_cell name(slot1(67, {make_fixnum(5), make_character('n')}));
    lisp_obj sym = new_lisp_obj(0x0b, name.get(), 77);
    ASSERT_EQ(sym & 0xf, 0xbu);
    uint64_t* s = reinterpret_cast<uint64_t*>((sym & ~uint64_t{15}) - 0x10);
    ASSERT_EQ(s[4], name.get());
    ASSERT_EQ(object_words(s[6])[2], sym);
  }
  lisp_obj v = new_lisp_obj(0x70, 3, 0);
  EXPECT_EQ(object_words(v)[4], nil_);
  w.reset_internal_errors(nil_);
  new_lisp_obj(0x42, 1, 0);
  EXPECT_EQ(tw_ie_log[2], make_fixnum(22));
}

TEST_F(CodeVectors, BuftostrDecodesAndRefusesCutCharacters) {
  const uint8_t euro[] = {'a', 0xe2, 0x82, 0xac};
  lisp_obj s = buftostr(euro, 4, 1, 0, 0);
  ASSERT_TRUE(otherp(s));
  EXPECT_EQ(object_words(s)[1], make_fixnum(2));
  const uint16_t* u = reinterpret_cast<const uint16_t*>(&object_words(s)[2]);
  EXPECT_EQ(u[1], 0x20ac);
  EXPECT_EQ(u[2], 0);
  lisp_obj up = buftostr(reinterpret_cast<const uint8_t*>("foo"), 3, 0, 0, 2);
  EXPECT_EQ(header_type(object_words(up)[0]), TYPE_SHORT_STRING);
  EXPECT_EQ(reinterpret_cast<const uint16_t*>(&object_words(up)[1])[0], 'F');
  // Regression: bytes ending inside a character were decoded into a buffer
  // sized for -1 units.
  aw_->world().reset_internal_errors(make_fixnum(5));
  EXPECT_EQ(buftostr(euro, 3, 1, 0, 0), make_fixnum(5));
  EXPECT_EQ(tw_ie_log[2], make_fixnum(13));
  std::string long_name(300, 'z');
  lisp_obj l = buftostr(reinterpret_cast<const uint8_t*>(long_name.data()), 300, 1, 0, 0);
  EXPECT_EQ(object_words(l)[1], make_fixnum(300));
}

}  // namespace
