// Memory: reservation, commitment and protection of address ranges at
// preferred addresses, their query, the system's page facts, and file
// mappings.
//
// Invariants:
// - Reservations and views start on the 64 KB allocation granularity; commits,
//   decommits, resets and protections work on whole 4 KB pages.
// - A reservation at a requested address is placed exactly there or fails
//   (ERROR_INVALID_ADDRESS): it never silently moves or replaces a mapping.
// - VirtualQuery describes regions this layer made as the host would; other
//   mappings of the process (libraries, stacks) are read from /proc/self/maps
//   and reported as committed: type MEM_IMAGE for the files of loaded
//   programs and libraries, MEM_MAPPED for other files, MEM_PRIVATE otherwise.
// - File mappings are private copy-on-write views of their file; a named
//   mapping is created owner-only and exclusively (a second creation of the
//   same name fails with ERROR_ALREADY_EXISTS and no handle).
#pragma once
#include "platform/win32_base.h"

// Allocation types and region states.
#define MEM_COMMIT 0x00001000u
#define MEM_RESERVE 0x00002000u
#define MEM_DECOMMIT 0x00004000u
#define MEM_RELEASE 0x00008000u
#define MEM_FREE 0x00010000u
#define MEM_PRIVATE 0x00020000u
#define MEM_MAPPED 0x00040000u
#define MEM_RESET 0x00080000u
#define MEM_TOP_DOWN 0x00100000u
#define MEM_IMAGE 0x01000000u
#define MEM_PRESERVE_PLACEHOLDER 0x00000002u
#define MEM_REPLACE_PLACEHOLDER 0x00004000u
#define MEM_RESERVE_PLACEHOLDER 0x00040000u

// Page protections.
#define PAGE_NOACCESS 0x01u
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define PAGE_WRITECOPY 0x08u
#define PAGE_EXECUTE 0x10u
#define PAGE_EXECUTE_READ 0x20u
#define PAGE_EXECUTE_READWRITE 0x40u
#define PAGE_EXECUTE_WRITECOPY 0x80u
#define PAGE_GUARD 0x100u
#define PAGE_NOCACHE 0x200u

// Access to views of file mappings.
#define FILE_MAP_COPY 0x0001u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu
#define FILE_MAP_EXECUTE 0x0020u

struct MEMORY_BASIC_INFORMATION {
  LPVOID BaseAddress;     // start of the page run described
  LPVOID AllocationBase;  // start of the reservation that holds it
  DWORD AllocationProtect;
  WORD PartitionId;
  SIZE_T RegionSize;      // bytes from BaseAddress with the same state/protection
  DWORD State;            // MEM_COMMIT, MEM_RESERVE or MEM_FREE
  DWORD Protect;          // PAGE_*; 0 for reserved and free pages
  DWORD Type;             // MEM_PRIVATE, MEM_MAPPED or MEM_IMAGE; 0 when free
};
typedef MEMORY_BASIC_INFORMATION* PMEMORY_BASIC_INFORMATION;
static_assert(sizeof(MEMORY_BASIC_INFORMATION) == 48);

struct SYSTEM_INFO {
  WORD wProcessorArchitecture;  // PROCESSOR_ARCHITECTURE_AMD64
  WORD wReserved;
  DWORD dwPageSize;             // 4096
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  ULONG_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;  // 65536
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
typedef SYSTEM_INFO* LPSYSTEM_INFO;
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_AMD_X8664 8664

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

// Reserves (MEM_RESERVE), commits (MEM_COMMIT, also inside an earlier
// reservation), reserves and commits, or resets (MEM_RESET: contents may be
// dropped, commitment stays) pages. address 0 lets the system choose;
// MEM_TOP_DOWN prefers high addresses. Returns the base or NULL.
ZYL_PLATFORM_API LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protect);
// MEM_DECOMMIT returns pages to the reserved state; MEM_RELEASE (size 0, the
// reservation's base) frees the whole reservation.
ZYL_PLATFORM_API BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD type);
// Placeholders: a reservation (MEM_RESERVE | MEM_RESERVE_PLACEHOLDER,
// PAGE_NOACCESS) that holds its range until a later call replaces all of it
// (MEM_REPLACE_PLACEHOLDER: here as an ordinary reservation, with
// MEM_COMMIT committed; in MapViewOfFile3 by a view) without ever leaving
// it free. VirtualFree(part, size, MEM_RELEASE | MEM_PRESERVE_PLACEHOLDER)
// splits a placeholder so that part becomes one of its own. Other types
// act as VirtualAlloc; process and extended parameters are ignored.
ZYL_PLATFORM_API LPVOID VirtualAlloc2(HANDLE process, LPVOID address, SIZE_T size, DWORD type, DWORD protect,
                                      void* parameters, DWORD count);
ZYL_PLATFORM_API BOOL VirtualProtect(LPVOID address, SIZE_T size, DWORD protect, DWORD* old_protect);
// Fills info for the region holding address; returns the bytes written
// (sizeof info) or 0 with ERROR_INVALID_PARAMETER beyond the address space.
ZYL_PLATFORM_API SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T length);
ZYL_PLATFORM_API void GetSystemInfo(LPSYSTEM_INFO info);

// Files as handles, for the layers that open files: platform_file_handle
// takes over fd (closed when the handle's last copy is closed) and
// platform_file_descriptor gives it back (-1 with ERROR_INVALID_HANDLE for a
// handle that is not a file).
ZYL_PLATFORM_API HANDLE platform_file_handle(int fd);
ZYL_PLATFORM_API int platform_file_descriptor(HANDLE file);

// File mappings. file is a file handle (or INVALID_HANDLE_VALUE for memory
// backed by nothing); the mapping is a handle of the handle table, closed
// with CloseHandle. Views stay valid after the mapping handle is closed.
ZYL_PLATFORM_API HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                                           DWORD size_high, DWORD size_low, LPCSTR name);
// Opens the live named mapping of this user (a page-file mapping shares its
// bytes through the name); ERROR_FILE_NOT_FOUND when no live mapping holds it.
ZYL_PLATFORM_API HANDLE OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name);
// The bytes a mapping covers (0 for a handle that is not a mapping).
ZYL_PLATFORM_API uint64_t platform_mapping_size(HANDLE mapping);
ZYL_PLATFORM_API LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                                      SIZE_T size);
// As MapViewOfFile, at exactly base when base is not NULL (fails when the
// range is taken).
ZYL_PLATFORM_API LPVOID MapViewOfFileEx(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                                        SIZE_T size, LPVOID base);
// A view replacing exactly the placeholder [base, base + size)
// (type MEM_REPLACE_PLACEHOLDER), or anywhere / at base as MapViewOfFileEx
// (type 0). protect: PAGE_READONLY, PAGE_READWRITE (shared), PAGE_WRITECOPY
// or their PAGE_EXECUTE_ forms.
ZYL_PLATFORM_API LPVOID MapViewOfFile3(HANDLE mapping, HANDLE process, LPVOID base, uint64_t offset, SIZE_T size,
                                       DWORD type, DWORD protect, void* parameters, DWORD count);
ZYL_PLATFORM_API BOOL UnmapViewOfFile(LPCVOID base);
// Writes a view's changed pages (bytes from base; 0: the whole view) to its
// file; base must start a view.
ZYL_PLATFORM_API BOOL FlushViewOfFile(LPCVOID base, SIZE_T bytes);
