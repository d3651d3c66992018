// The kernel's function-group and name fix-ups (contract in fasl_fixups.h).
// Lisp calls may move everything: the walks keep their cursor and the
// function they work on in root words of a native body frame of their own.
#include "kernel/fasl/fasl_fixups.h"

#include "global_table.h"
#include "kernel/alloc/constructors.h"
#include "kernel/alloc/native_body.h"
#include "kernel/calls/heap_hooks.h"
#include "kernel/calls/native_entry.h"
#include "kernel/fasl/fasl_hook_cells.h"
#include "kernel/fasl/fasl_names.h"
#include "runtime_entry.h"
#include "type_table.h"

using namespace lisp;

namespace {

// Walks lists of (function name . value) pairs and patches the function objects they name:
// constants are resolved, names replaced, and Lisp hooks called where their cells are defined.
// Each public function starts a native body frame that runs one of the *_body walkers, and the
// runtime entries merely wrap their argument for those functions. As a hook call can move objects,
// list positions are kept in root words, and hooks are fetched from their cells close to each use.
lisp_obj car(lisp_obj c) { return *reinterpret_cast<lisp_obj*>(c + word_displacement(TAG_CONS, 0)); }
lisp_obj cdr(lisp_obj c) { return *reinterpret_cast<lisp_obj*>(c + word_displacement(TAG_CONS, 1)); }
bool symbolp(lisp_obj x) { return (x & TAG_MASK) == TAG_SYMBOL; }
// The tag test comes first, because only an object with that tag has a header word to read; this
// also lets callers pass 0 or nil.
bool of_type(lisp_obj x, uint8_t type) { return otherp(x) && header_type(*object_words(x)) == type; }
lisp_obj cell(lisp_obj nil, unsigned k) { return lisp_obj(global_cell(nil, k)); }

// The argument array lives only until the call returns, and the objects named in it may have moved
// by then, so callers must re-read whatever they still need from a root word.
lisp_obj call(lisp_obj fn, std::initializer_list<lisp_obj> args) {
  return lisp_obj(zyl_call_lisp(fn, args.size(), args.begin(), nullptr));
}

// The function a symbol names, or 0 when it has none.
lisp_obj function_of(lisp_obj nil, lisp_obj s) {
  if (!symbolp(s)) return 0;
  lisp_obj fn = symbol_words(s)[3];
  // Both the undefined-function object and nil count as no function. The result is then 0 rather
  // than nil, so callers can test it directly and must turn it into nil before handing it to Lisp.
  return fn == cell(nil, GC_UNDEFINED_FUNCTION_OBJECT) || fn == nil ? 0 : fn;
}

void set_name(lisp_obj fn, lisp_obj name) {
  // Word 3 of a function holds its name. It is written through the store barrier, not by plain
  // assignment, because it puts a reference into an existing heap object.
  calls_store_barrier(fn, reinterpret_cast<lisp_obj*>(&object_words(fn)[3]), name);
}

// The function an element (name . new name) fixes up, or 0.
lisp_obj spec_function(lisp_obj nil, lisp_obj element, bool encapsulated) {
  lisp_obj fn;
  if (encapsulated) {
    lisp_obj finder = cell(nil, GC_ENCAPSULATED_FUNCTION);
    if (!hook_defined(nil, finder)) return 0;
    // This call can move the element, so callers must fetch it again from the cursor before using
    // its cdr.
    fn = call(finder, {car(element), nil});
    if (fn == nil) return 0;
  } else {
    fn = function_of(nil, car(element));
  }
  // A closure flagged as a macro is only a wrapper, and the function to patch is in its word 2.
  // Other closures fail the type test below and are skipped.
  if (of_type(fn, TYPE_CLOSURE) && (header_flags(object_words(fn)[0]) & CLOSURE_MACRO))
    fn = object_words(fn)[2];
  return of_type(fn, TYPE_FUNCTION) ? fn : 0;
}

// Indices of the frame's root words; fixup_specs_body also keeps the head of its list in word 3,
// so that the second pass can start again from it.
enum : size_t { kCursor = 0, kFunction = 1, kName = 2 };

lisp_obj fixup_specs_body(native_body_frame* f, uint64_t, lisp_obj nil, uint64_t list, uint64_t, uint64_t) {
  f->root(3) = list;
  lisp_obj count = cell(nil, GC_ENCAPSULATION_COUNT);
  // The count symbol switches modes: when it is bound to anything but fixnum 0, functions are
  // found through the finder hook instead of the symbol's function word.
  bool encapsulated = symbolp(count) && symbol_words(count)[1] != cell(nil, GC_UNBOUND_MARKER) &&
                      symbol_words(count)[1] != make_fixnum(0);
  // First pass: constants (marker . symbol) become the symbol's function.
  for (f->root(kCursor) = f->root(3); consp(f->root(kCursor)); f->root(kCursor) = cdr(f->root(kCursor))) {
    lisp_obj e = car(f->root(kCursor));
    if (!consp(e)) continue;
    // Elements without a patchable function are skipped, not treated as errors.
    lisp_obj fn = spec_function(nil, e, encapsulated);
    if (!fn) continue;
    lisp_obj marker = cell(nil, GC_FUNCTION_SPEC_MARKER);
    uint64_t n = header_field16(object_words(fn)[0]);
    // Constants start at word 9 and the header gives their number, so with n = 2 they are words 9
    // and 10.
    for (uint64_t i = 0; i < n; ++i) {
      lisp_obj c = object_words(fn)[9 + i];
      if (consp(c) && car(c) == marker) {
        lisp_obj target = function_of(nil, cdr(c));
        // A symbol without a function leaves nil in the constant, so the marker pair is gone
        // either way.
        calls_store_barrier(fn, reinterpret_cast<lisp_obj*>(&object_words(fn)[9 + i]), target ? target : nil);
      }
    }
  }
  // Second pass: the new names.
  for (f->root(kCursor) = f->root(3); consp(f->root(kCursor)); f->root(kCursor) = cdr(f->root(kCursor))) {
    // A separate pass, so that constants are resolved throughout the list before the first name
    // hook runs.
    lisp_obj e = car(f->root(kCursor));
    if (!consp(e)) continue;
    lisp_obj fn = spec_function(nil, e, encapsulated);
    if (!fn) continue;
    f->root(kFunction) = fn;
    // Read through the cursor and not from e, which may be stale after spec_function has called
    // Lisp.
    f->root(kName) = cdr(car(f->root(kCursor)));
    lisp_obj fixer = cell(nil, GC_FUNCTION_NAME_FIXER);
    // In boot mode, or without a fixer, the name is stored just as the list gives it.
    if (global_cell(nil, GC_BOOT_MODE) == 0 && hook_defined(nil, fixer))
      f->root(kName) = call(fixer, {f->root(kName)});
    set_name(f->root(kFunction), f->root(kName));
    lisp_obj test = cell(nil, GC_NAME_HOOK_TEST), action = cell(nil, GC_NAME_HOOK_ACTION);
    // Only names that are conses are offered to the test, and the action runs only on a non-nil
    // answer. The action is fetched from its cell after the test, because that call can move
    // objects.
    if (consp(f->root(kName)) && hook_defined(nil, test) && call(test, {f->root(kName)}) != nil &&
        hook_defined(nil, cell(nil, GC_NAME_HOOK_ACTION)))
      call(cell(nil, GC_NAME_HOOK_ACTION), {f->root(kName), f->root(kFunction)});
    (void)action;
  }
  return nil;
}

lisp_obj fwrap_body(native_body_frame* f, uint64_t, lisp_obj nil, uint64_t group, uint64_t, uint64_t) {
  if (!consp(group)) return nil;
  // The walk starts at the cdr: the first item of the group is not an element to fix.
  for (f->root(kCursor) = cdr(group); consp(f->root(kCursor)); f->root(kCursor) = cdr(f->root(kCursor))) {
    // Fetched anew for each element, as the previous hook call may have moved or redefined it.
    lisp_obj hook = cell(nil, GC_FWRAP_FIXUP_FUNCTION);
    lisp_obj e = car(f->root(kCursor));
    if (!hook_defined(nil, hook) || !consp(e)) continue;
    lisp_obj fn = function_of(nil, car(e));
    call(hook, {cdr(e), fn ? fn : nil});
  }
  return nil;
}

lisp_obj partial_body(native_body_frame*, uint64_t, lisp_obj nil, uint64_t fn, uint64_t, uint64_t) {
  if (!of_type(fn, TYPE_FUNCTION)) return nil;
  lisp_obj a = cell(nil, GC_PARTIAL_FIXUP_FUNCTION), b = cell(nil, GC_PARTIAL_FIXUP_MARKER);
  uint64_t n = header_field16(object_words(fn)[0]);
  // The first matching constant decides: the fix-up function is called at most once, for the whole
  // function and not per constant. Nothing is used after that call, so no root words are needed.
  for (uint64_t i = 0; i < n; ++i) {
    lisp_obj c = object_words(fn)[9 + i];
    if (consp(c) && (car(c) == a || car(c) == b))
      return hook_defined(nil, a) ? call(a, {fn}) : nil;
  }
  return nil;
}

lisp_obj name_body(native_body_frame* f, uint64_t, lisp_obj nil, uint64_t fn, uint64_t, uint64_t) {
  lisp_obj fixer = cell(nil, GC_FUNCTION_NAME_FIXER);
  if (!of_type(fn, TYPE_FUNCTION) || !hook_defined(nil, fixer)) return nil;
  // Rooted before the fixer runs, because the new name must go into the function at its address
  // after the call.
  f->root(kFunction) = fn;
  f->root(kName) = call(fixer, {object_words(fn)[3]});
  set_name(f->root(kFunction), f->root(kName));
  return f->root(kName);
}

}  // namespace

// Each runs in a native body frame of its own, whose root words hold the
// walk's state; the argument is read from its rooted word at the call.
lisp_obj fix_func_name(uint64_t, lisp_obj, const rooted& function) {
  return zyl_native_body_call(name_body, function.get(), 0, 0);
}
lisp_obj fix_fwrap_func(uint64_t, lisp_obj, const rooted& group) {
  return zyl_native_body_call(fwrap_body, group.get(), 0, 0);
}
lisp_obj fixup_function_specs(uint64_t, lisp_obj, const rooted& list) {
  return zyl_native_body_call(fixup_specs_body, list.get(), 0, 0);
}
lisp_obj fixup_function_specs_partial(uint64_t, lisp_obj, const rooted& function) {
  return zyl_native_body_call(partial_body, function.get(), 0, 0);
}

extern "C" {
// The frame's own argument word serves as the rooted word, so the value is still current when the
// native body is started.
lisp_obj fix_func_name_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  return fix_func_name(tb, nil, rooted(f->arg(0)));
}
lisp_obj fix_fwrap_func_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  return fix_fwrap_func(tb, nil, rooted(f->arg(0)));
}
lisp_obj fixup_function_specs_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  return fixup_function_specs(tb, nil, rooted(f->arg(0)));
}
lisp_obj fixup_function_specs_partial_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  return fixup_function_specs_partial(tb, nil, rooted(f->arg(0)));
}
}
