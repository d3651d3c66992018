// Lisp's doors to native modules: loading, finding exports, freeing, module
// handles and file names, and the launcher's list of system libraries.
//
// Invariants:
// - A failed load leaves the host's last-error code in the runtime errno and
//   a null handle; a good load clears errno.
// - Names go out NUL-terminated and cut to the Lisp buffer's capacity.
// - The walking cursor over the system libraries never passes the list's
//   terminating null; with no list every walk is empty at once.
#include <cstdint>
#include <cstring>

#include "kernel/os/string_buffers.h"
#include "kernel/startup/kernel_entry.h"
#include "platform/win32_base.h"
#include "platform/win32_crt.h"
#include "platform/win32_modules.h"
#include "threadctl.h"

extern __thread uint64_t lisp_thread_block_slot __attribute__((tls_model("initial-exec")));

namespace {

system_dll_list shared_library_ptr = nullptr;

const char* find_shared_library_common() {
  if (shared_library_ptr == nullptr || *shared_library_ptr == nullptr) return nullptr;
  return (*shared_library_ptr++)->name;
}

}  // namespace

extern "C" {

void* sy_loadlibrary(const char* name) {
  HMODULE m = name ? LoadLibraryA(name) : nullptr;
  *_errno() = m ? 0 : int(name ? GetLastError() : DWORD(ERROR_FILE_NOT_FOUND));
  return m;
}

void* sy_findsym(void* module, const char* name) {
  if (name == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

uint64_t sy_freelibrary(void* module) {
  return module ? uint64_t(FreeLibrary(static_cast<HMODULE>(module))) : 0;
}

void* sy_getmodulehandle(const char* name) { return GetModuleHandleA(name); }

lisp_obj sy_getmodulefilename(lisp_obj buffer, void* module) {
  string_buffer b = string_buffer_of(buffer);
  if (b.capacity > 0) {
    DWORD got = GetModuleFileNameA(static_cast<HMODULE>(module), b.data, DWORD(b.capacity));
    b.data[got < b.capacity ? got : b.capacity - 1] = 0;
  }
  return buffer;
}

const char* sy_c_get_shared_library_name(void) {
  if (uint64_t block = lisp_thread_block_slot) threadctl_from_block(block)->mv_slots[1] = 0;
  return lisp_shared_library_name ? lisp_shared_library_name : "unknown";
}

const char* sy_find_first_shared_library(void) {
  shared_library_ptr = lisp_linked_shared_libraries;
  return find_shared_library_common();
}

const char* sy_find_next_shared_library(void) { return find_shared_library_common(); }

lisp_obj sy_system_shared_library_p(const char* name) {
  if (name == nullptr || lisp_linked_shared_libraries == nullptr) return 0;
  for (system_dll_list p = lisp_linked_shared_libraries; *p != nullptr; ++p)
    if ((*p)->system && (*p)->name && std::strcmp((*p)->name, name) == 0) return lisp::make_fixnum(1);
  return 0;
}

}  // extern "C"
