// The Lisp world's text conversions between its 8-bit and 16-bit strings,
// on the platform's UTF-8 code page.
//
// Invariants:
// - Ranges are checked against the Lisp vectors before anything is read;
//   output stays within the size given (and within the Lisp buffer).
// - Results are fixnums: the count, or minus the last error when a
//   non-empty range converted to nothing.
#include <cstdint>

#include "global_table.h"
#include "lisp_object.h"
#include "platform/win32_text.h"
#include "type_table.h"
#include "vector_bytes.h"

using namespace lisp;

namespace {

// A simple vector's data and length when its type is one of the two given.
bool vector_data(lisp_obj v, uint8_t short_type, uint8_t long_type, char** data, uint64_t* length) {
  vector_bytes b = vector_bytes_of(v);
  if (!b.data || (b.type != short_type && b.type != long_type)) return false;
  *length = b.length;
  *data = b.data;
  return true;
}

bool range_ok(int64_t start, int64_t end, uint64_t length) {
  return start >= 0 && start <= end && uint64_t(end) <= length;
}

}  // namespace

extern "C" uint64_t sy_win_MultiByteToWideChar(lisp_obj string, int64_t start, int64_t end, lisp_obj wide,
                                               int64_t size, int64_t code_page, int64_t flags) {
  char* in;
  uint64_t in_length;
  if (!vector_data(string, TYPE_SHORT_UB8_VECTOR, TYPE_LONG_UB8_VECTOR, &in, &in_length) || !range_ok(start, end, in_length))
    return make_fixnum(-int64_t(ERROR_INVALID_PARAMETER));
  char16_t* out = nullptr;
  if (size > 0) {
    char* data;
    uint64_t out_length;
    if (!vector_data(wide, TYPE_SHORT_STRING, TYPE_LONG_STRING, &data, &out_length) || uint64_t(size) > out_length)
      return make_fixnum(-int64_t(ERROR_INVALID_PARAMETER));
    out = reinterpret_cast<char16_t*>(data);
  }
  if (start == end) return make_fixnum(0);
  int n = MultiByteToWideChar(UINT(code_page), DWORD(flags), in + start, int(end - start), out,
                              size > 0 ? int(size) : 0);
  return make_fixnum(n == 0 ? -int64_t(GetLastError()) : n);
}

extern "C" uint64_t sy_win_WideCharToMultiByte(lisp_obj wide, int64_t start, int64_t end, char* out, int64_t size) {
  char* in;
  uint64_t in_length;
  if (!vector_data(wide, TYPE_SHORT_STRING, TYPE_LONG_STRING, &in, &in_length) || !range_ok(start, end, in_length) ||
      size < 0)
    return make_fixnum(-int64_t(ERROR_INVALID_PARAMETER));
  if (start == end) return make_fixnum(0);
  int n = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<char16_t*>(in) + start, int(end - start), out,
                              out ? int(size) : 0, nullptr, nullptr);
  return make_fixnum(n == 0 ? -int64_t(GetLastError()) : n);
}
