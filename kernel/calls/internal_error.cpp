// raise_internal_error: the C++ side of the internal-error raise. A body
// behind the runtime-entry adapter calls the internal-error function (the
// function of the symbol in global cell nil - 0x39) through the
// native-callable entry, which keeps the heap with the thread, and gets its
// value back. Flag t for the continuable codes, else nil.
//
// Invariants:
// - With no internal-error function (the cell holds no symbol, or the
//   symbol's function is undefined) the error is reported once and the
//   process ends: calling it would raise another error, without end.
// - Raises that nest deeper than kMaxNestedRaises on one thread (each raised
//   while the error function of the one before still runs) end the process
//   the same way. A raise left by a non-local exit is forgotten when a later
//   raise runs at or above its stack position.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "global_table.h"
#include "type_table.h"
#include "kernel/calls/calls_cells.h"
#include "kernel/calls/native_entry.h"
#include "runtime_entry.h"

extern "C" int64_t zylsyserror(const char* format, uint64_t argument, int status, int collector)
    __attribute__((weak));

namespace {

constexpr int kMaxNestedRaises = 128;

struct open_raises {
  uintptr_t frame[kMaxNestedRaises];
  int count = 0;
};
thread_local open_raises raises;

[[noreturn]] void cannot_continue(const char* format, int64_t code) {
  if (zylsyserror) zylsyserror(format, uint64_t(code), 1, 0);
  std::fflush(stdout);
  std::fprintf(stderr, format, static_cast<long long>(code));
  std::fputc('\n', stderr);
  std::exit(1);
}

bool error_function_defined(lisp_obj symbol, lisp_obj nil) {
  using namespace lisp;
  if (tag_of(symbol) != TAG_SYMBOL) return false;
  lisp_obj fn = object_words(symbol)[3];
  if (fn == global_cell(nil, GC_UNDEFINED_FUNCTION_OBJECT)) return false;
  return !(otherp(fn) && header_type(object_words(fn)[0]) == TYPE_FUNCTION &&
           header_flags(object_words(fn)[0]) == (FUNCTION_KIND_COMPILED | FUNCTION_UNDEFINED_MARK));
}

}  // namespace

extern "C" [[noreturn]] void no_internal_error_function(int64_t code) {
  cannot_continue("Internal error %lld raised with no internal-error function; zyl cannot continue",
                  code);
}

lisp_obj raise_internal_error(uint64_t /*thread_block*/, InternalError code,
                              std::initializer_list<lisp_obj> data) {
  lisp_obj nil = globs[1];
  lisp_obj handler = lisp::global_cell(nil, GC_INTERNAL_ERROR_SYMBOL);
  if (!error_function_defined(handler, nil)) no_internal_error_function(int64_t(code));
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  while (raises.count > 0 && raises.frame[raises.count - 1] <= here) --raises.count;
  if (raises.count == kMaxNestedRaises)
    cannot_continue("Internal error %lld raised recursively while handling internal errors; "
                    "zyl cannot continue",
                    int64_t(code));
  raises.frame[raises.count++] = here;
  lisp_obj args[8];
  uint64_t n = 0;
  args[n++] = lisp::make_fixnum(int(code));
  args[n++] = internal_error_continuable(code) ? nil - GC_T_SYMBOL_REF : nil;
  for (lisp_obj d : data) {
    if (n < 8) args[n++] = d;
  }
  lisp_obj value = zyl_call_lisp(handler, n, args, nullptr);
  if (raises.count > 0 && raises.frame[raises.count - 1] == here) --raises.count;
  return value;
}
