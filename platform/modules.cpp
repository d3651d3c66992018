// Library loading: module handles on dlopen, exports on dlsym.
//
// Invariants:
// - A module handle is the dlopen handle, which on this host is the object's
//   link_map; a handle is only used after it was found in the process's
//   list of loaded objects, so a stale or made-up handle is refused
//   (ERROR_INVALID_HANDLE), never dereferenced.
// - Names use '/' or '\' as separators. A ".dll" name whose file is absent is
//   tried with ".so"; a bare name is looked for beside the main program
//   first, then on the system's library path. "kernel32.dll" names this
//   layer's own library.
// - Libraries are loaded RTLD_LOCAL: their exports are reached through
//   GetProcAddress only, and GetProcAddress finds a module's own exports,
//   not those of the libraries it depends on.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/module_list.h"

namespace platform_modules {
namespace {

std::recursive_mutex modules_mutex;  // our loads, frees and list walks

std::string executable_path() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ends_with_ci(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

std::string normalise(const char* name) {
  std::string s(name);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string module_path(link_map* lm) {
  return lm == main_module() || lm->l_name == nullptr || lm->l_name[0] == 0 ? executable_path()
                                                                            : std::string(lm->l_name);
}

}  // namespace

link_map* main_module() {
  static link_map* main = [] {
    link_map* lm = nullptr;
    void* self = dlopen(nullptr, RTLD_NOW);
    if (self != nullptr) dlinfo(self, RTLD_DI_LINKMAP, &lm);
    return lm;
  }();
  return main;
}

link_map* module_from_handle(HMODULE module) {
  link_map* main = main_module();
  if (module == nullptr) return main;
  std::lock_guard<std::recursive_mutex> lock(modules_mutex);
  for (link_map* lm = main; lm != nullptr; lm = lm->l_next)
    if (lm == module) return lm;
  return nullptr;
}

}  // namespace platform_modules

using namespace platform_modules;

ZYL_PLATFORM_API HMODULE LoadLibraryExA(LPCSTR name, HANDLE file, DWORD flags) {
  if (name == nullptr || name[0] == 0 || file != nullptr) {
    platform_fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string n = normalise(name);
  // The host's system library is this layer itself.
  if (n.size() == 12 && ends_with_ci(n, "kernel32.dll")) {
    Dl_info self;
    if (dladdr(reinterpret_cast<void*>(&LoadLibraryExA), &self) && self.dli_fname) n = self.dli_fname;
  }
  std::vector<std::string> candidates{n};
  if (ends_with_ci(n, ".dll")) candidates.push_back(n.substr(0, n.size() - 4) + ".so");
  int mode = (flags & DONT_RESOLVE_DLL_REFERENCES ? RTLD_LAZY : RTLD_NOW) | RTLD_LOCAL;
  bool found_file = false;
  std::lock_guard<std::recursive_mutex> lock(modules_mutex);
  for (const std::string& c : candidates) {
    std::string path;
    if (c.find('/') != std::string::npos) {
      path = c;
    } else {
      std::string beside = directory_of(executable_path()) + "/" + c;
      if (file_exists(beside)) path = beside;
    }
    if (!path.empty()) {
      if (!file_exists(path)) continue;
      found_file = true;
      if (void* h = dlopen(path.c_str(), mode)) return h;
      continue;
    }
    if (void* h = dlopen(c.c_str(), mode)) return h;  // the system's library path
  }
  platform_fail(found_file ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
  return nullptr;
}

ZYL_PLATFORM_API HMODULE LoadLibraryA(LPCSTR name) { return LoadLibraryExA(name, nullptr, 0); }

ZYL_PLATFORM_API BOOL FreeLibrary(HMODULE module) {
  std::lock_guard<std::recursive_mutex> lock(modules_mutex);
  link_map* lm = module == nullptr ? nullptr : module_from_handle(module);
  if (lm == nullptr) return platform_fail(ERROR_INVALID_HANDLE);
  if (lm == main_module()) return TRUE;
  return dlclose(module) == 0 ? TRUE : platform_fail(ERROR_INVALID_HANDLE);
}

ZYL_PLATFORM_API FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  link_map* lm = module == nullptr ? nullptr : module_from_handle(module);
  if (lm == nullptr) {
    platform_fail(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (name == nullptr || IS_INTRESOURCE(name)) {  // no export ordinals here
    platform_fail(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  static void* const self = dlopen(nullptr, RTLD_NOW);
  void* p;
  if (lm == main_module()) {
    p = dlsym(self, name);
  } else {
    // A library loaded with the program has no search list of its own until
    // it is opened by name: its link-map entry is no handle for dlsym then.
    void* handle = dlopen(module_path(lm).c_str(), RTLD_NOW | RTLD_NOLOAD);
    p = handle == nullptr ? nullptr : dlsym(handle, name);
    if (handle != nullptr) dlclose(handle);
  }
  Dl_info info;
  link_map* owner = nullptr;
  if (p == nullptr || dladdr1(p, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0 || owner != lm) {
    platform_fail(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(p);
}

ZYL_PLATFORM_API HMODULE GetModuleHandleA(LPCSTR name) {
  if (name == nullptr) return main_module();
  std::string want = base_name(normalise(name));
  if (ends_with_ci(want, ".dll")) want = want.substr(0, want.size() - 4) + ".so";
  else if (want.find('.') == std::string::npos) want += ".so";
  std::lock_guard<std::recursive_mutex> lock(modules_mutex);
  for (link_map* lm = main_module(); lm != nullptr; lm = lm->l_next)
    if (strcasecmp(base_name(module_path(lm)).c_str(), want.c_str()) == 0) return lm;
  platform_fail(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

ZYL_PLATFORM_API DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  link_map* lm = module_from_handle(module);
  if (lm == nullptr) {
    platform_fail(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (buffer == nullptr || size == 0) {
    platform_fail(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::string path = module_path(lm);
  if (path.size() >= size) {
    std::memcpy(buffer, path.data(), size - 1);
    buffer[size - 1] = 0;
    platform_fail(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<DWORD>(path.size());
}
