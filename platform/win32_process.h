// Child processes: CreateProcessA on posix_spawnp, process handles that a
// reaper thread signals when the child ends, exit codes, and the process's
// environment block.
//
// Invariants:
// - The command line is split by the host's argument rules
//   (platform_split_command_line) and run directly: no shell unless the
//   command names one; the program is searched on PATH, never in the current
//   folder first.
// - The child gets exactly the standard handles asked for (by dup2 only; a
//   missing one is /dev/null), an empty signal mask and default dispositions.
//   No other descriptor of ours reaches it: every descriptor we make is
//   close-on-exec.
// - Children are reaped only through their pidfds (waitid P_PIDFD), never by
//   waiting for any child, so children that other code starts are left alone.
// - The exit code reads STILL_ACTIVE (259) until the child ended, then its exit
//   status, or 128 + the signal that killed it.
#pragma once
#include <string>
#include <vector>

#include "platform/win32_memory.h"

#define STARTF_USESHOWWINDOW 0x1u
#define STARTF_USESTDHANDLES 0x100u
#define CREATE_NEW_PROCESS_GROUP 0x200u
#define STILL_ACTIVE 259u

struct STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
typedef STARTUPINFOA* LPSTARTUPINFOA;
static_assert(sizeof(STARTUPINFOA) == 104);
static_assert(offsetof(STARTUPINFOA, hStdInput) == 80);

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
typedef PROCESS_INFORMATION* LPPROCESS_INFORMATION;

// application must be null; environment, when not null, is a block of
// NAME=VALUE strings ended by an empty one. hThread is a handle that only
// needs closing.
ZYL_PLATFORM_API BOOL CreateProcessA(LPCSTR application, LPSTR command_line, LPSECURITY_ATTRIBUTES process_attributes,
                                     LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit, DWORD flags,
                                     LPVOID environment, LPCSTR directory, LPSTARTUPINFOA startup,
                                     LPPROCESS_INFORMATION information);
ZYL_PLATFORM_API BOOL GetExitCodeProcess(HANDLE process, LPDWORD code);
ZYL_PLATFORM_API DWORD GetProcessId(HANDLE process);
// The process's environment as one block, sorted by name (byte order), ended
// by an empty string; free with FreeEnvironmentStringsA.
ZYL_PLATFORM_API LPSTR GetEnvironmentStringsA(void);
ZYL_PLATFORM_API BOOL FreeEnvironmentStringsA(LPSTR block);

// The host's argument rules: blanks separate; quotes group; 2n backslashes
// before a quote give n and the quote acts, 2n+1 give n and a literal quote;
// "" inside quotes is a literal quote; the first word takes no backslash
// escapes.
std::vector<std::string> platform_split_command_line(const char* line);
