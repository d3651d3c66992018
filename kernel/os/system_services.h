// The small sy_* services of the system-call switch: environment, command
// line, folders, user and host identity, name servers, affinity, locale,
// random numbers and the messages printed before Lisp's conditions exist.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr size_t kBundleNameSize = 260;

extern "C" {
extern int host_os, host_maj_ver, host_min_ver;
char* sy_environ(const char* name);
uint64_t sy_putenv(const char* assignment);
char* sy_argv(int64_t index);
uint64_t sy_argc(void);
uint64_t sy_argerr(const char* argument);
int syssetpwd(const char* path);
uint64_t sy_chdir(const char* path);
int64_t sy_mkdir(char* path);
int64_t sy_rmdir(char* path);
int64_t sy_statfs(const char* directory, uint32_t* total, uint32_t* caller_free, uint32_t* free_total);
char* sy_set_bname(const char* name);
const char* sy_c_get_home(void);
char* sysuname(uint64_t nil_or_buffer);
int get_user_name2(char* buffer, uint32_t* size);
int64_t sysuhd(void);
const char* sy_getservbyname(uint64_t, const char* name);
int sy_compute_dns_info(uint8_t* buffer, int size);
int sy_IsAdmin(void);
int sy_reboot(int force);
int zyl_exitwindows_emu(int flags);
void determine_host_os(void);
uint64_t sy_win_major_version(void);
uint64_t sy_win_minor_version(void);
int sy_win95p(void);
int zyl_windows_msvc2015(void);
int sy_set_pam(uint64_t mask);
uint64_t sy_get_pam(void);
uint32_t sy_random(void);
char* sy_setlocale(int category, const char* locale);
uint64_t sy_eprintf(const char* format, uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e);
void sy_patcherr(const char* message);
uint64_t sy_patchmsg(const char* name, int64_t version);
int64_t sy_shell(const char* command);
int sy_get_term_chars(void);
int sy_set_term_chars(void);
uint64_t sy_8bitinput(void);
int read_object_symbols(void);
void* sy_getproghandle(void);
// Names libc owns, under names of our own (listed under the system's names
// in the kernel's symbol table): lstat -1, getuid 0, sleep nothing, times 0.
int lisp_lstat(void);
int lisp_getuid(void);
void lisp_sleep(void);
int lisp_times(void);
// The name-server file sy_compute_dns_info reads (tests point it elsewhere).
extern const char* zyl_resolver_file;
}
