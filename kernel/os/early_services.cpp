// Three small services Lisp reaches by system-call code before (or beside)
// its own libraries: the last-resort error report of a world whose
// condition system is not loaded yet, the exchange of the case-conversion
// flag, and a look at the calling thread's message queue.
//
// Invariants: `sy_err` reads its argument only through the checked string
// conversion (at most 0x4000 bytes) and never returns; `sy_set_mixed_convert`
// swaps the global cell whole; `process_pending_events` removes no message.
#include <cstdint>

#include "global_table.h"
#include "kernel/gc/scavenger/collector_errors.h"
#include "kernel/os/kernel_messages.h"
#include "kernel/startup/kernel_entry.h"
#include "launcher_contract.h"
#include "lisp_object.h"
#include "platform/win32_messages.h"
#include "type_table.h"
#include "vector_bytes.h"

using namespace lisp;

namespace {
lisp_obj car(lisp_obj cons) { return *reinterpret_cast<const lisp_obj*>(cons + word_displacement(TAG_CONS, 0)); }
}  // namespace

extern "C" {

[[noreturn]] lisp_obj sy_err(lisp_obj what) {
  static char text[0x4000];
  zylprintf("\nAn error occurred before the condition system (the :cond module) was loaded\n");
  if (lisp_string_p(what)) {
    strtobufa(what, text, sizeof text);
    zylprintf("Error message:\n %s\n", text);
  } else if (consp(what) && lisp_string_p(car(what))) {
    strtobufa(car(what), text, sizeof text);
    zylprintf("Partial error message:\n %s\n", text);
  } else {
    zylprintf("Error format arglist: 0x%lx\n", (unsigned long)what);
  }
  zylabort();
}

lisp_obj sy_set_mixed_convert(lisp_obj value) {
  lisp_obj& cell = global_cell(nilval, GC_CASE_CONVERSION);
  lisp_obj old = cell;
  cell = value;
  return old;
}

int process_pending_events(int peek) {
  if (peek != 0) {
    MSG msg;
    return PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE) ? 1 : 0;
  }
  if (redir != nullptr && redir->message_peek_hook != nullptr) redir->message_peek_hook(0);
  return 0;
}

}  // extern "C"
