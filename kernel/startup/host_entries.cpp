// Entries the host program calls: the exit function, the interface version,
// the WinMain-style arguments, the wake-up of the Lisp thread, and the build
// identification. They reach the host only through the redirection record.
//
// Invariants:
// - Entries called from the host's threads (ilisp_method_poke,
//   wake_lisp_thread, start_tray_icon_watcher) only post or send messages.
// - Nothing here writes into the redirection record.
#include "kernel/startup/host_entries.h"

#include <cstring>

#include "kernel/startup/kernel_entry.h"
#include "kernel/startup/pending_entries.h"
#include "kernel/startup/startup_messages.h"
#include "platform/win32.h"

extern "C" {
HANDLE remote_command_event_handle;
__attribute__((weak)) redir_record* redir;
}

namespace {
const zyl_session_methods vtZylSession = {ilisp_method_poke};
constexpr UINT wm_user = 0x0400;
constexpr UINT tray_icon_refresh_message = 1038;
// The TLS index get_tls_dummy reads.
constexpr DWORD tls_dummy = 0;
const char empty_command_line[] = "";
}  // namespace

extern "C" {
__attribute__((weak)) zyl_session zylSession = {&vtZylSession};
}

ZYL_EXPORT __attribute__((weak)) zyl_session* get_ZylSession(void) { return &zylSession; }

ZYL_EXPORT __attribute__((weak)) redir_record* setup_redir(redir_record* record) {
  redir = record;
  return record;
}

ZYL_EXPORT void windows_lisp_exit(unsigned status) {
  c_mpalarmoff();
  if (redir && redir->exit_hook) redir->exit_hook(status);
  // The hook ends the process; should it return, say so before ending it.
  // (This host has no message box: the text goes to the standard error.)
  zylfprintf(stderr, "zyl: the lisp dll is exiting...hmm\n");
  zyl_process_exit(static_cast<int>(status));
}

ZYL_EXPORT int get_zyl_dll_version(void) { return LISP_DLL_VERSION; }

ZYL_EXPORT void GetWinMainArgs(void** words) { GetWinMainArgs2(words, 4); }

ZYL_EXPORT void GetWinMainArgs2(void** words, int count) {
  void* values[5] = {
      redir ? redir->instance : nullptr,
      nullptr,
      const_cast<char*>(empty_command_line),
      redir ? redir->console_window : nullptr,
      redir ? redir->splash_window : nullptr,
  };
  if (!words) return;
  for (int i = 0; i < count && i < 5; ++i) words[i] = values[i];
}

ZYL_EXPORT void ilisp_method_poke(zyl_session*) {
  if (redir && redir->lisp_thread_id != 0) PostThreadMessageA(redir->lisp_thread_id, wm_user, 0, 0);
}

extern "C" void wake_lisp_thread(void) {
  smpgotsig14(14, 0, nullptr);
  if (redir && redir->lisp_thread_id != 0) PostThreadMessageA(redir->lisp_thread_id, wm_user, 0, 0);
}

ZYL_EXPORT void start_tray_icon_watcher(void) {
  if (redir && redir->console_window)
    SendMessageA(static_cast<HWND>(redir->console_window), tray_icon_refresh_message, 0, 0);
}

ZYL_EXPORT HANDLE remote_command_event(HANDLE event) {
  remote_command_event_handle = event;
  return event;
}

extern "C" void remote_command_queue_empty(void) {
  if (remote_command_event_handle) SetEvent(remote_command_event_handle);
}

ZYL_EXPORT uint64_t ZYLStartupFetch(void) { return 0; }
ZYL_EXPORT uint64_t ZYLStartupQuery(void) { return 0; }
ZYL_EXPORT void ZYLStartupShow(void) {}

ZYL_EXPORT DWORD TlsAllocHighKey(void) {
  DWORD low[64];
  int held = 0;
  DWORD index;
  while ((index = TlsAlloc()) != TLS_OUT_OF_INDEXES && index < 64) {
    if (held < 64) low[held++] = index;
  }
  while (held > 0) TlsFree(low[--held]);
  return index;
}

ZYL_EXPORT int ZYL_ID_lisp_build(void) { return lisp_kernel_build; }
ZYL_EXPORT void ZYLID_lisp_build_4961(void) {}

extern "C" void* get_tls_dummy(void) { return TlsGetValue(tls_dummy); }

extern "C" char* curpgmname(void) {
  static char path[4096];
  DWORD got = GetModuleFileNameA(nullptr, path, sizeof path);
  return got == 0 || got >= sizeof path - 1 ? nullptr : path;
}

extern "C" char* curpgmpath(void) { return curpgmname(); }

extern "C" char* get_startup_directory(void) {
  static char directory[4096];
  DWORD got = GetModuleFileNameA(nullptr, directory, sizeof directory);
  if (got == 0 || got >= sizeof directory - 1) return nullptr;
  if (cl_file_does_not_exist(directory)) return nullptr;
  char* cut = std::strrchr(directory, '/');
  char* back = std::strrchr(directory, '\\');
  if (back > cut) cut = back;
  if (!cut) return nullptr;
  *cut = 0;
  return directory;
}

extern "C" void sy_zyl_mutex_name(char* buffer) {
  static const char prefix[] = "Global\\VantrelCommonLispMutex-";
  std::strcpy(buffer, prefix);
  char path[4096];
  DWORD got = GetModuleFileNameA(nullptr, path, sizeof path);
  if (got == 0 || got >= sizeof path - 1) return;
  size_t length = sizeof prefix - 1;
  size_t last_separator = 0;
  for (const char* p = path; *p && length < zyl_mutex_name_size - 1; ++p) {
    bool separator = *p == '\\' || *p == '/';
    if (separator) last_separator = length;
    buffer[length++] = separator ? '-' : *p;
  }
  buffer[last_separator ? last_separator : length] = 0;
}
