// Path names as the file layer takes them: '\' read as '/', and the
// canonical forms of a directory to test, to list or to name.
#pragma once

extern "C" {
// Rewrites path in place; the caller leaves room for 2 more bytes (".",
// "/", and the NUL). Types: 0 separators only; 1 a directory to test (a
// trailing '/' gets "."); 2 and 3 a directory to list or name (a trailing '/'
// is ensured); 4 a trailing '/' removed. An empty path becomes ".".
void canonfilename(char* path, int type);
void canonicalize_dos_filename(char* string, int length, int lower);
void uncanonicalize_dos_filename(char* string, int length);
char* find_first_slash(const char* path);
char* find_last_slash(const char* path);
}

// Room canonfilename may add to a path: "." or "/" after a trailing part,
// "*.*" after a scan's folder, and the NUL.
inline constexpr int kCanonRoom = 5;
