// Loading the kernel library and binding its 25 exports by name.
//
// Invariants:
// - The library is looked up by its name first, then in the Lisp home; it is
//   never unloaded.
// - A binding is complete (session object and all 24 other entries present,
//   interface version 3) or it is refused; nothing of a refused binding is
//   copied into the redirection record.
#pragma once
#include <string>

#include "launcher/launcher_state.h"

enum class kernel_load_status { ok, not_found, missing_exports, version_mismatch };

struct kernel_load_result {
  kernel_load_status status = kernel_load_status::ok;
  DWORD first_error = 0;   // LoadLibraryA by name
  DWORD second_error = 0;  // LoadLibraryA in the home directory
  int version = 0;         // what the kernel reported
};

// Loads, binds and checks the kernel into `binding`; on success copies the
// kernel's descriptor entries into the redirection record.
kernel_load_result load_kernel_library(const std::string& name, const std::string& home,
                                       kernel_binding& binding);

// The system's message for a refused load, and its caption.
std::string kernel_load_message(const kernel_load_result& r, const std::string& name);
const char* kernel_load_caption(const kernel_load_result& r);
