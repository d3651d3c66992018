// The small sy_* services.
//
// Invariants:
// - Every service answers with a value (NULL, 0, -1, -8 = fixnum -1, nil);
//   failures leave an error number in the runtime's errno word where the
//   switch reads it. Only sy_patcherr ends the process.
// - Buffers are written within their stated size; a name that does not fit
//   is refused, never cut.
// - Nothing here reboots or logs off the machine: those services answer
//   "failed" without acting.
// - Host identity comes from uname, the name servers from the resolver's
//   configuration file (nameserver lines; domain, else the first search
//   entry), the user from getpwuid_r, random numbers from getrandom.
#include "kernel/os/system_services.h"

#include <locale.h>
#include <pwd.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "global_table.h"
#include "kernel/os/kernel_messages.h"
#include "kernel/os/path_names.h"
#include "kernel/startup/kernel_entry.h"
#include "lisp_object.h"
#include "platform/win32_crt.h"

extern "C" {
int host_os = 1, host_maj_ver = 0, host_min_ver = 0;
const char* zyl_resolver_file = "/etc/resolv.conf";
}

namespace {

constexpr uint64_t kFixnumMinusOne = uint64_t(-8);

void set_errno(int e) { *_errno() = e; }
int crt_errno() { return platform_crt_errno_from_errno(errno); }

char bundle_name_buffer[kBundleNameSize];
char user_name_buffer[1000];

// Writes big-endian 16 bits.
void put16(uint8_t* p, size_t n) {
  p[0] = uint8_t(n >> 8);
  p[1] = uint8_t(n);
}

}  // namespace

extern "C" char* sy_environ(const char* name) { return name ? getenv(name) : nullptr; }

extern "C" uint64_t sy_putenv(const char* assignment) {
  if (assignment != nullptr && std::strchr(assignment, '=') != nullptr) {
    // putenv keeps the string: it stays allocated for good.
    char* kept = strdup(assignment);
    if (kept && putenv(kept) != 0) set_errno(crt_errno());
  } else {
    set_errno(22);
  }
  return nilval;
}

extern "C" char* sy_argv(int64_t index) {
  if (index < 0 || index >= sv_argc || sv_argv == nullptr) return nullptr;
  return sv_argv[index];
}

extern "C" uint64_t sy_argc(void) { return lisp::make_fixnum(sv_argc); }

extern "C" uint64_t sy_argerr(const char* argument) {
  zylprintf(";;; Warning: unknown command line argument: %s\n", argument ? argument : "");
  fflush(stdout);
  return nilval;
}

extern "C" int syssetpwd(const char* path) { return path && chdir(path) == 0 ? 1 : 0; }

extern "C" uint64_t sy_chdir(const char* path) {
  if (path == nullptr || chdir(path) != 0) {
    set_errno(path ? crt_errno() : 22);
    return kFixnumMinusOne;
  }
  set_errno(0);
  return nilval;
}

extern "C" int64_t sy_mkdir(char* path) {
  if (path == nullptr) return set_errno(22), int64_t(kFixnumMinusOne);
  canonfilename(path, 4);
  if (mkdir(path, 0777) != 0) return set_errno(crt_errno()), int64_t(kFixnumMinusOne);
  set_errno(0);
  return 0;
}

extern "C" int64_t sy_rmdir(char* path) {
  if (path == nullptr) return set_errno(22), int64_t(kFixnumMinusOne);
  canonfilename(path, 4);
  if (rmdir(path) != 0) return set_errno(crt_errno()), int64_t(kFixnumMinusOne);
  set_errno(0);
  return 0;
}

extern "C" int64_t sy_statfs(const char* directory, uint32_t* total, uint32_t* caller_free, uint32_t* free_total) {
  struct statvfs s;
  if (directory == nullptr || statvfs(directory, &s) != 0) {
    set_errno(directory ? crt_errno() : 22);
    return int64_t(kFixnumMinusOne);
  }
  auto put = [](uint32_t* out, uint64_t v) {
    out[0] = uint32_t(v);
    out[1] = uint32_t(v >> 32);
  };
  put(total, uint64_t(s.f_blocks) * s.f_frsize);
  put(caller_free, uint64_t(s.f_bavail) * s.f_frsize);
  put(free_total, uint64_t(s.f_bfree) * s.f_frsize);
  return 0;
}

// A name that does not fit (with its NUL) is refused: the buffer and the
// bundle's name stay as they were, and the result is NULL.
extern "C" char* sy_set_bname(const char* name) {
  if (name != nullptr) {
    size_t n = strnlen(name, kBundleNameSize);
    if (n >= kBundleNameSize) return nullptr;
    std::memcpy(bundle_name_buffer, name, n + 1);
    bundlename = bundle_name_buffer;
  }
  return bundle_name_buffer;
}

extern "C" const char* sy_c_get_home(void) { return home_location; }

extern "C" int get_user_name2(char* buffer, uint32_t* size) {
  passwd pw, *found = nullptr;
  std::vector<char> work(16384);
  if (getpwuid_r(getuid(), &pw, work.data(), work.size(), &found) != 0 || found == nullptr) return 0;
  size_t n = strlen(found->pw_name);
  if (n + 1 > *size) {
    *size = uint32_t(n + 1);
    return 0;
  }
  std::memcpy(buffer, found->pw_name, n + 1);
  *size = uint32_t(n + 1);
  return 1;
}

extern "C" char* sysuname(uint64_t) {
  uint32_t size = sizeof user_name_buffer;
  return get_user_name2(user_name_buffer, &size) && size != 0 ? user_name_buffer : nullptr;
}

extern "C" int64_t sysuhd(void) { return 0; }

extern "C" const char* sy_getservbyname(uint64_t, const char*) { return "unsupported"; }

// Source 1 from the resolver's file: the nameserver addresses separated by
// blanks, and the domain (else the first search entry).
extern "C" int sy_compute_dns_info(uint8_t* buffer, int size) {
  if (buffer == nullptr || size < 7) return 0;
  std::ifstream in(zyl_resolver_file);
  std::string servers, domain, search, line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value) || key[0] == '#' || key[0] == ';') continue;
    if (key == "nameserver") servers += (servers.empty() ? "" : " ") + value;
    else if (key == "domain") domain = value;
    else if (key == "search" && search.empty()) search = value;
  }
  if (domain.empty()) domain = search;
  size_t need = 1 + 2 + servers.size() + 1 + 2 + domain.size() + 1;
  if (servers.empty() || need > size_t(size)) {
    if (servers.empty()) buffer[0] = 0;
    return 0;
  }
  uint8_t* p = buffer;
  *p++ = 1;
  put16(p, servers.size() + 1);
  p += 2;
  std::memcpy(p, servers.c_str(), servers.size() + 1);
  p += servers.size() + 1;
  put16(p, domain.size() + 1);
  p += 2;
  std::memcpy(p, domain.c_str(), domain.size() + 1);
  p += domain.size() + 1;
  return int(p - buffer);
}

extern "C" int sy_IsAdmin(void) { return geteuid() == 0 ? 1 : 0; }

// Never acting: a Lisp session does not reboot or log off the machine.
extern "C" int sy_reboot(int) { return 0; }
extern "C" int zyl_exitwindows_emu(int) { return 0; }

extern "C" void determine_host_os(void) {
  utsname u;
  host_os = 1;
  host_maj_ver = host_min_ver = 0;
  if (uname(&u) == 0) std::sscanf(u.release, "%d.%d", &host_maj_ver, &host_min_ver);
}

extern "C" uint64_t sy_win_major_version(void) { return uint64_t(host_maj_ver); }
extern "C" uint64_t sy_win_minor_version(void) { return uint64_t(host_min_ver); }
extern "C" int sy_win95p(void) { return host_os == 2 ? 0 : 1; }
extern "C" int zyl_windows_msvc2015(void) { return 1; }

// The mask applies to every thread of the process, as a process-wide mask
// does on the system's own host: each task under /proc/self/task.
extern "C" int sy_set_pam(uint64_t mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = 0; i < 64; ++i)
    if (mask >> i & 1) CPU_SET(i, &set);
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return crt_errno();
  int failure = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (sched_setaffinity(pid_t(atoi(e->d_name)), sizeof set, &set) != 0 && errno != ESRCH) failure = crt_errno();
  }
  closedir(d);
  return failure;
}

extern "C" uint64_t sy_get_pam(void) {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    set_errno(crt_errno());
    return 0;
  }
  uint64_t mask = 0;
  for (int i = 0; i < 60; ++i)
    if (CPU_ISSET(i, &set)) mask |= uint64_t(1) << i;
  set_errno(0);
  return lisp::make_fixnum(int64_t(mask));
}

extern "C" uint32_t sy_random(void) {
  uint32_t v = 0;
  return getrandom(&v, sizeof v, 0) == ssize_t(sizeof v) ? v : 0;
}

// The system's categories 0..5 (all, collate, ctype, monetary, numeric,
// time) mapped to the host's.
extern "C" char* sy_setlocale(int category, const char* locale) {
  static constexpr int categories[] = {LC_ALL, LC_COLLATE, LC_CTYPE, LC_MONETARY, LC_NUMERIC, LC_TIME};
  set_errno(0);
  if (category < 0 || category > 5) return nullptr;
  return setlocale(categories[category], locale);
}

extern "C" uint64_t sy_eprintf(const char* format, uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e) {
  // The format is the Lisp world's own; a NULL one prints the first two words.
  zylfprintf(stderr, format ? format : "results: 0x%lx 0x%lx", a, b, c, d, e);
  zylfprintf(stderr, "\n");
  fflush(stderr);
  return nilval;
}

extern "C" void sy_patcherr(const char* message) {
  zylprintf(";;; Error: problem loading patch:\n %s\n", message ? message : "");
  fflush(stdout);
  lisp_exit(1);
}

extern "C" uint64_t sy_patchmsg(const char* name, int64_t version) {
  zylprintf(";;; Installing %s patch, version %d\n", name ? name : "", int(version));
  fflush(stdout);
  return nilval;
}

extern "C" int64_t sy_shell(const char*) { return int64_t(kFixnumMinusOne); }
extern "C" int sy_get_term_chars(void) { return 0; }
extern "C" int sy_set_term_chars(void) { return -1; }
extern "C" uint64_t sy_8bitinput(void) { return 8; }
extern "C" int read_object_symbols(void) { return 0; }
extern "C" void* sy_getproghandle(void) { return nullptr; }

extern "C" int lisp_lstat(void) { return -1; }
extern "C" int lisp_getuid(void) { return 0; }
extern "C" void lisp_sleep(void) {}
extern "C" int lisp_times(void) { return 0; }
