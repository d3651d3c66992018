// Linking a pure library into a running test world (system-call service
// 47): symbol names and function constants become the library's strings,
// code vectors its code vectors, entries and return addresses move by the
// same offset into the copies, and a wrapper's entry is kept; a thread
// waiting inside a matched function returns through the copy, and a
// collection walks a frame of pll code, with the library below the heap
// (where a world places it) or above it. Bad paths and files leave the
// world as it was.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "kernel/fasl/pure_library.h"
#include "kernel/gc/scavenger/root_bits.h"
#include "kernel/startup/heaps.h"
#include "heap_code_support.h"
#include "tests/kernel/alloc/alloc_fixture.h"
#include "tools/pll/pll_writer.h"
#include "type_table.h"

using namespace lisp;
using namespace alloc_test;

extern "C" {
extern const uint8_t tw_pll_waiter[], tw_pll_waiter_end[], tw_jc_entries[], tw_jc_entries_end[];
lisp_obj zyl_sys_set_pll_file(uint64_t path);
lisp_obj zyl_sys_find_cached_codevec(lisp_obj v);
}

namespace {

constexpr unsigned kNewCodeVector = 81, kMakeSvector = 40;

std::string g_path;

extern "C" {
extern lisp_obj (*tw_hook)(uint64_t thread_block, lisp_obj nil);
void tw_hook_entry(void);
}
lisp_obj link_from_lisp(uint64_t, lisp_obj) { return zyl_sys_set_pll_file(uint64_t(g_path.c_str())); }

class PllLink : public AllocTest {
 protected:
  void SetUp() override {
    AllocTest::SetUp();
    g_path = std::string(::testing::TempDir());
    if (g_path.back() != '/') g_path += '/';
    g_path += "link" + std::to_string(::getpid()) + ".pll";
  }
  void TearDown() override {
    // The world's functions outlive the case (nothing frees the world's
    // heap): each linked one gets a heap code vector again, and loses its
    // shared strings, before the library goes, or the next case's link and
    // the heap's verifier would read the unmapped copy.
    for (lisp_obj* r : roots_) {
      if (!otherp(*r) || header_type(object_words(*r)[0]) != TYPE_FUNCTION) continue;
      uint64_t* f = object_words(*r);
      if (!pure_address(f[4])) continue;
      lisp_obj cv = tw::call1(aw_->world().entry_relay(heap_code::kNewCodeVector), {make_fixnum(1)});
      f = object_words(*r);
      gc_store_barrier(&f[4], cv);
      f[1] = object_start(cv) + 16;
      for (uint64_t i = 0, n = f[0] >> 16; i < n; ++i)
        if (pure_address(f[9 + i])) f[9 + i] = nil_;  // its shared strings too
    }
    heap_code::release(aw_, roots_);
    unmap_pll_file();
    pll_file[0] = 0;
    pllinit();
    ::unlink(g_path.c_str());
    AllocTest::TearDown();
  }
  lisp_obj* keep(lisp_obj v) { return heap_code::keep(aw_, roots_, v); }
  lisp_obj heap_string(const std::u16string& s) {
    lisp_obj v = slot1(kMakeSvector, {make_fixnum(int64_t(s.size())), make_fixnum(0),
                                      make_fixnum(TYPE_LONG_STRING), nil_, nil_});
    std::memcpy(&object_words(v)[2], s.data(), 2 * s.size());
    return v;
  }
  lisp_obj* heap_function(tw::code_range r, std::initializer_list<lisp_obj> k = {}) {
    return heap_code::function(aw_, roots_, r, k);
  }
  void write_pll(std::initializer_list<tw::code_range> code, std::initializer_list<const char16_t*> strings) {
    pllw::pll_writer w;
    for (auto r : code) w.add_code({r.begin, size_t(r.end - r.begin)});
    for (auto s : strings) w.add_string(s);
    std::string error;
    ASSERT_TRUE(w.write_file(g_path, 1, 1, &error)) << error;
  }
  // Links the pll, placed where a world places it (below the heap) or,
  // with that range taken, where the system puts it (above the heap).
  void links_and_walks(bool above);
  std::vector<lisp_obj*> roots_;
};

void PllLink::links_and_walks(bool above) {
  lisp_obj* sum = heap_function(TW_RANGE(tw_sum), {heap_string(u"shared-name"), heap_string(u"own-name")});
  lisp_obj* other = heap_function(TW_RANGE(tw_jc_entries));
  // A wrapper: entered elsewhere, its code vector one the library holds.
  lisp_obj* wrapped = heap_function(TW_RANGE(tw_sum));
  uint64_t wrapper_entry = uint64_t(tw_identity);
  object_words(*wrapped)[1] = wrapper_entry;
  tw_hook = link_from_lisp;
  lisp_obj* waiter = heap_function(TW_RANGE(tw_pll_waiter), {make_fixnum(int64_t(uintptr_t(&tw_hook_entry)))});
  lisp_obj* loose = keep(heap_string(u"shared-name"));  // in no symbol or function
  write_pll({TW_RANGE(tw_sum), TW_RANGE(tw_pll_waiter)}, {u"shared-name"});
  uint64_t size = uint64_t(std::filesystem::file_size(g_path));
  uint64_t wanted = preferred_pll_addr(lisp_heap.start, size);
  void* taken = MAP_FAILED;
  if (above) {
    taken = mmap(reinterpret_cast<void*>(wanted), size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                 -1, 0);
    ASSERT_EQ(taken, reinterpret_cast<void*>(wanted));
  }
  aw_->collect_now();
  lisp_call_result r = tw::call(*waiter, {});
  EXPECT_EQ(r.values[0], make_fixnum(7));
  ASSERT_NE(zyl_pll, 0u);
  if (above) {
    EXPECT_GE(zyl_pll, lisp_heap.reserved_end);
  } else {
    EXPECT_LE(zyl_pllend, lisp_heap.start);
  }
  uint64_t* f = object_words(*sum);
  EXPECT_TRUE(pure_address(f[4]));
  EXPECT_EQ(f[1], object_start(f[4]) + 16);
  EXPECT_TRUE(pure_address(f[9]));
  EXPECT_FALSE(pure_address(f[10]));
  EXPECT_FALSE(pure_address(object_words(*other)[4]));
  EXPECT_TRUE(pure_address(object_words(*wrapped)[4]));
  EXPECT_EQ(object_words(*wrapped)[1], wrapper_entry);
  EXPECT_TRUE(pure_address(object_words(*waiter)[4]));
  EXPECT_FALSE(pure_address(*loose));
  // The linked function runs from the read+execute mapping, under collections.
  aw_->collect_now();
  EXPECT_EQ(tw::call(*sum, {make_fixnum(1), make_fixnum(2)}).values[0], make_fixnum(5));
  // A collection while the waiter, now pure code, is on the stack: the
  // frame walk steps through a frame of pll code.
  tw_hook = [](uint64_t, lisp_obj nil) -> lisp_obj {
    tw::AllocWorld::get().collect_now();
    return nil;
  };
  EXPECT_EQ(tw::call(*waiter, {}).values[0], make_fixnum(7));
  // Code 32 accepts any word.
  EXPECT_EQ(zyl_sys_find_cached_codevec(make_fixnum(3)), nil_);
  EXPECT_EQ(zyl_sys_find_cached_codevec(*loose), nil_);
  EXPECT_EQ(zyl_sys_find_cached_codevec(object_words(*other)[4]), nil_);
  // A second pll is refused.
  EXPECT_EQ(zyl_sys_set_pll_file(uint64_t(g_path.c_str())), nil_);
  if (taken != MAP_FAILED) munmap(taken, size);
}

TEST_F(PllLink, HeapCopiesAreReplacedAndAWaitingCallReturnsThroughTheCopy) { links_and_walks(false); }

TEST_F(PllLink, AboveTheHeapTheCopiesRunAndAreWalkedAlike) { links_and_walks(true); }

TEST_F(PllLink, BadPathsAndFilesLeaveTheWorldWithoutAPll) {
  std::string long_path(300, 'x');
  std::vector<uint8_t> junk(200, 0x5a);
  std::string bad = g_path + ".bad";
  FILE* f = std::fopen(bad.c_str(), "wb");
  std::fwrite(junk.data(), 1, junk.size(), f);
  std::fclose(f);
  for (const std::string& p : {long_path, g_path + ".missing", bad}) {
    EXPECT_EQ(zyl_sys_set_pll_file(uint64_t(p.c_str())), nil_) << p;
    EXPECT_EQ(zyl_pll, 0u);
    EXPECT_EQ(pll_file[0], 0);
  }
  EXPECT_EQ(zyl_sys_set_pll_file(0), nil_);
  ::unlink(bad.c_str());
}

}  // namespace
