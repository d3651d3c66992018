// The kernel's exports that hand native libraries machine addresses to call
// back into Lisp: lisp_call_address and lisp_missing_callback.
//
// Invariants:
// - lisp_call_address reads callback_address_vector without taking the heap
//   and never fails: an index with no registered address (no vector, an
//   element of 0, or an index outside the vector) gives lisp_missing_callback,
//   so that a caller's mistake runs the Lisp handler instead of a wild jump.
// - lisp_missing_callback is native-callable (zyl_call_lisp's protocol): it
//   ignores its native arguments and returns the handler's value.
#include <cstdint>

#include "global_table.h"
#include "kernel/calls/foreign_values.h"
#include "kernel/calls/native_entry.h"
#include "lisp_object.h"

using namespace lisp;

extern "C" uint64_t* symbol_locative(uint64_t symbol);

namespace {
constexpr unsigned kCallbackAddressVector = 0x321;
constexpr unsigned kMissingCallbackHandler = 0x329;
}  // namespace

extern "C" __attribute__((visibility("default"))) uint64_t lisp_missing_callback() {
  lisp_obj nil = globs[1];
  lisp_obj handler = *reinterpret_cast<lisp_obj*>(nil - kMissingCallbackHandler);
  return zyl_call_lisp(handler, 0, nullptr, nullptr);
}

extern "C" __attribute__((visibility("default"))) void* lisp_call_address(int index) {
  void* missing = reinterpret_cast<void*>(&lisp_missing_callback);
  lisp_obj nil = globs[1];
  lisp_obj sym = *reinterpret_cast<lisp_obj*>(nil - kCallbackAddressVector);
  if (tag_of(sym) != TAG_SYMBOL || sym == nil || index < 0) return missing;
  uint64_t length = 0;
  uint64_t* data = foreign_values::word_vector(lisp_obj(*symbol_locative(sym)), &length);
  if (!data) return missing;
  if (uint64_t(index) >= length || data[index] == 0) return missing;
  return reinterpret_cast<void*>(data[index]);
}
