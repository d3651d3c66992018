// File handles: opening files, reading and writing handles, anonymous pipes
// and moving the end of a file.
//
// Invariants:
// - A file handle owns one Linux descriptor (platform_file_handle), opened
//   close-on-exec: pipe ends never leak into children except through an
//   explicit standard-handle duplication.
// - Failures set the last-error word through platform_win32_error_from_errno;
//   a write to a pipe whose reader is gone fails with ERROR_BROKEN_PIPE.
#pragma once
#include "platform/win32_memory.h"

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_ATTRIBUTE_NORMAL 0x80u

struct OVERLAPPED;
typedef OVERLAPPED* LPOVERLAPPED;

ZYL_PLATFORM_API HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes,
                                    DWORD disposition, DWORD flags, HANDLE template_file);
// overlapped must be null.
ZYL_PLATFORM_API BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED overlapped);
ZYL_PLATFORM_API BOOL WriteFile(HANDLE file, LPCVOID data, DWORD count, LPDWORD done, LPOVERLAPPED overlapped);
// Two handles of one anonymous pipe; size is a hint.
ZYL_PLATFORM_API BOOL CreatePipe(LPHANDLE read_end, LPHANDLE write_end, LPSECURITY_ATTRIBUTES attributes,
                                 DWORD size);
// The file ends at the handle's current position.
ZYL_PLATFORM_API BOOL SetEndOfFile(HANDLE file);
