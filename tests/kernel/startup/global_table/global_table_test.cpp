// The global table laid over a block of either allowed alignment: where nil
// lands, the cells a cold build writes, the entry slots, the trampoline copy,
// the unbound marker, the root cells; relinking only overwrites; a call
// through a slot from Lisp-convention code reaches its entry, and a slot whose
// entry has not landed reports it and exits.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "global_table.h"
#include "kernel/threads/thread_registry.h"
#include "type_table.h"

using namespace lisp;

extern "C" {
uint64_t call_through_slot(lisp_obj nil, uint64_t k, uint64_t argument);
void thread_test(void);
extern uint64_t seen_r15;
void gtrampstart(void);  // code labels of the kernel
void gtrampend(void);
}

namespace {

constexpr unsigned THREAD_TEST_SLOT = 211;
constexpr uint64_t BLOCK_BYTES = 0x2000;

// The 48 bytes the area must hold, written out from the instruction set.
constexpr uint8_t EXPECTED_AREA[48] = {
    0x4c, 0x89, 0x74, 0x24, 0x30,              // mov %r14,0x30(%rsp)
    0x4d, 0x8b, 0x76, 0xfe,                    // mov -0x2(%r14),%r14
    0x41, 0xff, 0x66, 0xf6,                    // jmp *-0xa(%r14)
    0x41, 0xff, 0xa7, 0x47, 0xfc, 0xff, 0xff,  // jmp *-0x3b9(%r15)
    0x41, 0xff, 0xa7, 0x37, 0xfc, 0xff, 0xff,  // jmp *-0x3c9(%r15)
    0x41, 0xff, 0xa7, 0x2f, 0xfc, 0xff, 0xff,  // jmp *-0x3d1(%r15)
    0x41, 0xff, 0xa7, 0x07, 0xfb, 0xff, 0xff,  // jmp *-0x4f9(%r15)
    0x41, 0xff, 0xa7, 0x1f, 0xf7, 0xff, 0xff,  // jmp *-0x8e1(%r15)
};

class GlobalTable : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    memory_ = static_cast<uint8_t*>(std::aligned_alloc(16, BLOCK_BYTES + 16));
    ASSERT_NE(memory_, nullptr);
    std::memset(memory_, 0, BLOCK_BYTES + 16);
    block_ = reinterpret_cast<uint64_t>(memory_) + GetParam();
    // The 16 bytes before the lowest cell belong to the area: mark them.
    std::memset(reinterpret_cast<void*>(block_), 0x5a, 16);
    first_free_ = setupglobs(block_, 7);
    nil_ = nilval;
  }
  void TearDown() override { std::free(memory_); }

  uint64_t& cell(unsigned k) { return global_cell(nil_, k); }

  uint8_t* memory_ = nullptr;
  uint64_t block_ = 0;
  uint64_t first_free_ = 0;
  lisp_obj nil_ = 0;
};

TEST_P(GlobalTable, NilAndTheFirstFreeAddress) {
  EXPECT_EQ(nil_ % 16, 9u);
  EXPECT_EQ(nil_, block_ + 0xfc9 + (GetParam() == 8 ? 8 : 0));
  EXPECT_EQ(globs[1], nil_);
  EXPECT_EQ(first_free_, nil_ + 0x867);
  EXPECT_EQ(first_free_ % 16, 0u);
  // The lowest cell is 16 bytes (aligned block) above the block, and the
  // bytes below it are untouched.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(reinterpret_cast<uint8_t*>(block_)[i], 0x5a);
  set_gdb_link();
  EXPECT_EQ(reinterpret_cast<uint64_t>(global_values), nil_ - 0xfb9);
  EXPECT_EQ(reinterpret_cast<uint64_t>(globreg), nil_ - 0x19);
}

TEST_P(GlobalTable, ColdBuildCells) {
  uint32_t mxcsr;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  EXPECT_EQ(uint32_t(cell(GC_SAVED_MXCSR)), mxcsr);
  EXPECT_EQ(cell(GC_NIL_CAR), nil_);
  EXPECT_EQ(cell(GC_NIL_CDR), nil_);
  EXPECT_EQ(cell(GC_GENERATION_STAMP), 6u);
  EXPECT_EQ(int64_t(cell(GC_TLS_OFFSET)), thread_block_tls_offset());
  EXPECT_EQ(cell(GC_TLS_OFFSET) % 8, 0u) << "a root cell: must read as a fixnum";
  EXPECT_EQ(cell(GC_GLOBS_ADDRESS), reinterpret_cast<uint64_t>(globs));
  EXPECT_EQ(cell(GC_CASE_CONVERSION), make_fixnum(1));
  EXPECT_EQ(cell(GC_LOAD_REAL_ARGS), load_real_args);
  EXPECT_EQ(cell(GC_COUNT_CALL_HOOK), nil_);
  EXPECT_EQ(cell(GC_GLOBAL_GC_CELL), nil_);
  for (unsigned k = 0xa61; k <= 0xab9; k += 8) EXPECT_EQ(cell(k), nil_) << std::hex << k;
  EXPECT_EQ(cell(GC_ANNOTATING_CONSING_COUNT), 0u);
}

TEST_P(GlobalTable, SlotKHoldsEntryK) {
  int stubs = 0;
  for (unsigned k = 0; k < RUNTIME_ENTRIES; ++k) {
    uint64_t slot = *runtime_entry_slot(nil_, k);
    const char* name = RUNTIME_ENTRY_NAMES[k];
    if (!name) {
      EXPECT_EQ(slot, 0u) << "slot " << k << " is never filled";
      continue;
    }
    void* found = dlsym(RTLD_DEFAULT, name);
    uint64_t want = found ? reinterpret_cast<uint64_t>(found) : runtime_entry_stub_address(k);
    EXPECT_EQ(slot, want) << "slot " << k << " " << name;
    EXPECT_NE(slot, 0u) << name;
    stubs += !found;
    // Stubs are distinct per slot, so the report names the right one.
    if (!found) {
      EXPECT_EQ(slot, runtime_entry_stub_address(k));
    }
  }
  EXPECT_EQ(*runtime_entry_slot(nil_, THREAD_TEST_SLOT), reinterpret_cast<uint64_t>(&thread_test));
  std::set<uint64_t> distinct;
  for (unsigned k = 0; k < RUNTIME_ENTRIES; ++k)
    if (RUNTIME_ENTRY_NAMES[k]) distinct.insert(runtime_entry_stub_address(k));
  EXPECT_EQ(distinct.size(), 231u);
  (void)stubs;
}

TEST_P(GlobalTable, TrampolineCopyIsByteIdenticalAndItsCellsPointIntoIt) {
  uint64_t area = nil_ + 0x7f7;
  EXPECT_EQ(area % 16, 0u);
  auto* code = reinterpret_cast<const uint8_t*>(&gtrampstart);
  ASSERT_EQ(reinterpret_cast<const uint8_t*>(&gtrampend) - code, 48);
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(area), code, 48), 0);
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(area), EXPECTED_AREA, 48), 0);
  struct Case {
    unsigned cell;
    uint64_t value;
  } cases[] = {
      {GC_TRAMPOLINE_AREA_START, area},     {GC_TRAMPOLINE_AREA_END, area + 48},
      {GC_CLOSURE_ENTRY_COPY, area},        {GC_CLOSURE_TRAMPOLINE, area},
      {GC_UNDEFFUNC_TRAMPOLINE, area + 13}, {GC_SPECIAL_CALL_TRAMPOLINE, area + 20},
      {GC_INTERPRETED_TRAMPOLINE, area + 27}, {GC_BYTE_CODE_TRAMPOLINE, area + 34},
      {GC_FWRAP_TRAMPOLINE, area + 41},
  };
  for (const Case& c : cases) EXPECT_EQ(cell(c.cell), c.value) << std::hex << c.cell;
  // The five jump targets hold code addresses (the entry, or its stub).
  for (unsigned k : {GC_UNDEFFUNC, GC_ILLEG_MACRO_OR_SPEC_CALL, GC_COMP_TO_INTERP, GC_COMP_TO_BYTE,
                     GC_FWRAP_START})
    EXPECT_NE(cell(k), 0u) << std::hex << k;
}

TEST_P(GlobalTable, UnboundMarkerFillsTheRestWithNoGap) {
  lisp_obj marker = cell(GC_UNBOUND_MARKER);
  EXPECT_EQ(marker, nil_ + 0x838);
  ASSERT_TRUE(consp(marker));
  uint64_t* cons = object_words(marker);
  EXPECT_EQ(reinterpret_cast<uint64_t>(cons), nil_ + 0x827);
  lisp_obj string = cons[0];
  EXPECT_EQ(string, nil_ + 0x849);
  EXPECT_EQ(cons[1], nil_);
  uint64_t* s = object_words(string);
  EXPECT_EQ(header_type(s[0]), TYPE_LONG_STRING);
  EXPECT_EQ(s[1], make_fixnum(13));
  // The string is the last object: it ends exactly at the first free address.
  EXPECT_EQ(reinterpret_cast<uint64_t>(s) + object_size_bytes(s[0], s[1]), first_free_);
  // Slots, area and marker abut.
  EXPECT_EQ(nil_ + RUNTIME_ENTRY_SLOT_OFFSET(RUNTIME_ENTRIES), nil_ + 0x7f7);
}

TEST_P(GlobalTable, ExactlyTheListedRootCells) {
  EXPECT_EQ(ROOT_CELLS.size(), 281u);
  std::set<unsigned> seen;
  for (uint16_t k : ROOT_CELLS) {
    EXPECT_EQ(k % 8, 1u);
    EXPECT_LE(k, GLOBAL_CELL_LOWEST_K);
    EXPECT_TRUE(seen.insert(k).second) << "duplicate " << k;
  }
  // Cells that hold raw words are not roots; cells that hold Lisp values are.
  for (unsigned k : {GC_SAVED_MXCSR, GC_NIL_CDR, GC_NIL_CAR, GC_GENERATION_STAMP, GC_NEW_SPACE_BUMP,
                     GC_NEW_SPACE_BUDGET, GC_TRAMPOLINE_AREA_START, GC_CLOSURE_TRAMPOLINE,
                     GC_GLOBS_ADDRESS, GC_FUNCTION_SERIAL, GC_RSGC_MONITOR, GC_T_SYMBOL_HEADER})
    EXPECT_FALSE(root_cell_p(k)) << std::hex << k;
  for (unsigned k : {GC_T, GC_UNBOUND_MARKER, GC_NIL_SYMBOL, GC_EMPTY_MARKER, GC_OBLIST_VECTOR,
                     GC_UNDEFINED_FUNCTION_OBJECT, GC_THREAD_SYMBOL, GC_DEFAULT_GC_INFO})
    EXPECT_TRUE(root_cell_p(k)) << std::hex << k;
  // Every root cell the cold build writes holds a valid reference.
  for (uint16_t k : ROOT_CELLS) EXPECT_TRUE(valid_tag_p(cell(k))) << std::hex << k;
}

TEST_P(GlobalTable, FloatMasksAreAlignedAndExact) {
  EXPECT_EQ(set_glob_float_constants(nil_ - 0x5e9), 156u);
  uint64_t d = nil_ - GC_DOUBLE_SIGN_MASK, s = nil_ - GC_SINGLE_SIGN_MASK;
  EXPECT_EQ(d % 16, 0u);
  EXPECT_EQ(s % 16, 0u);
  const uint64_t* dw = reinterpret_cast<const uint64_t*>(d);
  EXPECT_EQ(dw[0], 0x7fffffffffffffffull);
  EXPECT_EQ(dw[1], ~0ull);
  const uint32_t* sw = reinterpret_cast<const uint32_t*>(s);
  EXPECT_EQ(sw[0], 0x7fffffffu);
  EXPECT_EQ(sw[1] & sw[2] & sw[3], 0xffffffffu);
}

TEST_P(GlobalTable, RestoringTwiceLeavesTheTableUnchanged) {
  std::vector<uint8_t> before(memory_, memory_ + BLOCK_BYTES + 16);
  // A restore finds globs word 1 and relinks; the same again changes nothing.
  EXPECT_EQ(restoreglobs(), globs);
  std::vector<uint8_t> once(memory_, memory_ + BLOCK_BYTES + 16);
  EXPECT_EQ(restoreglobs(), globs);
  std::vector<uint8_t> twice(memory_, memory_ + BLOCK_BYTES + 16);
  EXPECT_EQ(once, before);
  EXPECT_EQ(twice, once);
  // A clobbered slot and trampoline byte come back.
  *runtime_entry_slot(nil_, 5) = 0;
  reinterpret_cast<uint8_t*>(nil_ + 0x7f7)[14] = 0xcc;
  restoreglobs();
  EXPECT_EQ(std::vector<uint8_t>(memory_, memory_ + BLOCK_BYTES + 16), before);
}

TEST_P(GlobalTable, CallThroughASlotWithNilInR15ReachesItsEntry) {
  seen_r15 = 0;
  EXPECT_EQ(call_through_slot(nil_, THREAD_TEST_SLOT, 41), 42u);
  EXPECT_EQ(seen_r15, nil_);
}

INSTANTIATE_TEST_SUITE_P(BlockAlignment, GlobalTable, ::testing::Values(0u, 8u),
                         [](const auto& info) { return info.param ? "EightAligned" : "SixteenAligned"; });

TEST(GlobalTableDeathTest, AnEntryThatHasNotLandedReportsItselfAndExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<uint8_t> memory(BLOCK_BYTES + 16);
  uint64_t block = (reinterpret_cast<uint64_t>(memory.data()) + 15) & ~uint64_t(15);
  setupglobs(block, 1);
  lisp_obj nil = nilval;
  unsigned missing = RUNTIME_ENTRIES;
  for (unsigned k = 0; k < RUNTIME_ENTRIES && missing == RUNTIME_ENTRIES; ++k) {
    if (RUNTIME_ENTRY_NAMES[k] && *runtime_entry_slot(nil, k) == runtime_entry_stub_address(k)) missing = k;
  }
  if (missing == RUNTIME_ENTRIES) GTEST_SKIP() << "every runtime entry has landed";
  std::string message = "runtime entry " + std::to_string(missing) + " not implemented";
  EXPECT_EXIT(call_through_slot(nil, missing, 0), ::testing::ExitedWithCode(1), message);
}

TEST(ThreadBlockLookup, APlainThreadReadsNoneWithoutFaulting) {
  std::vector<uint8_t> memory(BLOCK_BYTES + 16);
  uint64_t block = (reinterpret_cast<uint64_t>(memory.data()) + 15) & ~uint64_t(15);
  setupglobs(block, 1);
  uint64_t from_plain_thread = 1;
  std::thread([&] { from_plain_thread = get_tls_thread(); }).join();
  EXPECT_EQ(from_plain_thread, 0u);
  // The calling thread sees what it stores in its own slot, and only it.
  set_tls_thread(0, 0x1234560);
  EXPECT_EQ(get_tls_thread(), 0x1234560u);
  uint64_t other = 1;
  std::thread([&] { other = get_tls_thread(); }).join();
  EXPECT_EQ(other, 0u);
  set_tls_thread(0, 0);
}

}  // namespace
