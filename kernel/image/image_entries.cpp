// The body of dumplisp (slot 73): the save request is posted in the
// request globals, the thread asks for a collection (code 2) and waits; the
// controller saves with the world stopped and leaves the result code.
//
// Invariants: the prefix string is held by smp_dumplisp_hpiheader, a
// collector root, so the controller reads its characters where the
// collection left it; the file name is a machine address the Lisp world
// keeps alive itself.
#include "global_table.h"
#include "kernel/gc/scavenger/gc_request.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "kernel/objects/bignum_objects.h"
#include "runtime_entry.h"
#include "threadctl_offsets.h"

extern "C" {
extern uint64_t smp_dumplisp_vmap;
extern const char* smp_dumplisp_filename;
extern char* smp_dumplisp_hpiheader;
extern int64_t smp_dumplisp_hpiheader_offset;
extern int64_t smp_dumplisp_retval;
lisp_obj fixnum_or_bignum_value(uint64_t tb, int64_t v) __attribute__((weak));
}

using namespace lisp;

namespace {
uint64_t& word(uint64_t a) { return *reinterpret_cast<uint64_t*>(a); }

// The machine address a Lisp integer carries.
uint64_t address_of(lisp_obj x) {
  if (fixnump(x)) return uint64_t(fixnum_value(x));
  if (bignum::bignump(x) && bignum::count(x) >= 2) {
    uint64_t w = word(reinterpret_cast<uint64_t>(bignum::digits(x)));
    return bignum::negative(x) ? uint64_t(-int64_t(w)) : w;
  }
  return 0;
}
}  // namespace

extern "C" lisp_obj dumplisp_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  size_t n = f->nargs();
  lisp_obj header = n > 1 ? f->arg(1) : nil;
  bool vmap = n > 2 && f->arg(2) != nil;
  uint64_t file = address_of(f->arg(0));
  if (file == 0) return make_fixnum(3);
  smp_dumplisp_vmap = vmap ? 1 : 0;
  if (header != nil) {
    smp_dumplisp_hpiheader = reinterpret_cast<char*>(header);
    smp_dumplisp_hpiheader_offset = -2;
  } else {
    smp_dumplisp_hpiheader = nullptr;
    smp_dumplisp_hpiheader_offset = 0;
  }
  smp_dumplisp_filename = reinterpret_cast<const char*>(file);
  word(tb + THREAD_BLOCK_GC_REQUEST_CODE_OFFSET) = 2;
  word(tb + THREAD_BLOCK_GC_REQUEST_ARG1_OFFSET) = 0;
  smp_request_gc_op(tb);
  gs_report_failed_sbrk();
  lisp_obj code = make_fixnum(smp_dumplisp_retval);
  if (vmap) {
    lisp_obj handle = make_fixnum(int64_t(smp_dumplisp_vmap & ((uint64_t{1} << 59) - 1)));
    set_values(f, {code, handle}, nil);
  }
  return code;
}
