// Bodies of the print entries zylprint0 .. zylprint3 (print_entries.S):
// value word 0 is the format's address, words 1 to 3 the raw arguments,
// passed to zylprintf unchanged. They return nil.
#include <cstdint>

#include "kernel/os/kernel_messages.h"
#include "runtime_entry.h"

namespace {
const char* format_of(const entry_frame* f) { return reinterpret_cast<const char*>(f->values[0]); }
}  // namespace

extern "C" {
lisp_obj zylprint0_body(entry_frame* f, uint64_t, lisp_obj nil) {
  dozylprint0(format_of(f));
  return nil;
}
lisp_obj zylprint1_body(entry_frame* f, uint64_t, lisp_obj nil) {
  dozylprint1(format_of(f), f->values[1]);
  return nil;
}
lisp_obj zylprint2_body(entry_frame* f, uint64_t, lisp_obj nil) {
  dozylprint2(format_of(f), f->values[1], f->values[2]);
  return nil;
}
lisp_obj zylprint3_body(entry_frame* f, uint64_t, lisp_obj nil) {
  dozylprint3(format_of(f), f->values[1], f->values[2], f->values[3]);
  return nil;
}
}
