// Path-name rewriting of the file layer.
//
// Invariants:
// - Every rewrite works in place and grows a path by at most 2 bytes (plus
//   its NUL); scans stop at the NUL.
// - Paths are 8-bit bytes with no double-byte code page on this host: every
//   byte is a character.
#include "kernel/os/path_names.h"

#include <cstring>

extern "C" void canonicalize_dos_filename(char* s, int length, int lower) {
  for (int i = 0; i < length && s[i]; ++i) {
    if (s[i] == '\\') s[i] = '/';
    else if (lower && s[i] >= 'A' && s[i] <= 'Z') s[i] = char(s[i] - 'A' + 'a');
  }
}

extern "C" void uncanonicalize_dos_filename(char* s, int length) {
  for (int i = 0; i < length && s[i]; ++i)
    if (s[i] == '/') s[i] = '\\';
}

extern "C" char* find_first_slash(const char* path) {
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') return const_cast<char*>(p);
  return nullptr;
}

extern "C" char* find_last_slash(const char* path) {
  const char* last = nullptr;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') last = p;
  return const_cast<char*>(last);
}

extern "C" void canonfilename(char* path, int type) {
  char* rest = path;
  if (type == 3 && path[0] == '\\' && path[1] == '\\') {
    // \\server\ stays as it is; conversion starts after it.
    char* p = strchr(path + 2, '\\');
    rest = p ? p + 1 : path + strlen(path);
  }
  canonicalize_dos_filename(rest, int(strlen(rest)), 0);
  size_t n = strlen(path);
  if (n == 0) {
    strcpy(path, ".");
    return;
  }
  bool trailing = path[n - 1] == '/';
  switch (type) {
    case 1:
      if (!trailing) break;
      if (path[0] == '/' && path[1] == '/') {
        path[0] = path[1] = '\\';
        char* after_server = strchr(path + 2, '/');
        if (after_server == nullptr) break;  // //srv/ has no share: left as it is
        *after_server = '\\';
        char* next = strchr(after_server + 1, '/');
        if (next == path + n - 1) {
          *next = '\\';
          break;
        }
      }
      strcat(path, ".");
      break;
    case 2:
    case 3:
      if (!trailing) strcat(path, "/");
      break;
    case 4:
      if (trailing) path[n - 1] = 0;
      break;
    default:
      break;
  }
}
