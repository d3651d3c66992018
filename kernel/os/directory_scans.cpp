// Directory scans.
//
// Invariants:
// - The list of scans is guarded by one mutex, held across each readdir's
//   search step and the copy of its name, so two threads reading one scan
//   never see a torn name.
// - The name handed out lives in the scan's own record until that scan's
//   next readdir or its closedir; a token names a scan only while it is on
//   the list (a stale or forged token finds nothing and is refused).
#include "kernel/os/directory_scans.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/os/path_names.h"
#include "platform/win32_crt.h"
#include "platform/win32_find_files.h"

namespace {

struct dir_scan_record {
  dir_scan_record* next;
  int state;  // 0 first name found, 1 names being returned, -1 finished
  HANDLE search;
  WIN32_FIND_DATAA data;
  char name[MAX_PATH];  // the name last handed out
};

std::mutex wfd_allocation_lock;
dir_scan_record* pwfd0 = nullptr;  // under wfd_allocation_lock

int64_t token_of(dir_scan_record* r) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(r) / 8); }

dir_scan_record* find(int64_t token) {
  for (dir_scan_record* r = pwfd0; r; r = r->next)
    if (token_of(r) == token) return r;
  return nullptr;
}

}  // namespace

extern "C" int64_t cl_opendir(const char* path) {
  size_t n = path ? strlen(path) : 0;
  std::vector<char> pattern(n + kCanonRoom, 0);
  if (n) memcpy(pattern.data(), path, n);
  canonfilename(pattern.data(), 3);
  strcat(pattern.data(), "*.*");
  auto* r = new dir_scan_record{};
  r->search = FindFirstFileA(pattern.data(), &r->data);
  if (r->search == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err != ERROR_NO_MORE_FILES && err != ERROR_FILE_NOT_FOUND) {
      delete r;
      *_errno() = static_cast<int>(err);
      return -1;
    }
    r->search = nullptr;
    r->state = -1;  // an empty folder
  }
  std::lock_guard<std::mutex> hold(wfd_allocation_lock);
  r->next = pwfd0;
  pwfd0 = r;
  *_errno() = 0;
  return token_of(r);
}

extern "C" const char* cl_readdir(int64_t token) {
  std::lock_guard<std::mutex> hold(wfd_allocation_lock);
  dir_scan_record* r = find(token);
  if (r == nullptr) {
    *_errno() = CRT_EPERM;
    return nullptr;
  }
  *_errno() = 0;
  if (r->state == -1) return nullptr;
  if (r->state == 1 && !FindNextFileA(r->search, &r->data)) {
    r->state = -1;
    return nullptr;
  }
  r->state = 1;
  memcpy(r->name, r->data.cFileName, sizeof r->name);
  return r->name;
}

extern "C" void cl_closedir(int64_t token) {
  dir_scan_record* found = nullptr;
  {
    std::lock_guard<std::mutex> hold(wfd_allocation_lock);
    for (dir_scan_record** p = &pwfd0; *p; p = &(*p)->next) {
      if (token_of(*p) != token) continue;
      found = *p;
      *p = found->next;
      break;
    }
  }
  if (found == nullptr) return;
  if (found->search) FindClose(found->search);
  delete found;
}
