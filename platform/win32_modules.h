// Modules and resources: loading shared libraries by name, finding their
// exports, and reading the resources embedded in each binary at build time.
//
// Invariants:
// - A module handle is the dlopen handle of the library; NULL in
//   GetModuleHandleA, GetModuleFileNameA and FindResourceA means the main
//   program.
// - A library name ending in ".dll" whose file does not exist is tried again
//   with ".so" in its place (so "zyli10196s.dll" loads zyli10196s.so); a name
//   without a directory is looked up beside the main program first, then on
//   the system's library path. Backslashes in names are path separators.
// - Each binary carries its own resource table (see cmake/resources.cmake);
//   FindResourceA(module, ...) searches only that module's table. Types and
//   names match without regard to case; integer ids (MAKEINTRESOURCE) match
//   by value.
// - Resource data is read-only and lives as long as its module is loaded.
#pragma once
#include "platform/win32_base.h"

typedef void* HMODULE;
typedef void* HINSTANCE;
typedef void* HRSRC;
typedef void* HGLOBAL;
// void(*)(void) so that callers cast it to the real type without a warning.
typedef void (*FARPROC)(void);

#define MAKEINTRESOURCEA(i) ((LPSTR)(ULONG_PTR)(WORD)(i))
#define MAKEINTRESOURCE(i) MAKEINTRESOURCEA(i)
#define IS_INTRESOURCE(p) ((((ULONG_PTR)(p)) >> 16) == 0)

// Resource types by id.
#define RT_CURSOR MAKEINTRESOURCE(1)
#define RT_BITMAP MAKEINTRESOURCE(2)
#define RT_ICON MAKEINTRESOURCE(3)
#define RT_STRING MAKEINTRESOURCE(6)
#define RT_RCDATA MAKEINTRESOURCE(10)
#define RT_GROUP_ICON MAKEINTRESOURCE(14)
#define RT_VERSION MAKEINTRESOURCE(16)

// LoadLibraryExA flags.
#define DONT_RESOLVE_DLL_REFERENCES 0x00000001u
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002u

// Returns the module or NULL with ERROR_MOD_NOT_FOUND (no such file) or
// ERROR_BAD_EXE_FORMAT (a file that is not a loadable library).
ZYL_PLATFORM_API HMODULE LoadLibraryA(LPCSTR name);
// flags: 0 or LOAD_LIBRARY_AS_DATAFILE (the module is loaded all the same;
// its resources are what the caller wants). file must be NULL.
ZYL_PLATFORM_API HMODULE LoadLibraryExA(LPCSTR name, HANDLE file, DWORD flags);
// NULL with ERROR_PROC_NOT_FOUND when the module has no such export, or
// ERROR_INVALID_HANDLE for a NULL module.
ZYL_PLATFORM_API FARPROC GetProcAddress(HMODULE module, LPCSTR name);
ZYL_PLATFORM_API BOOL FreeLibrary(HMODULE module);
// The already loaded module of that file name (directory and extension
// optional; ".dll" stands for ".so"), NULL = the main program; NULL with
// ERROR_MOD_NOT_FOUND when not loaded. Takes no reference.
ZYL_PLATFORM_API HMODULE GetModuleHandleA(LPCSTR name);
// Copies the module's full path, truncated to size - 1 characters and
// NUL-terminated; returns the characters copied (size with
// ERROR_INSUFFICIENT_BUFFER when cut), 0 on failure.
ZYL_PLATFORM_API DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);

// Resource lookup. FindResourceA returns NULL with
// ERROR_RESOURCE_TYPE_NOT_FOUND or ERROR_RESOURCE_NAME_NOT_FOUND.
ZYL_PLATFORM_API HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
ZYL_PLATFORM_API HGLOBAL LoadResource(HMODULE module, HRSRC resource);
ZYL_PLATFORM_API LPVOID LockResource(HGLOBAL data);
ZYL_PLATFORM_API DWORD SizeofResource(HMODULE module, HRSRC resource);

// Called by the init and fini entries that zyl_embed_resources (in
// cmake/resources.cmake) writes into each binary; not for other callers.
ZYL_PLATFORM_API void platform_register_resources(const void* table);
ZYL_PLATFORM_API void platform_unregister_resources(const void* table);
