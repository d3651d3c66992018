// Console control and host facts: SIGINT and SIGTERM delivered as
// console-control events, and the machine's name.
//
// Invariants:
// - SIGINT becomes CTRL_C_EVENT, SIGTERM becomes CTRL_CLOSE_EVENT. The signal
//   handler only records the event; a dedicated thread calls the registered
//   handlers, most recently added first, until one returns TRUE. When none
//   does, the process ends as the host would end it on that signal.
// - Registration (SetConsoleCtrlHandler) may happen from any thread at any
//   time; handlers run on the dedicated thread, never inside the signal.
// - SetConsoleCtrlHandler(NULL, TRUE) makes CTRL_C_EVENT ignored (no handler
//   runs and the process goes on); (NULL, FALSE) restores it.
#pragma once
#include "platform/win32_base.h"

#define CTRL_C_EVENT 0u
#define CTRL_BREAK_EVENT 1u
#define CTRL_CLOSE_EVENT 2u
#define CTRL_LOGOFF_EVENT 5u
#define CTRL_SHUTDOWN_EVENT 6u

typedef BOOL (*PHANDLER_ROUTINE)(DWORD ctrl_type);

ZYL_PLATFORM_API BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);
// Events dropped because they arrived while the dispatch thread was a whole
// pipe's worth behind (the signal handler never blocks).
ZYL_PLATFORM_API unsigned long platform_console_events_dropped(void);

enum COMPUTER_NAME_FORMAT {
  ComputerNameNetBIOS,
  ComputerNameDnsHostname,
  ComputerNameDnsDomain,
  ComputerNameDnsFullyQualified,
  ComputerNamePhysicalNetBIOS,
  ComputerNamePhysicalDnsHostname,
  ComputerNamePhysicalDnsDomain,
  ComputerNamePhysicalDnsFullyQualified,
};
// Copies the name with its NUL when it fits *size (which receives the length
// without the NUL); otherwise ERROR_MORE_DATA and *size = the size needed.
ZYL_PLATFORM_API BOOL GetComputerNameExA(COMPUTER_NAME_FORMAT format, LPSTR buffer, LPDWORD size);
