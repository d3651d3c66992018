// Small entries for the program that hosts the kernel (the launcher or
// another host) and the shared utilities of the start-up code.
#pragma once
#include <cstdint>
#include <cstdio>

#include "launcher_contract.h"

#define ZYL_EXPORT extern "C" __attribute__((visibility("default")))

ZYL_EXPORT __attribute__((noreturn)) void windows_lisp_exit(unsigned status);
ZYL_EXPORT int get_zyl_dll_version(void);
ZYL_EXPORT void GetWinMainArgs(void** words);
ZYL_EXPORT void GetWinMainArgs2(void** words, int count);
ZYL_EXPORT void ilisp_method_poke(zyl_session* session);
extern "C" void wake_lisp_thread(void);
ZYL_EXPORT void start_tray_icon_watcher(void);
ZYL_EXPORT HANDLE remote_command_event(HANDLE event);
extern "C" void remote_command_queue_empty(void);
extern "C" HANDLE remote_command_event_handle;
ZYL_EXPORT uint64_t ZYLStartupFetch(void);
ZYL_EXPORT uint64_t ZYLStartupQuery(void);
ZYL_EXPORT void ZYLStartupShow(void);
ZYL_EXPORT DWORD TlsAllocHighKey(void);
ZYL_EXPORT int ZYL_ID_lisp_build(void);
ZYL_EXPORT void ZYLID_lisp_build_4961(void);
extern "C" void* get_tls_dummy(void);
extern "C" char* curpgmname(void);
extern "C" char* curpgmpath(void);
extern "C" char* get_startup_directory(void);
// Fills a 260-byte buffer with the name of the per-installation mutex.
extern "C" void sy_zyl_mutex_name(char* buffer);
ZYL_EXPORT zyl_session* get_ZylSession(void);
ZYL_EXPORT redir_record* setup_redir(redir_record* record);
extern "C" zyl_session zylSession;

// The kernel's build number.
inline constexpr int lisp_kernel_build = 4961;
inline constexpr size_t zyl_mutex_name_size = 260;

// --- Utilities.
// Case-folding hash of n 16-bit characters that start 2 bytes before
// reference (callers pass the character data's address plus 2).
extern "C" uint32_t sshash(const void* reference, uint64_t count);
extern "C" void zylputc(int character, FILE* stream);
extern "C" void strsizeprt(const uint16_t* characters, uint64_t count, FILE* stream);
// The characters of a Lisp string (either layout) through strsizeprt.
extern "C" void fstrpr(uint64_t string, FILE* stream);
extern "C" int64_t xwrite(int descriptor, const void* data, int64_t length);
extern "C" int cl_dir_does_not_exist(const char* path);
extern "C" int cl_file_does_not_exist(const char* path);
// Leaves the first candidate that exists in result (of result_size bytes)
// and returns 0, else -1.
extern "C" int find_file_using_pathstring(const char* name, char* result, size_t result_size,
                                          const char* variable);
extern "C" char* get_pll_file(void);
extern "C" void pre_dump(void);
extern "C" void post_dump(void);
extern "C" void iefbr14(void);
extern "C" uint64_t sy_f484(void);
ZYL_EXPORT int return_7(void);
// The value cell (word 1 of the symbol or of a value locative) current for
// the calling thread.
ZYL_EXPORT uint64_t* symbol_locative(uint64_t symbol);
// The pure library named at start-up and the one in use (saved with the
// kernel data, 260 bytes each).
extern "C" char pll_file[260];
extern "C" char pll_given_arg[260];
