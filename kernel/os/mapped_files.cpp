// Files mapped into memory for Lisp: views of a file handle's pseudofd.
//
// Invariants:
// - Type 0 views are read-only; types 1 and 2 are write views, shared with
//   the file, so what Lisp stores reaches the file (a sync writes it now).
//   Any other type is refused before anything is mapped.
// - Failures leave the Win32 error in the runtime's errno word and give
//   NULL; nothing is mapped or left open on a failure.
#include <cstdint>

#include "global_table.h"
#include "kernel/os/kernel_messages.h"
#include "kernel/os/pseudofd_table.h"
#include "platform/win32_crt.h"
#include "platform/win32_memory.h"
#include "platform/win32_threads.h"

extern "C" {

void* lisp_map_file(int pseudofd, uint64_t length, int type, HANDLE* mapping_out, uint32_t offset_high,
                    uint32_t offset_low) {
  *_errno() = 0;
  int64_t handle = pseudofd_to_fd(pseudofd, pseudofd_handle);
  DWORD protect, access;
  switch (type) {
    case 0: protect = PAGE_READONLY, access = FILE_MAP_READ; break;
    case 1: protect = PAGE_READWRITE, access = FILE_MAP_WRITE; break;
    case 2: protect = PAGE_READWRITE, access = FILE_MAP_READ | FILE_MAP_WRITE; break;
    default:
      *_errno() = int(ERROR_ACCESS_DENIED);
      return nullptr;
  }
  if (handle == -1) {
    *_errno() = int(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  HANDLE mapping = CreateFileMappingA(reinterpret_cast<HANDLE>(handle), nullptr, protect, 0, 0, nullptr);
  if (mapping == nullptr) {
    *_errno() = int(GetLastError());
    return nullptr;
  }
  void* view = MapViewOfFile(mapping, access, offset_high, offset_low, length);
  if (view == nullptr) {
    *_errno() = int(GetLastError());
    CloseHandle(mapping);
    return nullptr;
  }
  if (mapping_out != nullptr) *mapping_out = mapping;
  else CloseHandle(mapping);  // the view stays valid
  return view;
}

void lisp_sync_mem(void* address) {
  if (!FlushViewOfFile(address, 0)) {
    zylfprintf(stderr, "lisp_sync_mem: error: %d\n", int(GetLastError()));
    fflush(stderr);
  }
}

uint64_t lisp_unmap_file(void* address, uint64_t, uint64_t mapping) {
  if (!UnmapViewOfFile(address)) {
    zylfprintf(stderr, "lisp_unmap_file: error: %d\n", int(GetLastError()));
    fflush(stderr);
  }
  if (mapping == nilval) return nilval;
  return uint64_t(CloseHandle(reinterpret_cast<HANDLE>(mapping)));
}

int release_file_mapping(HANDLE handle) {
  CloseHandle(handle);
  return 1;
}

}  // extern "C"
