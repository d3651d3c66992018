// Directory searches over opendir/readdir.
//
// Invariants:
// - A search handle is a platform object owning its DIR stream; closing the
//   handle closes the stream.
// - Names longer than MAX_PATH - 1 bytes are skipped, never cut.
#include "platform/win32_find_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/win32_threads.h"

namespace {

// Turns opendir and readdir into the FindFirstFileA, FindNextFileA and FindClose protocol.
// FindFirstFileA splits the pattern into a folder and a last component, opens the folder and
// fetches the first match before any handle exists; FindNextFileA resumes the same stream through
// next. close_search is both the cleanup given to the handle and the key that later calls pass to
// get the search back.
struct search {
  DIR* dir;
  std::string folder;   // with a trailing '/'
  std::string pattern;  // the last component
};

void close_search(void* payload) {
  auto* s = static_cast<search*>(payload);
  closedir(s->dir);
  delete s;
}

// On a mismatch the latest star swallows one more character and matching restarts just after it.
// For "*ab" against "aab" the first try fails at the second 'a', so resume moves to 1 and "ab"
// then matches. Case counts.
bool wildcard(const char* p, const char* n) {
  const char *star = nullptr, *resume = nullptr;
  while (*n) {
    if (*p == '*') {
      star = p++;
      resume = n;
    } else if (*p == '?' || *p == *n) {
      ++p;
      ++n;
    } else if (star) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == 0;
}

bool matches(const std::string& pattern, const char* name) {
  // "*.*" takes names without a dot too, such as "README", which wildcard would refuse.
  if (pattern == "*.*" || pattern == "*") return true;
  return wildcard(pattern.c_str(), name);
}

// The next matching entry into data; false at the end.
bool next(search* s, WIN32_FIND_DATAA* data) {
  for (;;) {
    errno = 0;
    dirent* e = readdir(s->dir);
    if (e == nullptr) return false;
    size_t len = strlen(e->d_name);
    if (len >= MAX_PATH || !matches(s->pattern, e->d_name)) continue;
    *data = WIN32_FIND_DATAA{};
    memcpy(data->cFileName, e->d_name, len + 1);
    struct stat st;
    // The lookup is relative to the open stream, so a changed working directory does not matter. A
    // name that cannot be examined is still returned, with attributes and size left zero.
    if (fstatat(dirfd(s->dir), e->d_name, &st, 0) == 0) {
      if (S_ISDIR(st.st_mode)) data->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
      else data->dwFileAttributes = 0x80;  // normal
      data->nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
      data->nFileSizeLow = static_cast<DWORD>(st.st_size);
    }
    return true;
  }
}

}  // namespace

ZYL_PLATFORM_API BOOL platform_wildcard_match(LPCSTR pattern, LPCSTR name) {
  return pattern && name && matches(pattern, name);
}

ZYL_PLATFORM_API HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
  if (pattern == nullptr || data == nullptr) {
    platform_fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string whole(pattern);
  size_t slash = whole.find_last_of('/');
  std::string folder = slash == std::string::npos ? "./" : whole.substr(0, slash + 1);
  auto* s = new search{nullptr, folder, slash == std::string::npos ? whole : whole.substr(slash + 1)};
  s->dir = opendir(folder.c_str());
  if (s->dir == nullptr) {
    // errno is saved first because delete may change it. close_search cannot be used here, as
    // there is no stream to close.
    int err = errno;
    delete s;
    platform_fail(err == ENOENT ? ERROR_PATH_NOT_FOUND : platform_win32_error_from_errno(err));
    return INVALID_HANDLE_VALUE;
  }
  if (!next(s, data)) {
    close_search(s);
    platform_fail(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = platform_object_create(s, close_search);
  if (h == nullptr) {
    close_search(s);
    platform_fail(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

ZYL_PLATFORM_API BOOL FindNextFileA(HANDLE handle, LPWIN32_FIND_DATAA data) {
  auto* s = static_cast<search*>(platform_object_payload(handle, close_search));
  if (s == nullptr || data == nullptr) return platform_fail(ERROR_INVALID_HANDLE);
  if (!next(s, data)) return platform_fail(ERROR_NO_MORE_FILES);
  return TRUE;
}

ZYL_PLATFORM_API BOOL FindClose(HANDLE handle) {
  // CloseHandle takes handles of other kinds too, so this check keeps FindClose to searches.
  if (platform_object_payload(handle, close_search) == nullptr) return platform_fail(ERROR_INVALID_HANDLE);
  return CloseHandle(handle);
}
