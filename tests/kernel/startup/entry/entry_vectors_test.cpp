// Presetting entry vectors before Lisp code runs, over hand-built Lisp
// objects: a list of entry vectors in the global cell the kernel reads.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "global_table.h"
#include "kernel/startup/host_entries.h"
#include "kernel/startup/kernel_entry.h"
#include "lisp_object.h"
#include "platform/win32_modules.h"
#include "type_table.h"

namespace {

// Objects built in 16-byte aligned words, referenced as start + 0x10 + tag.
struct alignas(16) Heap {
  uint64_t words[16384] = {};
  size_t used = 0;
  uint64_t* Take(size_t n) {
    uint64_t* start = words + used;
    used += (n + 1) & ~size_t{1};
    return start;
  }
  lisp_obj ShortString(const std::u16string& text) {
    uint64_t* start = Take(1 + (2 * (text.size() + 1) + 7) / 8);
    start[0] = lisp::make_short_vector_header(lisp::TYPE_SHORT_STRING, text.size());
    std::memcpy(start + 1, text.data(), 2 * text.size());
    return lisp::tagged_reference(reinterpret_cast<uint64_t>(start), lisp::TAG_OTHER);
  }
  lisp_obj LongString(const std::u16string& text) {
    uint64_t* start = Take(2 + (2 * (text.size() + 1) + 7) / 8);
    start[0] = lisp::TYPE_LONG_STRING;
    start[1] = lisp::make_fixnum(static_cast<int64_t>(text.size()));
    std::memcpy(start + 2, text.data(), 2 * text.size());
    return lisp::tagged_reference(reinterpret_cast<uint64_t>(start), lisp::TAG_OTHER);
  }
  lisp_obj EntryVec(lisp_obj name) {
    uint64_t* start = Take(7);
    start[1] = name;
    start[2] = 0xdead;
    return lisp::tagged_reference(reinterpret_cast<uint64_t>(start), lisp::TAG_OTHER);
  }
  lisp_obj Cons(lisp_obj car, lisp_obj cdr) {
    uint64_t* start = Take(2);
    start[0] = car;
    start[1] = cdr;
    return lisp::tagged_reference(reinterpret_cast<uint64_t>(start), lisp::TAG_CONS);
  }
};

std::string Text(lisp_obj string, size_t size) {
  std::vector<char> buffer(size + 1, '#');
  size_t n = strtobufa(string, buffer.data(), size);
  EXPECT_EQ(buffer[n], 0);
  return buffer.data();
}

TEST(Strtobufa, BothLayoutsAsUtf8WithinTheBuffer) {
  static Heap heap;
  lisp_obj short_one = heap.ShortString(u"lisp_init");
  lisp_obj long_one = heap.LongString(u"caf\u00e9");
  EXPECT_EQ(Text(short_one, 100), "lisp_init");
  EXPECT_EQ(Text(long_one, 100), "caf\xc3\xa9");
  EXPECT_EQ(Text(short_one, 5), "lisp");      // room for 4 and the NUL
  EXPECT_EQ(Text(long_one, 5), "caf");        // the two-byte character does not fit
  EXPECT_EQ(Text(lisp::make_fixnum(3), 10), "");  // not a string
  char buffer[16] = "get_";
  strcattobufa(heap.ShortString(u"zyl"), buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "get_zyl");
}

TEST(Strtobufa, PrintingAStringWritesTheLowByteOfEachCharacter) {
  static Heap heap;
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  fstrpr(heap.LongString(u"ab\u0143c"), file);
  fstrpr(heap.ShortString(u"!"), file);
  std::rewind(file);
  char text[16] = {};
  ASSERT_EQ(std::fread(text, 1, sizeof text, file), 5u);
  EXPECT_EQ(std::string(text, 5), "ab\x43" "c!");
  std::fclose(file);
}

class EntryVectors : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel_ = LoadLibraryA("zyli10196s.so");
    ASSERT_NE(kernel_, nullptr);
    lisp_shared_library_handle = kernel_;
    lisp_executable_handle = nullptr;
    // A global table just big enough to hold the cell the list is read from.
    nilval = reinterpret_cast<uint64_t>(table_ + 0x800) + 9;
  }
  HMODULE kernel_ = nullptr;
  alignas(16) uint64_t table_[0x900] = {};
  Heap heap_;
};

// Addresses used to be stored as 32-bit values sign-extended, wrong for any
// module above 2 GB (where the platform's libraries are mapped here).
TEST_F(EntryVectors, AddressesAreStoredWhole) {
  lisp_obj first = heap_.EntryVec(heap_.ShortString(u"get_zyl_dll_version"));
  lisp_obj second = heap_.EntryVec(heap_.LongString(u"lisp_init"));
  lisp::global_cell(nilval, 0x751) = heap_.Cons(first, heap_.Cons(second, nilval));
  preset_early_entry_points();
  uint64_t expected_first = reinterpret_cast<uint64_t>(GetProcAddress(kernel_, "get_zyl_dll_version"));
  EXPECT_EQ(lisp::object_words(first)[2], expected_first);
  EXPECT_EQ(lisp::object_words(first)[3], reinterpret_cast<uint64_t>(kernel_));
  EXPECT_EQ(lisp::object_words(second)[2],
            reinterpret_cast<uint64_t>(GetProcAddress(kernel_, "lisp_init")));
}

TEST_F(EntryVectors, AMissingNameEndsTheProcess) {
  lisp_obj missing = heap_.EntryVec(heap_.ShortString(u"no_such_entry"));
  lisp::global_cell(nilval, 0x751) = heap_.Cons(missing, nilval);
  ChildResult result = RunChild([] {
    lisp_exit_function = nullptr;
    preset_early_entry_points();
  });
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.output.find("\nCannot pre-initialize entry vec for no_such_entry\n"),
            std::string::npos)
      << result.output;
}

TEST_F(EntryVectors, WithoutTheKernelsHandleLispInitIsMissing) {
  lisp_shared_library_handle = nullptr;
  ChildResult result = RunChild([] {
    lisp_exit_function = nullptr;
    preset_early_entry_points();
  });
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.output.find("\nCannot find address for the lisp_init entry-point. \n"),
            std::string::npos)
      << result.output;
}

}  // namespace

#include "kernel/startup/host_entries.h"
#include "kernel/threads/thread_registry.h"

namespace {

// A symbol's value cell for the calling thread, through its value vector.
TEST(SymbolLocative, FollowsTheThreadsElement) {
  static Heap heap;
  uint64_t index = current_thread_bix() / 8;
  ASSERT_LT(index, 1000u);
  auto object = [&](unsigned tag, size_t words) {
    uint64_t* start = heap.Take(words);
    return std::pair(start, lisp::tagged_reference(reinterpret_cast<uint64_t>(start), tag));
  };
  auto [symbol_words, symbol] = object(lisp::TAG_SYMBOL, 8);
  auto vector = [&](uint64_t length, lisp_obj fill) {
    auto [words, ref] = object(lisp::TAG_OTHER, 2 + length);
    words[0] = lisp::TYPE_SYMBOL_VALUE_VECTOR;
    words[1] = lisp::make_fixnum(static_cast<int64_t>(length));
    for (uint64_t i = 0; i < length; ++i) words[2 + i] = fill;
    return std::pair(words, ref);
  };
  auto [locative_words, locative] = object(lisp::TAG_SYMBOL, 6);

  // No vector, or one too short: the symbol's own cell.
  symbol_words[6] = lisp::make_fixnum(0);
  EXPECT_EQ(symbol_locative(symbol), symbol_words + 1);
  auto [short_words, short_vector] = vector(index, locative);
  symbol_words[6] = short_vector;
  EXPECT_EQ(symbol_locative(symbol), symbol_words + 1);

  // The element is a locative: its cell.
  auto [words, full] = vector(index + 3, symbol);
  words[2 + index] = locative;
  symbol_words[6] = full;
  EXPECT_EQ(symbol_locative(symbol), locative_words + 1);

  // The element is an older vector: looked up at the same index.
  auto [outer_words, outer] = vector(index + 1, symbol);
  outer_words[2 + index] = full;
  symbol_words[6] = outer;
  EXPECT_EQ(symbol_locative(symbol), locative_words + 1);
  words[2 + index] = symbol;  // no binding there
  EXPECT_EQ(symbol_locative(symbol), symbol_words + 1);
}

}  // namespace
