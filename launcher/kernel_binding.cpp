// Kernel library loading and export binding. See kernel_binding.h for the
// invariants.
#include "launcher/kernel_binding.h"

#include <cstdio>

// Loads the kernel library, resolves its exports into a table and accepts it only when each
// export, the session object and the interface version check out; the six descriptor entries reach
// launcher_redir last. The result carries the status and error codes that kernel_load_message and
// kernel_load_caption turn into the text and caption for the user. A refused load may still have
// set the binding's module, and after a version mismatch its session and entries too, so callers
// must go by the status.
kernel_load_result load_kernel_library(const std::string& name, const std::string& home,
                                       kernel_binding& binding) {
  kernel_load_result r;
  HMODULE module = LoadLibraryA(name.c_str());
  if (module == nullptr) {
    // Read before the second LoadLibraryA, which would overwrite the thread's last error.
    r.first_error = GetLastError();
    std::string in_home = home + "\\" + name;
    module = LoadLibraryA(in_home.c_str());
    if (module == nullptr) {
      r.second_error = GetLastError();
      r.status = kernel_load_status::not_found;
      return r;
    }
  }
  binding.module = module;

  // Collected locally first, so a library lacking an export leaves the binding's session and
  // entries untouched.
  void* entries[kernel_export_count] = {};
  for (int i = 0; i < kernel_export_count; ++i)
    entries[i] = reinterpret_cast<void*>(GetProcAddress(module, kernel_export_names[i]));
  // A missing get_ZylSession counts as a null session.
  zyl_session* session = nullptr;
  if (entries[kx_get_ZylSession])
    session = reinterpret_cast<get_ZylSession_fn>(entries[kx_get_ZylSession])();
  bool complete = session != nullptr;
  for (int i = 0; i < kernel_export_count; ++i) complete = complete && entries[i] != nullptr;
  if (!complete) {
    r.status = kernel_load_status::missing_exports;
    return r;
  }
  binding.session = session;
  for (int i = 0; i < kernel_export_count; ++i) binding.entries[i] = entries[i];

  r.version = binding.entry<get_zyl_dll_version_fn>(kx_get_zyl_dll_version)();
  if (r.version != LISP_DLL_VERSION) {
    r.status = kernel_load_status::version_mismatch;
    return r;
  }

  // Reached only once the version matches, so a refused library leaves these pointers as they
  // were.
  launcher_redir.win_read = binding.entry<redir_read_fn>(kx_win_read);
  launcher_redir.win_write = binding.entry<redir_write_fn>(kx_win_write);
  launcher_redir.win_close = binding.entry<redir_close_fn>(kx_win_close);
  launcher_redir.win_no_hang = binding.entry<redir_no_hang_fn>(kx_win_no_hang);
  launcher_redir.win_watchfor = binding.entry<redir_watchfor_fn>(kx_win_watchfor);
  launcher_redir.win_waitsigio = binding.entry<redir_waitsigio_fn>(kx_win_waitsigio);
  return r;
}

std::string kernel_load_message(const kernel_load_result& r, const std::string& name) {
  std::string text;
  // The first snprintf only measures: for n = 5 the string grows to 6 bytes, as the second call
  // also writes a NUL, then shrinks back to 5.
  auto format = [&text](auto... args) {
    int n = std::snprintf(nullptr, 0, args...);
    text.resize(static_cast<size_t>(n) + 1);
    std::snprintf(text.data(), text.size(), args...);
    text.resize(static_cast<size_t>(n));
  };
  switch (r.status) {
    case kernel_load_status::ok:
      break;
    case kernel_load_status::not_found:
      // The codes print in hexadecimal: error 126 shows as 7e.
      format("Unable to locate the Vantrel CL Dynamic link library: %s (%x, %x)", name.c_str(),
             r.first_error, r.second_error);
      break;
    case kernel_load_status::missing_exports:
      text = "failed to locate exported symbols; incorrect dll";
      break;
    case kernel_load_status::version_mismatch:
      format("version mismatch: lisp is version %d,  %s is version %d", LISP_DLL_VERSION,
             name.c_str(), r.version);
      break;
  }
  return text;
}

const char* kernel_load_caption(const kernel_load_result& r) {
  return r.status == kernel_load_status::version_mismatch ? "Vantrel Common Lisp" : "lisp";
}
