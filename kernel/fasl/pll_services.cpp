// The system-call services of the pure library, the string file and the
// code-vector lookup, as native functions of plain words for the switch's
// rows:
//   25  zyl_sys_open_str_file(path address)    -> fixnum 0 (opens, cell set
//                                                 too); fixnum -1, the
//                                                 runtime's errno "bad address",
//                                                 for a null path
//   26  zyl_sys_close_str_file()               -> fixnum 0
//   32  zyl_sys_find_cached_codevec(word)      -> the pure copy or nil
//   47  zyl_sys_set_pll_file(path address)     -> t or nil
// A path is the address of a NUL-terminated path (a fixnum or a bignum that
// fits 64 bits, converted by the switch); 0 is refused.
//
// Invariants: any word is accepted by code 32 (nil unless it is a heap code
// vector with a pure copy); none of these services allocates.
#include <cstdint>

#include "global_table.h"
#include "kernel/fasl/pure_library.h"
#include "kernel/threads/thread_registry.h"
#include "lisp_object.h"
#include "platform/win32_crt.h"

extern "C" lisp_obj set_pll_file(uint64_t tb, lisp_obj nil, const char* path);

// The results are Lisp words: the switch hands them back unchanged.
extern "C" lisp_obj zyl_sys_open_str_file(uint64_t path) {
  if (path == 0) {
    *_errno() = CRT_EFAULT;
    return lisp::make_fixnum(-1);
  }
  open_str_file(reinterpret_cast<const char*>(path), 1);
  return lisp::make_fixnum(0);
}

extern "C" lisp_obj zyl_sys_close_str_file(void) {
  close_str_file();
  return lisp::make_fixnum(0);
}

extern "C" lisp_obj zyl_sys_find_cached_codevec(lisp_obj v) {
  lisp_obj pure = find_cached_codevec(v);
  return pure != 0 ? pure : globs[1];
}

extern "C" lisp_obj zyl_sys_set_pll_file(uint64_t path) {
  return set_pll_file(get_tls_thread(), globs[1], reinterpret_cast<const char*>(path));
}
