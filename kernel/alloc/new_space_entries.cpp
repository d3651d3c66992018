// The C++ bodies of the new-space entries: new_other's slow path (slot 142
// comes here for large sizes and refills), new_small_other, and the
// allocation hook of the calling core.
#include <cstring>

#include "kernel/alloc/cons_pages.h"
#include "kernel/alloc/new_space.h"
#include "kernel/calls/heap_hooks.h"
#include "runtime_entry.h"

using namespace lisp;

// A size that no allocator takes, as the datum of internal error 56.
lisp_obj gs_size_datum(uint64_t size) {
  return size <= uint64_t(MOST_POSITIVE_FIXNUM) ? make_fixnum(int64_t(size))
                                                : make_fixnum(MOST_POSITIVE_FIXNUM);
}

extern "C" {

lisp_obj new_other_body(entry_frame* f, uint64_t tb, lisp_obj) {
  uint64_t size = f->arg(0);
  uint64_t p = gs_allocate_prefix(tb, size, kPrefixOrdinary);
  if (p == 0) return raise_internal_error(tb, InternalError::VectorTooLong, {gs_size_datum(size)});
  return prefix_reference(p);
}

// Reached by name: size already a multiple of 16 and at most 64; the
// untagged header address.
uint64_t new_small_other(uint64_t tb, uint64_t size) {
  return gs_allocate_prefix(tb, size > kSmallObjectMax ? kSmallObjectMax : size,
                            kPrefixOrdinary) +
         kPrefixBytes;
}

}  // extern "C"

// The calling core's allocation hook: conses from the thread's cons page,
// anything else from new space, zero-filled.
uint64_t gs_calls_allocate(uint64_t tb, uint64_t bytes, unsigned tag) {
  if (tag == TAG_CONS && bytes == 16) {
    uint64_t cell = gs_cons_cell(tb);
    std::memset(reinterpret_cast<void*>(cell), 0, 16);
    return cell;
  }
  uint64_t p = gs_allocate_prefix(tb, bytes, kPrefixOrdinary);
  std::memset(reinterpret_cast<void*>(p + kPrefixBytes), 0, (bytes + 15) & ~uint64_t{15});
  return p + kPrefixBytes;
}
