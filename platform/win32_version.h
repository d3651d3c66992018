// File versions: the version resource (type VERSION, id 1) of a binary file,
// read from the file itself without loading it.
//
// Invariants:
// - The file is parsed as ELF64 with every offset and size checked against
//   the file; its resource tables are found in the section that
//   cmake/resources.cmake writes, each checked entry by entry.
// - A version block here is one VS_FIXEDFILEINFO; VerQueryValueA answers
//   the root block "\" only, after checking the block's signature.
#pragma once
#include "platform/win32_base.h"

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;  // 0xFEEF04BD
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

inline constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BD;

// The size of the file's version block, 0 when it has none.
ZYL_PLATFORM_API DWORD GetFileVersionInfoSizeA(LPCSTR path, DWORD* handle);
ZYL_PLATFORM_API BOOL GetFileVersionInfoA(LPCSTR path, DWORD handle, DWORD size, void* data);
ZYL_PLATFORM_API BOOL VerQueryValueA(const void* block, LPCSTR sub_block, void** value,
                                     UINT* length);
