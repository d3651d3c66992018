// UTF-8 <-> UTF-16 conversions (see win32_text.h).
#include <string>

#include "platform/win32_text.h"

namespace {

// Both conversions decode one code point at a time, re-encode it into a local string and touch the
// caller's buffer only once the whole result is known to fit. Malformed input becomes U+FFFD,
// unless the caller of the UTF-8 direction asks for an error instead.
constexpr char32_t kReplacement = 0xFFFD;

bool utf8_code_page(UINT cp) { return cp == CP_ACP || cp == CP_OEMCP || cp == CP_UTF8; }

// One code point from UTF-8 at in[i..n); advances i. Returns false for a
// malformed sequence (i moves past its first byte).
bool decode8(const unsigned char* in, size_t n, size_t& i, char32_t* c) {
  unsigned char b = in[i++];
  if (b < 0x80) return *c = b, true;
  // Bytes from 0xf5 up also land on 2 here, so the next line has to reject them separately. C0 and
  // C1 give -1, as they could only start overlong forms.
  int extra = b >= 0xf0 && b < 0xf5 ? 3 : b >= 0xe0 ? 2 : b >= 0xc2 && b < 0xe0 ? 1 : -1;
  if (extra < 0 || b >= 0xf5) return false;
  char32_t v = b & (0x3f >> extra);
  size_t start = i;
  for (int k = 0; k < extra; ++k) {
    // Stepping back to just after the lead byte lets the rest be decoded afresh: E2 82 41 yields
    // two replacements and then "A", so the valid letter is not swallowed.
    if (i >= n || (in[i] & 0xc0) != 0x80) return i = start, false;
    v = v << 6 | (in[i++] & 0x3f);
  }
  // Refuses overlong forms, values above U+10FFFF and encoded surrogates.
  if ((extra == 2 && v < 0x800) || (extra == 3 && (v < 0x10000 || v > 0x10ffff)) || (v >= 0xd800 && v < 0xe000))
    return i = start, false;
  return *c = v, true;
}

}  // namespace

ZYL_PLATFORM_API int MultiByteToWideChar(UINT code_page, DWORD flags, const char* in, int in_length,
                                         char16_t* out, int out_size) {
  if (!utf8_code_page(code_page) || in == nullptr || in_length < -1 || out_size < 0)
    return platform_fail(ERROR_INVALID_PARAMETER);
  // With -1 the terminator is converted and counted too; an explicit length adds none to the
  // output.
  size_t n = in_length == -1 ? std::char_traits<char>::length(in) + 1 : size_t(in_length);
  const auto* bytes = reinterpret_cast<const unsigned char*>(in);
  std::u16string s;
  for (size_t i = 0; i < n;) {
    char32_t c;
    if (!decode8(bytes, n, i, &c)) {
      if (flags & MB_ERR_INVALID_CHARS) return platform_fail(ERROR_NO_UNICODE_TRANSLATION);
      c = kReplacement;
    }
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600 after the subtraction, giving D83D and DE00.
      s += char16_t(0xd800 + ((c - 0x10000) >> 10));
      s += char16_t(0xdc00 + ((c - 0x10000) & 0x3ff));
    } else {
      s += char16_t(c);
    }
  }
  // A zero size only asks for the length, so out is not used.
  if (out_size == 0) return int(s.size());
  if (s.size() > size_t(out_size)) return platform_fail(ERROR_INSUFFICIENT_BUFFER);
  s.copy(out, s.size());
  return int(s.size());
}

ZYL_PLATFORM_API int WideCharToMultiByte(UINT code_page, DWORD, const char16_t* in, int in_length, char* out,
                                         int out_size, const char*, BOOL* used_default) {
  if (!utf8_code_page(code_page) || in == nullptr || in_length < -1 || out_size < 0)
    return platform_fail(ERROR_INVALID_PARAMETER);
  size_t n = in_length == -1 ? std::char_traits<char16_t>::length(in) + 1 : size_t(in_length);
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    char32_t c = in[i];
    // The low half is consumed here through ++i; a surrogate without its partner falls to the next
    // branch.
    if (c >= 0xd800 && c < 0xdc00 && i + 1 < n && in[i + 1] >= 0xdc00 && in[i + 1] < 0xe000)
      c = 0x10000 + ((c - 0xd800) << 10) + (in[++i] - 0xdc00);
    else if (c >= 0xd800 && c < 0xe000)
      c = kReplacement;
    if (c < 0x80) {
      s += char(c);
    } else if (c < 0x800) {
      s += char(0xc0 | c >> 6);
      s += char(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      // U+20AC becomes E2 82 AC.
      s += char(0xe0 | c >> 12);
      s += char(0x80 | (c >> 6 & 0x3f));
      s += char(0x80 | (c & 0x3f));
    } else {
      s += char(0xf0 | c >> 18);
      s += char(0x80 | (c >> 12 & 0x3f));
      s += char(0x80 | (c >> 6 & 0x3f));
      s += char(0x80 | (c & 0x3f));
    }
  }
  if (used_default) *used_default = FALSE;
  if (out_size == 0) return int(s.size());
  if (s.size() > size_t(out_size)) return platform_fail(ERROR_INSUFFICIENT_BUFFER);
  s.copy(out, s.size());
  return int(s.size());
}
