// flav_send (message_send.S): sends a message to an instance of the older
// message-passing object system, or calls a non-instance receiver with the
// arguments after it; funcall_check sends every object that is not callable
// here.
//
// Invariants:
// - The key vector is probed at most once around: a message absent from a
//   table without an empty slot goes to the default method instead of
//   spinning.
// - The arguments stay in the caller's words 6 on (rooted) until the call;
//   the method's values are handed on as they come (values 5 on in the
//   thread's vector, untouched after the call).
#include <vector>

#include "global_table.h"
#include "kernel/calls/calls_cells.h"
#include "kernel/calls/native_entry.h"
#include "runtime_entry.h"
#include "type_table.h"

using namespace lisp;

namespace {

uint64_t* words(lisp_obj x) { return object_words(x); }
lisp_obj long_elt(lisp_obj v, uint64_t i) { return words(v)[2 + i]; }
uint64_t long_len(lisp_obj v) {
  return otherp(v) && fixnump(words(v)[1]) ? uint64_t(fixnum_value(words(v)[1])) : 0;
}

lisp_obj finish(entry_frame* f, const lisp_call_result& r, lisp_obj nil) {
  if (f->record.continuation != nil) return nil;
  for (int i = 0; i < 4; ++i) f->values[i] = r.values[i];
  f->mv_count = r.carry ? r.rax : make_fixnum(-1);
  return r.values[0];
}

bool callable_method(lisp_obj m) {
  if (tag_of(m) == TAG_SYMBOL) return true;
  if (!otherp(m)) return false;
  unsigned t = header_type(words(m)[0]);
  return t == TYPE_FUNCTION || t == TYPE_CLOSURE;
}

// Calls `fn` with the caller's arguments from index `first`, argument
// `first + 1` replaced by `second` when `replace`. A method that is neither
// a symbol, a function object nor a closure raises error 24 (never a send
// again: funcall_check would bring it back here).
lisp_obj call_with(entry_frame* f, uint64_t tb, lisp_obj fn, size_t first, bool replace,
                   lisp_obj second, lisp_obj nil) {
  if (!callable_method(fn)) return raise_internal_error(tb, InternalError::NotFunction, {fn});
  size_t n = f->nargs();
  std::vector<lisp_obj> args;
  for (size_t i = first; i < n; ++i) args.push_back(f->arg(i));
  if (replace && args.size() > 1) args[1] = second;
  lisp_call_result r{};
  zyl_call_lisp(fn, args.size(), args.data(), &r);
  return finish(f, r, nil);
}

}  // namespace

extern "C" lisp_obj flav_send_body(entry_frame* f, uint64_t tb, lisp_obj nil) noexcept {
  size_t n = f->nargs();
  if (n == 0) {
    // Nothing to send to: the error's value is the send's value.
    return raise_internal_error(tb, InternalError::SendNoReceiver, {});
  }
  lisp_obj receiver = f->arg(0);
  if (consp(receiver)) {
    lisp_obj args[4] = {receiver, make_fixnum(int64_t(n) - 1), f->link, make_fixnum(1)};
    lisp_call_result r{};
    zyl_call_lisp(global_cell(nil, GC_INTERPRETER_SYMBOL), 4, args, &r);
    return finish(f, r, nil);
  }
  unsigned kind = otherp(receiver) ? header_type(words(receiver)[0]) : 0;
  if (kind != TYPE_INSTANCE_0 && kind != TYPE_INSTANCE_1) {
    // The receiver itself is the function.
    return call_with(f, tb, receiver, 1, false, nil, nil);
  }
  lisp_obj cls = words(receiver)[1];
  lisp_obj keys, methods, deflt;
  if (kind == TYPE_INSTANCE_0) {
    keys = words(cls)[2];
    methods = words(cls)[3];
    deflt = words(cls)[6];
  } else {
    lisp_obj d = words(cls)[2];
    keys = words(d)[8];
    methods = words(d)[9];
    deflt = words(d)[10];
  }
  lisp_obj message = n > 1 ? f->arg(1) : nil;
  uint64_t size = long_len(keys);
  uint64_t mask = size ? size - 1 : 0;
  uint64_t i = (symbol_or_nil_p(message) && message != nil) ? (words(message)[2] >> 32) & mask : 0;
  for (uint64_t probes = 0; probes < size; ++probes, i = (i + 1) & mask) {
    lisp_obj k = long_elt(keys, i);
    if (k == nil) break;
    if (k == message) {
      lisp_obj cell = long_elt(methods, 2 * i);
      lisp_obj method = consp(cell) ? object_words(cell)[1] : nil;
      return call_with(f, tb, method, 0, true, long_elt(methods, 2 * i + 1), nil);
    }
  }
  return call_with(f, tb, deflt, 0, false, nil, nil);
}
