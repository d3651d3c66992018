// Fasl bundles: one file holding many fasls under relative names, looked up
// by name and minimum version; the loose-file timestamp and the numbered
// copies (name.001, name.002, ...) of the cold build.
//
// Invariants: every offset read from a bundle is checked against the file's
// size before it is used (a directory or data offset outside the file is
// "not found"); names are compared within the entry's 88 bytes; versions
// and timestamps are unsigned 32-bit numbers. Nothing here prints except
// the numbered-copy search's fatal message and `perror` for a loose file
// that can be tested but not opened.
#pragma once
#include <cstdint>
#include <cstdio>

// The bundle's path is the kernel global `bundlename` (kernel_entry.h);
// unset, "files.bu".

inline constexpr unsigned kBundleHeaderBytes = 104, kBundleEntryBytes = 104,
                          kBundleNameBytes = 88;
inline constexpr uint8_t kBundleMagic = 0xF2;

// 0 when the query names the entry: a backslash in the query matches '/',
// query letters are lower-cased; 1 otherwise.
extern "C" int bundcmp(const char* query, const char* entry_name);
// A descriptor positioned at the fasl bytes of the first entry named `name`
// whose version is not below the loose file's timestamp (0 without one), or
// -1. The descriptor belongs to the caller.
extern "C" int64_t bundlefind_fd_int(const char* name, const char* loose_path);
// The stdio lookup: exact names; stores the entry's 64-bit version word.
extern "C" FILE* bundlefind(const char* name, char* buffer, uint32_t minimum, uint64_t* out);
// The version word of the entry named by the canonicalised name, or -1.
extern "C" int64_t search_bundle_name(const char* name);
// The timestamp of a loose fasl (after its comment lines), 0 when none.
extern "C" uint32_t fasl_validation(const char* path);
// The next four bytes as a little-endian value (reversed when swap), 0
// when the file ends before them.
extern "C" uint32_t get32bit(FILE* file, int swap);
// 1 with the newest numbered copy's path in the 1024-byte buffer, else 0.
extern "C" int find_most_recent_version(char* path);
