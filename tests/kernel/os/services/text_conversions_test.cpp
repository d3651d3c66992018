// 8-bit <-> 16-bit text on the UTF-8 code page: a table of texts through the
// platform's conversions both ways, malformed input, sizes, and the Lisp
// world's wrappers over Lisp vectors.
#include "platform/win32_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../descriptors/descriptor_table.h"
#include "lisp_object.h"

extern "C" {
// Declared by hand, so the signatures must match the definitions: C linkage would not reveal a
// difference at link time. In the calls below the two numbers after the source are a start and an
// end that is not included.
uint64_t sy_win_MultiByteToWideChar(lisp_obj, int64_t, int64_t, lisp_obj, int64_t, int64_t, int64_t);
uint64_t sy_win_WideCharToMultiByte(lisp_obj, int64_t, int64_t, char*, int64_t);
}

namespace {

using lisp::make_fixnum;

TEST(TextConversions, BothWays) {
  struct row {
    const char* utf8;
    std::u16string utf16;
  } rows[] = {
      {"plain", u"plain"},
      {"caf\xc3\xa9", u"caf\u00e9"},
      {"\xe2\x82\xac 5", u"\u20ac 5"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},  // a surrogate pair
      {"", u""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.utf8);
    // The explicit length leaves the NUL out, so the sizes compared are those of the text alone.
    int n8 = int(strlen(r.utf8));
    char16_t wide[32];
    // A null destination with size 0 asks for the number of units; for the emoji that is 2, for
    // the empty text 0.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, r.utf8, n8, nullptr, 0), int(r.utf16.size())) << "size asked";
    if (n8 > 0) {
      ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, r.utf8, n8, wide, 32), int(r.utf16.size()));
      EXPECT_EQ(std::u16string(wide, r.utf16.size()), r.utf16);
    }
    char narrow[32];
    if (!r.utf16.empty()) {
      ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, r.utf16.data(), int(r.utf16.size()), narrow, 32, nullptr, nullptr),
                n8);
      EXPECT_EQ(std::string(narrow, size_t(n8)), r.utf8);
    }
  }
}

TEST(TextConversions, MalformedInputAndSizes) {
  char16_t wide[8];
  // The literal is split because "\xffb" would be read as one hexadecimal escape.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "a\xff" "b", 3, wide, 8), 3);
  EXPECT_EQ(wide[1], u'\uFFFD') << "a bad byte becomes the replacement character";
  // With this flag the bad byte makes the call fail instead of being replaced.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, "a\xff", 2, wide, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xe2\x82", 2, wide, 8), 2) << "a cut sequence: one replacement per byte";
  const char16_t lone[] = {u'x', char16_t(0xd800), u'y'};
  char narrow[16];
  // The high surrogate has no partner and becomes the three-byte replacement character: 1 + 3 + 1
  // = 5.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, lone, 3, narrow, 16, nullptr, nullptr), 5);
  EXPECT_EQ(std::string(narrow, 5), "x\xef\xbf\xbdy");
  // Six units do not fit into three; the result is 0 and not the number that would have fitted.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcdef", 6, wide, 3), 0);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "ab", -1, wide, 8), 3) << "-1 takes the NUL too";
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "ab", 2, wide, 8), 0) << "another code page";
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

// A short Lisp string of n UTF-16 units.
struct lisp_wide {
  // The data is rounded up to whole words, and the four spare words cover the alignment step and
  // the header. For n = 8 that is 2 + 4 = 6 words.
  explicit lisp_wide(size_t n) : words((n * 2 + 7) / 8 + 4, 0) {
    // Rounds up to a multiple of 16, so the low four bits are zero before the tag goes in: 0x1008
    // becomes 0x1010.
    uintptr_t start = (reinterpret_cast<uintptr_t>(words.data()) + 15) & ~uintptr_t(15);
    *reinterpret_cast<uint64_t*>(start) = lisp::make_short_vector_header(lisp::TYPE_SHORT_STRING, n);
    ref = lisp::tagged_reference(start, lisp::TAG_OTHER);
  }
  // The displacement is applied to the tagged reference, not to the start of the object.
  char16_t* data() const { return reinterpret_cast<char16_t*>(ref + lisp::SHORT_VECTOR_DATA_DISPLACEMENT); }
  // Owns the memory ref points into. It must not be resized, and a copy of the struct would still
  // refer to the original's words.
  std::vector<uint64_t> words;
  lisp_obj ref;
};

TEST(TextConversions, LispWrappers) {
  std::string text = "xx caf\xc3\xa9 yy";
  lisp_bytes bytes(text.size());
  std::memcpy(bytes.data(), text.data(), text.size());
  lisp_wide wide(8);
  // Bytes 3 to 8 are the five bytes of "caf\xc3\xa9", which make four units.
  EXPECT_EQ(sy_win_MultiByteToWideChar(bytes.ref(), 3, 8, wide.ref, 8, CP_ACP, 0), make_fixnum(4));
  EXPECT_EQ(std::u16string(wide.data(), 4), u"caf\u00e9");
  EXPECT_EQ(sy_win_MultiByteToWideChar(bytes.ref(), 3, 8, wide.ref, 0, CP_ACP, 0), make_fixnum(4)) << "size asked";
  // The Lisp buffer has 8 units, so a claimed size of 9 is refused. Failures come back as the
  // negated host error code in a fixnum.
  EXPECT_EQ(sy_win_MultiByteToWideChar(bytes.ref(), 0, 11, wide.ref, 9, CP_ACP, 0), make_fixnum(-87))
      << "a size beyond the Lisp buffer";
  EXPECT_EQ(sy_win_MultiByteToWideChar(bytes.ref(), 5, 100, wide.ref, 8, CP_ACP, 0), make_fixnum(-87))
      << "a range beyond the string";
  // Size 2 lies within the Lisp buffer, but the whole text needs 10 units, so the error differs
  // from the range errors above.
  EXPECT_EQ(sy_win_MultiByteToWideChar(bytes.ref(), 0, 11, wide.ref, 2, CP_ACP, 0), make_fixnum(-122));
  char out[16];
  // Reads what the first conversion stored, so it also shows that the calls in between left those
  // four units alone.
  EXPECT_EQ(sy_win_WideCharToMultiByte(wide.ref, 0, 4, out, sizeof out), make_fixnum(5));
  EXPECT_EQ(std::string(out, 5), "caf\xc3\xa9");
  EXPECT_EQ(sy_win_WideCharToMultiByte(bytes.ref(), 0, 1, out, sizeof out), make_fixnum(-87)) << "not a wide string";
}

}  // namespace
