// Directory searches: FindFirstFileA, FindNextFileA, FindClose.
//
// Invariants:
// - The pattern's last component is matched against each name with '*' (any
//   run) and '?' (one byte), case-sensitively; "*.*" matches every name,
//   with or without a dot, as the host's searches do.
// - A search that finds nothing fails with ERROR_FILE_NOT_FOUND; the end of
//   a search is ERROR_NO_MORE_FILES.
#pragma once
#include "platform/win32_base.h"

#define MAX_PATH 260
#define FILE_ATTRIBUTE_DIRECTORY 0x10u

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  char cFileName[MAX_PATH];
  char cAlternateFileName[14];
};
typedef WIN32_FIND_DATAA* LPWIN32_FIND_DATAA;

ZYL_PLATFORM_API HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data);
ZYL_PLATFORM_API BOOL FindNextFileA(HANDLE search, LPWIN32_FIND_DATAA data);
ZYL_PLATFORM_API BOOL FindClose(HANDLE search);
// True when name matches the wildcard pattern by the rules above.
ZYL_PLATFORM_API BOOL platform_wildcard_match(LPCSTR pattern, LPCSTR name);
