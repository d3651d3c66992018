// Text conversions between 8-bit and 16-bit characters. The 8-bit code
// page of this host is UTF-8: CP_ACP, CP_OEMCP and CP_UTF8 all name it.
//
// Invariants:
// - A length of -1 converts up to and including the terminating NUL.
// - An output size of 0 asks for the size needed; a smaller output fails
//   with ERROR_INSUFFICIENT_BUFFER and writes nothing beyond its size.
// - Malformed input (bad UTF-8 bytes, lone surrogates) becomes U+FFFD,
//   unless MB_ERR_INVALID_CHARS asks for ERROR_NO_UNICODE_TRANSLATION.
#pragma once
#include "platform/win32_base.h"

#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_UTF8 65001u
#define MB_ERR_INVALID_CHARS 0x8u
#define ERROR_NO_UNICODE_TRANSLATION 1113u

ZYL_PLATFORM_API int MultiByteToWideChar(UINT code_page, DWORD flags, const char* in, int in_length,
                                         char16_t* out, int out_size);
ZYL_PLATFORM_API int WideCharToMultiByte(UINT code_page, DWORD flags, const char16_t* in, int in_length,
                                         char* out, int out_size, const char* default_char, BOOL* used_default);
