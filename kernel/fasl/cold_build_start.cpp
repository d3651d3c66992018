// The cold build's loaders (contract in cold_build_start.h).
#include "kernel/fasl/cold_build_start.h"

#include "global_table.h"
#include "kernel/threads/thread_cells.h"

#include <cstdio>
#include <cstring>

#include "kernel/alloc/native_body.h"
#include "kernel/fasl/fasl_bundle.h"
#include "kernel/fasl/fasl_hook_cells.h"
#include "kernel/fasl/fasl_loader.h"
#include "kernel/fasl/fasl_scan.h"
#include "kernel/os/file_layer.h"
#include "kernel/os/kernel_messages.h"
#include "kernel/startup/kernel_entry.h"

extern "C" {
uint64_t ucl_fasl = 0, ucl_fasl_noisy = 0;
int64_t auto_gc_count = 4;
}

namespace {

constexpr size_t kPathBytes = 1024;

lisp_obj load_descriptor_body(native_body_frame* f, uint64_t tb, lisp_obj nil, uint64_t fd,
                              uint64_t case_mode, uint64_t verbose) {
  fasl_file_source in{int(fd)};
  return lisp::make_fixnum(fasl_load_into_heap(&f->root(0), tb, nil, in, int(case_mode), -1, verbose != 0));
}

int64_t load_descriptor(int fd, int64_t case_mode, int64_t verbose) {
  lisp_obj r = zyl_native_body_call(load_descriptor_body, uint64_t(fd), uint64_t(case_mode), uint64_t(verbose != 0));
  return lisp::fixnump(r) ? lisp::fixnum_value(r) : int64_t(fasl_not_fasl);
}

// Appends the parts with '/' between them (none after a part that ends in
// one) and backslashes turned to '/'; false when they do not fit.
bool build_path(char* out, std::initializer_list<const char*> parts, const char* suffix) {
  size_t n = 0;
  bool first = true;
  for (const char* p : parts) {
    if (!first && n > 0 && out[n - 1] != '/') {
      if (n + 1 >= kPathBytes) return false;
      out[n++] = '/';
    }
    first = false;
    for (; *p; ++p) {
      if (n + 1 >= kPathBytes) return false;
      out[n++] = *p == '\\' ? '/' : *p;
    }
  }
  for (const char* p = suffix; *p; ++p) {
    if (n + 1 >= kPathBytes) return false;
    out[n++] = *p;
  }
  out[n] = 0;
  return true;
}

}  // namespace

extern "C" int64_t rs_load_fasl_name(const char* path, lisp_obj, int64_t case_mode, int64_t verbose) {
  int64_t opened = cl_open(path, lisp::make_fixnum(1), lisp_obj(lisp::TAG_NIL), lisp::make_fixnum(0));
  if (opened < 0) return fasl_not_fasl;
  int fd = int(lisp::fixnum_value(opened));
  int64_t result = load_descriptor(fd, case_mode, verbose);
  cl_close(fd);
  return result;
}

extern "C" int64_t load_fasl_for_build_native(const char* directory, const char* name, int64_t case_mode,
                                       int64_t quiet, int64_t newest) {
  char full[kPathBytes], bundled[kPathBytes];
  const char* home = home_location ? home_location : ".";
  int64_t result;
  if (!build_path(full, {home, directory, name}, ".fasl") ||
      !build_path(bundled, {directory, name}, ".fasl")) {
    result = fasl_not_fasl;  // a path that does not fit is not found
  } else {
    // The newest numbered copy, when there is one, is loaded as the loose
    // file without looking at the bundle.
    int64_t fd = newest && find_most_recent_version(full) ? -1 : bundlefind_fd_int(bundled, full);
    const uint64_t flag = lisp::global_cell(globs[1], GC_FASL_VERBOSE_LOAD_FLAG);
    const int64_t verbose = flag != globs[1] && (flag & 1);  // nil asks for nothing
    if (fd >= 0) {
      if (!quiet) {
        if (ucl_fasl && !ucl_fasl_noisy)
          zylprintf(";");
        else
          zylprintf("; fasl from bundle: %s\n", bundled);
      }
      result = load_descriptor(int(fd), case_mode, verbose);
      cl_close(int(fd));
    } else {
      zylprintf("; fasl %s\n", full);
      result = rs_load_fasl_name(full, lisp_obj(lisp::TAG_NIL), case_mode, verbose);
      if (result != fasl_ok && result != fasl_release_differs && !quiet)
        zylprintf("; %d fasl-bundle skipping file %s...\n", int(result), bundled);
    }
  }
  --auto_gc_count;
  return result;
}

extern "C" int64_t start_fasl(void) {
  ucl_fasl = 1;
  int64_t result = load_fasl_for_build_native("sys", "startup", int64_t(init_case_mode), 0, 1);
  // A start-up fasl that installs no start symbol cannot start the world
  // either: the first Lisp thread would call through whatever the cell holds.
  lisp_obj start = lisp_obj(lisp::global_cell(globs[1], GC_THREAD_START_SYMBOL));
  bool installed = (start & lisp::TAG_MASK) == lisp::TAG_SYMBOL;
  if ((result != fasl_ok && result != fasl_release_differs) || !installed) {
    zylprintf("Could not start lisp build!\n");
    lisp_exit(1);
  }
  ucl_fasl = 0;
  return 0;
}
