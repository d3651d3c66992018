// Texts of the host's error numbers (FormatMessageA), from the C library's
// descriptions of the errno values that map to each number.
//
// Invariants:
// - The text is written NUL-terminated within the caller's size, or not at
//   all (result 0, ERROR_INSUFFICIENT_BUFFER); inserts are never expanded.
// - A module source has no message table here: only the system's texts are
//   found.
#pragma once
#include "platform/win32_base.h"

#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u

// Characters written (without the NUL), or 0 when there is no text.
ZYL_PLATFORM_API DWORD FormatMessageA(DWORD flags, const void* source, DWORD code, DWORD language,
                                      char* buffer, DWORD size, void* arguments);
