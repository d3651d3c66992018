// FormatMessageA over the errno table. See win32_error_text.h.
#include <cstring>

#include "platform/win32_error_text.h"

namespace {
constexpr int kLastErrno = 256;
}

ZYL_PLATFORM_API DWORD FormatMessageA(DWORD flags, const void*, DWORD code, DWORD, char* buffer,
                                      DWORD size, void*) {
  if (buffer == nullptr || size == 0) return platform_fail(ERROR_INVALID_PARAMETER);
  const char* text = nullptr;
  if (flags & FORMAT_MESSAGE_FROM_SYSTEM) {
    if (code == 0) {
      text = "Success";
    } else {
      // Searches the errno mapping in reverse: the lowest errno that maps to code supplies the
      // text, so a code shared by several errnos gets the first one's wording.
      for (int e = 1; e < kLastErrno && text == nullptr; ++e)
        if (platform_win32_error_from_errno(e) == code) text = std::strerror(e);
    }
  }
  if (text == nullptr) return platform_fail(317 /* ERROR_MR_MID_NOT_FOUND */);
  size_t n = std::strlen(text);
  // The NUL must fit too: "Success" needs a size of 8, though the length returned is 7. A shorter
  // buffer is left unwritten.
  if (n + 1 > size) return platform_fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, text, n + 1);
  return static_cast<DWORD>(n);
}
