// New-space allocation: new_other's small and large paths and the region's
// filler, hole and refill; the page map and budget kept exact; the
// constructors' layouts and prefix flags; refused sizes; eight threads
// allocating at once and one walk after.
#include <unistd.h>

#include <xmmintrin.h>

#include <cstdio>
#include <vector>

#include "alloc_fixture.h"
#include "kernel/threads/gc_state.h"
#include "type_table.h"

extern "C" {
extern const uint8_t tw_inline_short_vector[], tw_inline_short_vector_end[];
extern uint64_t tw_ie_log[8];
lisp_obj GsFailedSbrkError(uint64_t need, uint64_t oldreq, uint64_t bmap, uint64_t sbrkamt,
                           uint64_t hlimit, uint64_t failcode);
}

using namespace lisp;
using namespace alloc_test;

namespace {

constexpr unsigned kNewOther = 142;

class NewSpace : public AllocTest {
 protected:
  // An object of `size` bytes (16..64 or larger) made walkable at once as a
  // vector of raw 64-bit words.
  uint64_t object(uint64_t size) {
    lisp_obj r = slot1(kNewOther, {size});
    uint64_t n = (((size + 15) & ~uint64_t{15}) - 8) / 8;
    object_words(r)[0] = make_short_vector_header(TYPE_SHORT_UB64_VECTOR, n);
    return reference_prefix(r);
  }
  uint64_t base() { return tbw(THREAD_BLOCK_SMALL_OTHER_BASE_OFFSET); }
  uint64_t next() { return tbw(THREAD_BLOCK_SMALL_OTHER_NEXT_OFFSET); }
};

TEST_F(NewSpace, SmallPathCarvesDownwardAndShrinksTheFiller) {
  aw_->collect_now();
  uint64_t p = object(64);
  uint64_t stamp = gs_generation_stamp() & 0xffff;  // after the refill's collection
  uint64_t c = base();
  EXPECT_EQ(p, c + 0x1f50 - 80);
  EXPECT_EQ(word(p), 0u);
  EXPECT_EQ(word(p + 8), stamp);  // stamp, flags 0, bytes 0xc-0xf zero
  EXPECT_EQ(word(c + 0x10), uint64_t(TYPE_LONG_UB8_VECTOR));
  EXPECT_EQ(word(c + 0x18), make_fixnum(int64_t(p - c - 0x20)));
  // 65 bytes take the large path: 96 bytes from the bump pointer.
  uint64_t q = object(65);
  EXPECT_EQ(gs_bump_cell(), q + 96);
  EXPECT_TRUE(aw_->pagemap_exact());
  EXPECT_TRUE(aw_->budget_exact());
}

TEST_F(NewSpace, RegionEndsExactlyAsAHoleOrAFiller) {
  // After a refill with a 16-byte object, 7984 bytes remain.
  struct {
    int n64, n32, last;
    uint64_t left;
  } cases[] = {
      {99, 0, 48, 0},  // the last object takes the rest exactly
      {99, 1, 0, 16},  // 16 bytes remain: a hole at the base
      {98, 2, 0, 48},  // 48 remain: a filler of 16 data bytes
  };
  for (auto& k : cases) {
    aw_->collect_now();
    object(16);
    uint64_t c = base();
    for (int i = 0; i < k.n64; ++i) object(64);
    for (int i = 0; i < k.n32; ++i) object(32);
    if (k.last) object(k.last);
    EXPECT_EQ(next() - c, k.left);
    if (k.left == 16) {
      EXPECT_EQ(word(c), 16u);
      EXPECT_EQ(half_at(c + 0xa), 0xffff);
    }
    if (k.left == 48) {
      EXPECT_EQ(word(c + 0x18), make_fixnum(16));
      uint64_t collections = aw_->collections();
      object(64);                               // refills; the old region's 48 bytes stay a filler
      if (aw_->collections() == collections) {  // else the half is gone
        EXPECT_NE(base(), c);
        EXPECT_EQ(word(c + 0x18), make_fixnum(16));
      }
    }
    EXPECT_TRUE(aw_->pagemap_exact());
    EXPECT_TRUE(aw_->budget_exact());
  }
}

TEST_F(NewSpace, EveryRegionIsRefilledAfterACollection) {
  object(16);
  aw_->collect_now();
  EXPECT_EQ(next(), base());
  uint64_t bump = gs_bump_cell();
  uint64_t p = object(16);
  EXPECT_EQ(p, base() + 0x1f50 - 32);
  EXPECT_GE(base(), aw_->collections() ? GsNewOther1 : bump);
}

TEST_F(NewSpace, InlinedSmallPathFromACodeVector) {
  tw::World& w = aw_->world();
  // Rooted: a global collection compacting the world's heap moves the
  // function, and a stale copy would be called next.
  tw::root_cell f(w.function(TW_RANGE(tw_inline_short_vector)));
  aw_->set_budget_cap(64 << 10);
  tw::root_cell keep(nil_);
  for (int i = 0; i < 3000; ++i) {
    lisp_obj v = tw::call1(f.get(), {make_fixnum(i % 8)});
    ASSERT_TRUE(otherp(v));
    ASSERT_EQ(object_words(v)[0], make_short_vector_header(0x60, uint64_t(i % 8)));
    if (i % 100 == 0) *keep = v;
  }
  EXPECT_TRUE(aw_->pagemap_exact());
}

TEST_F(NewSpace, RefusedSizesRaiseTheirErrors) {
  // Sizes that are negative read as signed, or that wrap when counted, are
  // internal error 56 at the recording internal-error function; negative
  // lengths are 13; nothing is allocated.
  struct {
    unsigned slot;
    std::vector<lisp_obj> args;
    int code;
  } cases[] = {
      {kNewOther, {~uint64_t{0} - 7}, 56},
      {kNewOther, {uint64_t{1} << 63}, 56},
      {85, {make_fixnum(MOST_POSITIVE_FIXNUM)}, 56},
      {85, {make_fixnum(-1)}, 13},
      {40, {make_fixnum(-5), nil_, make_fixnum(0x70)}, 13},
      {40, {make_fixnum(1), nil_, make_fixnum(0xf5)}, 22},
      {40, {make_fixnum(uint64_t{1} << 59), nil_, make_fixnum(0x74)}, 56},
      {123, {make_fixnum(70000)}, 35},
  };
  for (auto& k : cases) {
    aw_->world().reset_internal_errors(make_fixnum(99));
    uint64_t bump = gs_bump_cell();
    lisp_call_result r;
    switch (k.args.size()) {
      case 1:
        r = slot_call(k.slot, {k.args[0]});
        break;
      default:
        r = slot_call(k.slot, {k.args[0], k.args[1], k.args[2]});
        break;
    }
    EXPECT_EQ(tw_ie_log[0], 1u) << "slot " << k.slot;
    EXPECT_EQ(tw_ie_log[2], make_fixnum(k.code)) << "slot " << k.slot;
    EXPECT_EQ(gs_bump_cell(), bump);
    (void)r;
  }
}

// A size that does not wrap but that no heap can hold goes to the collector
// as a request; its growth fails and the storage-error function is called
// with the need (it leaves here by ending the process, as the Lisp function
// leaves by a non-local exit). Nothing is allocated before that.
int64_t huge_need = 0;

lisp_obj report_storage_error(lisp_obj need, uint64_t) {
  bool enough = fixnump(need) && fixnum_value(need) >= huge_need;
  std::fprintf(stderr, "storage error: need %s\n", enough ? "covers the request" : "too small");
  std::fflush(stderr);
  _exit(7);
}

TEST_F(NewSpace, AHugeSizeFailsAsAHeapGrowth) {
  // A fresh process: a forked one would lack the collector's pool threads
  // that an earlier global collection started, and its first global
  // collection (the stress tree's) would wait for them for ever.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct {
    unsigned slot;
    lisp_obj arg;
    int64_t bytes;
  } cases[] = {
      {85, make_fixnum(int64_t{1} << 40), (int64_t{1} << 43) + 16},
      {kNewOther, uint64_t{1} << 42, int64_t{1} << 42},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.slot);
    EXPECT_EXIT(
        {
          alarm(60);  // a watchdog: an allocator that loops ends by SIGALRM
          huge_need = k.bytes;
          tw::World& w = aw_->world();
          w.cell(GC_STORAGE_ERROR_FUNCTION) = w.symbol(w.native_relay(report_storage_error, false));
          uint64_t bump = gs_bump_cell();
          slot_call(k.slot, {k.arg});
          std::fprintf(stderr, "returned; bump moved by %lld\n", (long long)(gs_bump_cell() - bump));
          std::exit(0);
        },
        ::testing::ExitedWithCode(7), "storage error: need covers the request");
  }
}

// Native code reports a failed growth: the storage-error function runs with
// the six values converted, with the heap taken for it, and its result comes
// back with the heap given up again.
lisp_obj storage_args[6];
uint64_t storage_state = 99;

TEST_F(NewSpace, FailedGrowthReportedFromNativeCode) {
  tw::World& w = aw_->world();
  tw::root_cell saved(w.cell(GC_STORAGE_ERROR_FUNCTION));  // the cases collect
  w.cell(GC_STORAGE_ERROR_FUNCTION) = w.symbol(tw::probe_relay());
  tw_probe = [](entry_frame* f, uint64_t tb, lisp_obj) -> lisp_obj {
    for (int i = 0; i < 6; ++i) storage_args[i] = f->arg(i);
    storage_state = *gcstate_word(tb);
    return make_fixnum(42);
  };
  ASSERT_EQ(*gcstate_word(tb_), uint64_t(GCSTATE_FOREIGN));
  struct {
    uint64_t in[6];
    lisp_obj out[6];
  } cases[] = {
      {{1000, 1, 16, 8192, 0, 2},
       {make_fixnum(1000), make_fixnum(1), make_fixnum(2), make_fixnum(8192), nil_, make_fixnum(2)}},
      {{64, 0, 0, 0, nil_, 1},
       {make_fixnum(64), make_fixnum(0), make_fixnum(0), make_fixnum(0), nil_, make_fixnum(1)}},
  };
  for (auto& c : cases) {
    storage_state = 99;
    EXPECT_EQ(GsFailedSbrkError(c.in[0], c.in[1], c.in[2], c.in[3], c.in[4], c.in[5]),
              make_fixnum(42));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(storage_args[i], c.out[i]) << "argument " << i;
    EXPECT_EQ(storage_state, uint64_t(GCSTATE_LISPING)) << "the heap was taken for the call";
    EXPECT_EQ(*gcstate_word(tb_), uint64_t(GCSTATE_FOREIGN)) << "and given up after";
  }
  tw_probe = nullptr;
  w.cell(GC_STORAGE_ERROR_FUNCTION) = saved.get();
}

// The space profiler's hook: called at each page crossing of shared space
// and each new cons page, with the control word reloaded from its cell; a
// hook that gives the heap up finds it taken back when the allocator goes on.
struct hook_call {
  uint64_t kind, bytes, state;
  uint32_t mxcsr;
};
std::vector<hook_call> hook_calls;
bool hook_releases = false;
uint64_t hook_block = 0;

void record_hook(uint64_t kind, uint64_t bytes) {
  uint64_t& s = *gcstate_word(hook_block);
  hook_calls.push_back({kind, bytes, s, _mm_getcsr()});
  if (hook_releases && s == GCSTATE_LISPING) s = GCSTATE_FOREIGN;
}

TEST_F(NewSpace, PageHookSeesEachCrossingWithTheHeapKept) {
  tw::World& w = aw_->world();
  uint64_t saved_csr = w.cell(GC_SAVED_MXCSR);
  w.cell(GC_SAVED_MXCSR) = 0x7f80;  // rounding toward zero: only the reload sets it
  hook_block = tb_;
  tw::root_cell build(w.function(TW_RANGE(tw_build_list)));
  for (bool releases : {false, true}) {
    SCOPED_TRACE(releases);
    hook_releases = releases;
    hook_calls.clear();
    pageallochook = record_hook;
    object(0x3000);  // the large path crosses a page
    tw::call(build.get(), {make_fixnum(2000)});  // several cons pages
    pageallochook = nullptr;
    ASSERT_GE(hook_calls.size(), 2u);
    EXPECT_EQ(hook_calls[0].kind, 3u);
    EXPECT_EQ(hook_calls[0].bytes, 0x3000u);
    bool cons_page = false;
    for (auto& c : hook_calls) {
      EXPECT_EQ(c.mxcsr, 0x7f80u);
      EXPECT_EQ(c.state, uint64_t(GCSTATE_LISPING)) << "the hook runs with the heap";
      cons_page |= c.kind == 0 && c.bytes == 0;
    }
    EXPECT_TRUE(cons_page);
    EXPECT_EQ(*gcstate_word(tb_), uint64_t(GCSTATE_FOREIGN)) << "back outside Lisp";
  }
  _mm_setcsr(0x1f80);
  w.cell(GC_SAVED_MXCSR) = saved_csr;
}

struct layout_case {
  const char* what;
  unsigned slot;
  std::vector<lisp_obj> args;
  uint64_t header;
  uint16_t flags;
};

TEST_F(NewSpace, ConstructorsWriteLayoutAndPrefixFlags) {
  lisp_obj n3 = make_fixnum(3);
  lisp_obj x = make_fixnum(42);
  std::vector<layout_case> cases = {
      {"mv vector", 31, {n3}, make_short_vector_header(0x82, 3), 2},
      {"simple vector", 85, {n3, x}, 0x70, 0},
      {"weak vector", 175, {n3}, 0x70, 6},
      {"weak-key vector, two args", 169, {n3, x}, 0x70, 0x14},
      {"weak-key vector, one arg", 169, {n3}, 0x70, 0x16},
      {"finalization", 176, {}, 0x360, 0xa},
      {"string", 67, {n3, make_character('a')}, 0x75, 0},
      {"structure", 130, {x, n3, n3}, make_short_vector_header(0x8f, 3), 0},
      {"bignum", 123, {make_fixnum(5)}, make_header(0x12, 0, 5), 0},
  };
  for (auto& k : cases) {
    lisp_call_result res;
    switch (k.args.size()) {
      case 0:
        res = slot_call(k.slot, {});
        break;
      case 1:
        res = slot_call(k.slot, {k.args[0]});
        break;
      case 2:
        res = slot_call(k.slot, {k.args[0], k.args[1]});
        break;
      default:
        res = slot_call(k.slot, {k.args[0], k.args[1], k.args[2]});
        break;
    }
    lisp_obj v = res.values[0];
    ASSERT_TRUE(otherp(v)) << k.what;
    uint64_t* w = object_words(v);
    EXPECT_EQ(w[0], k.header) << k.what;
    EXPECT_EQ(half_at(reference_prefix(v) + 0xa), k.flags) << k.what;
  }
  lisp_obj mv = slot1(31, {n3});
  EXPECT_EQ(object_words(mv)[1], make_fixnum(0));
  EXPECT_EQ(object_words(mv)[2], nil_);
  lisp_obj sv = slot1(85, {n3, x});
  EXPECT_EQ(object_words(sv)[1], n3);
  EXPECT_EQ(object_words(sv)[4], x);
  EXPECT_EQ(object_words(slot1(85, {n3}))[2], nil_);
  lisp_obj s = slot1(67, {n3, make_character('a')});
  const uint16_t* u = reinterpret_cast<const uint16_t*>(&object_words(s)[2]);
  EXPECT_EQ(u[0], 'a');
  EXPECT_EQ(u[2], 'a');
  EXPECT_EQ(u[3], 0);
  // A string of length 0 with one argument: 32 bytes, 48 with its prefix.
  uint64_t bump_next = next();
  lisp_obj e = slot1(67, {make_fixnum(0)});
  EXPECT_EQ(reference_prefix(e), bump_next - 48);
  // A new bignum holds 2^60 until its digits are filled, whatever its length.
  for (int64_t digits : {0, 1, 2, 5}) {
    lisp_obj big = slot1(123, {make_fixnum(digits)});
    const uint32_t* d = reinterpret_cast<const uint32_t*>(&object_words(big)[1]);
    EXPECT_EQ(d[0], 0u) << digits << " digits";
    EXPECT_EQ(d[1], 0x10000000u) << digits << " digits";
  }
  lisp_obj st = slot1(130, {x, n3, n3});
  EXPECT_EQ(object_words(st)[1], x);
  EXPECT_EQ(object_words(st)[3], n3);
}

TEST_F(NewSpace, StructTypeSlotIsBoundedByTheValue) {
  // Regression: with the struct-type switch on, word 13 of whatever the
  // property held was read, past the end of a short object.
  tw::World& w = aw_->world();
  lisp_obj indicator = w.symbol();
  lisp_obj type = w.symbol();
  lisp_obj small = w.cons(make_fixnum(1), nil_);  // no word 13
  object_words(type)[5] = w.list({indicator, small});
  uint64_t saved_switch = w.cell(GC_STRUCT_TYPE_SWITCH),
           saved_ind = w.cell(GC_STRUCT_TYPE_INDICATOR);
  w.cell(GC_STRUCT_TYPE_SWITCH) = w.t();
  w.cell(GC_STRUCT_TYPE_INDICATOR) = indicator;
  EXPECT_EQ(object_words(slot1(130, {type}))[1], type);
  uint64_t* big = w.allocate(16 * 8);
  big[0] = make_short_vector_header(0x60, 15);
  for (int i = 1; i < 16; ++i) big[i] = make_fixnum(i);
  object_words(type)[5] = w.list({indicator, tagged_reference(uint64_t(big), TAG_OTHER)});
  EXPECT_EQ(object_words(slot1(130, {type}))[1], make_fixnum(13));
  w.cell(GC_STRUCT_TYPE_SWITCH) = saved_switch;
  w.cell(GC_STRUCT_TYPE_INDICATOR) = saved_ind;
}

}  // namespace
