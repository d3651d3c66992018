// The start-up oblist after getstorage (a process of its own): an entry
// that is not a symbol is reported and passed over, not read as one; boot
// mode 0 drops the table from its cell and the kernel's pointer, for good;
// a full table ends the process with a message.
#include <gtest/gtest.h>

#include <cstring>

#include "global_table.h"
#include "kernel/gc/scavenger/scavenger_roots.h"
#include "kernel/startup/host_entries.h"
#include "tests/kernel/alloc/alloc_fixture.h"
#include "type_table.h"

extern "C" {
uint64_t getstorage(void);
lisp_obj addob(lisp_obj name, uint64_t length, uint64_t package, uint64_t mode);
lisp_obj buftostr(const uint8_t* bytes, uint64_t length, uint64_t long_p, uint64_t pure_p,
                  uint64_t mode);
}

using namespace lisp;

TEST(StartupOblist, ABadEntryIsReportedAndPassedOver) {
  tw::AllocWorld& aw = tw::AllocWorld::get();
  tw::World& w = aw.world();
  aw.set_budget_cap(300 << 10);
  ASSERT_EQ(getstorage(), 0u);
  const char* text = "zork";
  lisp_obj name = buftostr(reinterpret_cast<const uint8_t*>(text), 4, 1, 1, 0);
  uint64_t* table = object_words(w.cell(GC_OBLIST_VECTOR));
  uint64_t size = uint64_t(fixnum_value(table[1]));
  uint64_t index = sshash(reinterpret_cast<const void*>(name), 4) % size;
  ASSERT_EQ(table[2 + index], 0u);
  table[2 + index] = make_fixnum(5);  // damaged: neither empty, nil nor a symbol
  testing::internal::CaptureStderr();
  lisp_obj sym = addob(name, 4, 7, 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("bad symbol in the start-up symbol table"), std::string::npos) << err;
  ASSERT_EQ(sym & 0xf, uint64_t(TAG_SYMBOL));
  table = object_words(w.cell(GC_OBLIST_VECTOR));
  EXPECT_EQ(table[2 + (index + 1) % size], sym);  // the next entry
  // Found again past the damaged entry (a fresh name: the first may have
  // moved).
  name = buftostr(reinterpret_cast<const uint8_t*>(text), 4, 1, 1, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(addob(name, 4, 7, 0), table[2 + (index + 1) % size]);
  testing::internal::GetCapturedStderr();
  aw.set_budget_cap(0);
}

TEST(StartupOblist, BootModeZeroDropsTheTable) {
  tw::AllocWorld& aw = tw::AllocWorld::get();
  tw::World& w = aw.world();
  ASSERT_EQ(getstorage(), 0u);
  lisp_obj nil = w.nil();
  lisp_obj set_boot_mode = w.entry_relay(86);
  ASSERT_TRUE(otherp(w.cell(GC_OBLIST_VECTOR)));
  ASSERT_EQ(oblist, &object_words(w.cell(GC_OBLIST_VECTOR))[2]);
  struct step {
    lisp_obj argument;
    uint64_t boot_mode;  // the cell afterwards
    bool table_kept;
  } steps[] = {
      {make_fixnum(1), 1, true},
      {nil, 1, true},  // not a fixnum: nothing changes
      {make_character('0'), 1, true},
      {make_fixnum(0), 0, false},
      {make_fixnum(1), 1, false},  // boot mode back on: the table stays dropped
  };
  for (const step& s : steps) {
    EXPECT_EQ(tw::call1(set_boot_mode, {s.argument}), nil);
    EXPECT_EQ(w.cell(GC_BOOT_MODE), s.boot_mode);
    if (s.table_kept) {
      ASSERT_TRUE(otherp(w.cell(GC_OBLIST_VECTOR)));
      EXPECT_EQ(oblist, &object_words(w.cell(GC_OBLIST_VECTOR))[2]);
    } else {
      EXPECT_EQ(w.cell(GC_OBLIST_VECTOR), nil);
      EXPECT_EQ(oblist, nullptr);
    }
  }
  // A collection after the drop finds no table to point at.
  aw.collect_now();
  EXPECT_EQ(oblist, nullptr);
  EXPECT_EQ(w.cell(GC_OBLIST_VECTOR), nil);
}

// A table with no empty entry left: a name it does not hold ends the process
// with a message instead of probing for ever; a name it holds is still found.
TEST(StartupOblist, AFullTableStopsWithAMessage) {
  tw::AllocWorld& aw = tw::AllocWorld::get();
  tw::World& w = aw.world();
  constexpr int64_t kSize = 3;
  lisp_obj table = tw::call1(w.entry_relay(40), {make_fixnum(kSize), make_fixnum(0),
                                                 make_fixnum(TYPE_LONG_GENERAL_VECTOR), w.t(), w.nil()});
  uint64_t saved = w.cell(GC_OBLIST_VECTOR);
  w.cell(GC_OBLIST_VECTOR) = table;
  auto name = [](const char* text) {
    return buftostr(reinterpret_cast<const uint8_t*>(text), std::strlen(text), 1, 1, 0);
  };
  ASSERT_EQ(addob(name("a"), 1, 7, 0) & 0xf, uint64_t(TAG_SYMBOL));
  ASSERT_EQ(addob(name("b"), 1, 7, 0) & 0xf, uint64_t(TAG_SYMBOL));
  ASSERT_EQ(addob(name("c"), 1, 7, 0) & 0xf, uint64_t(TAG_SYMBOL));
  EXPECT_EQ(addob(name("a"), 1, 7, 0) & 0xf, uint64_t(TAG_SYMBOL));  // found: a full table is searched
  EXPECT_EXIT(addob(name("d"), 1, 7, 0), testing::ExitedWithCode(1), "The start-up symbol table is full.");
  w.cell(GC_OBLIST_VECTOR) = saved;
}
