// lisp_syscall_body: the system-call switch behind lisp_syscall
// (syscall_entry.S). It runs on the calling Lisp thread with the heap kept,
// behind the frame's c_call_record, and in order:
//   1. clears errno (the platform's runtime word and the C library's);
//   2. finds the row of the code (a fixnum 0 to 128 with a service, else
//      internal error 22);
//   3. checks the argument count (error 55 with the count the row expects)
//      and converts every argument into its native word, refusing a value of
//      the wrong form (54 for integers, 14 for vectors and sizes that do not
//      fit them) before any native call;
//   4. calls the service: directly when it makes no native call, through
//      the native-call executor with the heap kept or released, or as a
//      Lisp-convention entry; a throw planted on the frame's record while it
//      ran is resumed by the entry stub, so nothing more is done here;
//   5. applies the error-number rule (levels 2 and 3, code 41): nil and errno
//      when errno is set and the result shows a failure;
//   6. converts the result into one value, or several through the frame.
// Lisp values are read from the caller's words (which the collector updates)
// only before the native call; results that must survive an allocation wait
// in the frame's root words.
#include <cerrno>
#include <cstring>

#include "foreign_plan.h"
#include "global_table.h"
#include "kernel/alloc/object_alloc.h"
#include "kernel/calls/native_entry.h"
#include "kernel/calls/syscall_switch.h"
#include "platform/win32_crt.h"
#include "syscall_frame.h"
#include "threadctl.h"
#include "type_table.h"
#include "vector_bytes.h"

using namespace lisp;

// The calling thread's error number in the system's numbering.
extern "C" int errno_value();

namespace {

// An integer that fits 64 bits: a fixnum, or a bignum of magnitude below
// 2^64 (positive) or at most 2^63 (negative).
bool machine_integer(lisp_obj v, uint64_t* out) {
  if (fixnump(v)) {
    *out = uint64_t(fixnum_value(v));
    return true;
  }
  if (!otherp(v)) return false;
  const uint64_t* w = object_words(v);
  if (header_type(w[0]) != TYPE_BIGNUM) return false;
  unsigned digits = header_field16(w[0]);
  const uint32_t* d = reinterpret_cast<const uint32_t*>(w + 1);
  for (unsigned i = 2; i < digits; ++i)
    if (d[i] != 0) return false;
  uint64_t magnitude = 0;
  if (digits > 0) magnitude = d[0];
  if (digits > 1) magnitude |= uint64_t(d[1]) << 32;
  if (header_flags(w[0]) & BIGNUM_NEGATIVE) {
    if (magnitude > (uint64_t(1) << 63)) return false;
    *out = ~magnitude + 1;
  } else {
    *out = magnitude;
  }
  return true;
}

// The data address and byte length of a long vector (long_only) or of any
// simple vector; false for anything else.
bool vector_data(lisp_obj v, bool long_only, uint64_t* data, uint64_t* bytes) {
  vector_bytes b = vector_bytes_of(v, long_only);
  if (!b.data) return false;
  *bytes = b.bytes;
  *data = reinterpret_cast<uint64_t>(b.data);
  return true;
}

bool shows_failure(sc_fail f, uint64_t result) {
  switch (f) {
    case sc_fail::errno_only: return true;
    case sc_fail::if_zero: return result == 0;
    case sc_fail::if_not_zero: return result != 0;
    case sc_fail::if_minus_one: return result == make_fixnum(-1);
    case sc_fail::never: return false;
  }
  return true;
}

uint64_t call_direct(const void* service, const uint64_t* w) {
  auto f = reinterpret_cast<uint64_t (*)(uint64_t, uint64_t, uint64_t)>(const_cast<void*>(service));
  return f(w[0], w[1], w[2]);
}

uint64_t call_native(const void* service, const uint64_t* w, unsigned words, bool release,
                     uint64_t tb, lisp_obj nil) {
  foreign_plan p{};
  for (unsigned i = 0; i < 6; ++i) p.gpr[i] = w[i];
  p.stack_count = words > 6 ? words - 6 : 0;
  p.stack = w + 6;
  p.target = reinterpret_cast<uint64_t>(service);
  p.release = release;
  p.thread_block = tb;
  p.rbp = nil;
  zyl_ff_execute(&p);
  return p.rax;
}

lisp_obj values_from_roots(syscall_frame* f, uint64_t tb, size_t n, lisp_obj nil) {
  set_values(f->as_entry(), tb, f->roots, n, nil);
  return f->roots[0];
}

}  // namespace

extern "C" lisp_obj lisp_syscall_body(syscall_frame* f, uint64_t tb, lisp_obj nil) {
  errno = 0;
  *_errno() = 0;
  size_t nargs = f->nargs();
  lisp_obj code_word = nargs > 0 ? f->arg(0) : nil;
  if (!fixnump(code_word) || uint64_t(fixnum_value(code_word)) >= uint64_t(kSyscallCodes))
    return raise_internal_error(tb, InternalError::UnhandledCase, {});
  const syscall_row& row = syscall_row_of(int(fixnum_value(code_word)));
  if (row.level == 0 || row.service == nullptr)
    return raise_internal_error(tb, InternalError::UnhandledCase, {});

  size_t needed = 0;
  for (unsigned k = 0; k < row.words; ++k)
    if (sc_takes_argument(row.arg[k]) && row.arg[k] != sc_arg::word_if_4) ++needed;
  if (nargs - 1 < needed)
    return raise_internal_error(tb, InternalError::RuntimeArgCount, {make_fixnum(int64_t(needed + 1))});

  uint64_t w[kSyscallMaxWords] = {};
  uint64_t bytes[kSyscallMaxWords] = {};
  int object_of[kSyscallMaxWords] = {};
  bool uses_buffer = false;
  size_t next = 1;
  for (unsigned k = 0; k < row.words; ++k) {
    sc_arg a = row.arg[k];
    object_of[k] = int(next);
    lisp_obj v = sc_takes_argument(a) && next < nargs ? f->arg(next) : nil;
    if (sc_takes_argument(a)) ++next;
    switch (a) {
      case sc_arg::opt:
        if (v == nil) break;
        [[fallthrough]];
      case sc_arg::int_:
      case sc_arg::fix:
        if (!machine_integer(v, &w[k]))
          return raise_internal_error(tb, InternalError::NoMachineAddress, {v});
        break;
      case sc_arg::t_or_int:
        if (v == global_cell(nil, GC_T)) {
          w[k] = 1;
        } else if (!machine_integer(v, &w[k])) {
          return raise_internal_error(tb, InternalError::NoMachineAddress, {v});
        }
        break;
      case sc_arg::word: w[k] = v; break;
      case sc_arg::word_if_4: w[k] = nargs == 4 ? v : 0; break;
      case sc_arg::data:
      case sc_arg::cstr_data:
      case sc_arg::vec:
        if (!vector_data(v, a != sc_arg::vec, &w[k], &bytes[k]) || bytes[k] < row.min_bytes[k] ||
            (a == sc_arg::cstr_data &&
             std::memchr(reinterpret_cast<const void*>(w[k]), 0, bytes[k]) == nullptr))
          return raise_internal_error(tb, InternalError::NotArray, {v});
        break;
      case sc_arg::strbuf: {
        uint64_t data;
        if (!vector_data(v, false, &data, &bytes[k]) || bytes[k] < row.min_bytes[k])
          return raise_internal_error(tb, InternalError::NotArray, {v});
        w[k] = v;
        break;
      }
      case sc_arg::size_word:
        if (!fixnump(v)) return raise_internal_error(tb, InternalError::NoMachineAddress, {v});
        w[k] = v;
        break;
      case sc_arg::minus_one: w[k] = ~uint64_t(0); break;
      case sc_arg::flag: w[k] = v != nil; break;
      case sc_arg::size:
        if (!fixnump(v) || fixnum_value(v) < 0) return make_fixnum(0);
        w[k] = uint64_t(fixnum_value(v));
        break;
      case sc_arg::buf:
        w[k] = syscall_buffer_reference(f) - 2;
        uses_buffer = true;
        break;
      case sc_arg::zero: w[k] = 0; break;
      case sc_arg::nil: w[k] = nil; break;
    }
  }
  uint64_t size = 0;
  if (row.size_word >= 0)
    size = row.arg[row.size_word] == sc_arg::size_word ? uint64_t(fixnum_value(w[row.size_word]))
                                                       : w[row.size_word];
  if (row.size_word >= 0 && size > bytes[row.size_of])
    return raise_internal_error(tb, InternalError::NotArray, {f->arg(object_of[row.size_of])});
  if (uses_buffer) std::memset(f->buffer(), 0, syscall_frame::kBufferBytes);

  uint64_t result = 0;
  switch (row.heap) {
    case sc_heap::none: result = call_direct(row.service, w); break;
    case sc_heap::kept:
    case sc_heap::released:
      result = call_native(row.service, w, row.words, row.heap == sc_heap::released, tb, nil);
      if (f->record.continuation != nil) return nil;  // a throw over the service
      break;
    case sc_heap::lisp: {
      lisp_obj args[2] = {w[0], w[1]};
      lisp_call_result r{};
      zyl_call_lisp_at(nil, 2, args, &r, reinterpret_cast<uint64_t>(row.service));
      if (r.carry) {
        for (int i = 0; i < 4; ++i) f->values[i] = r.values[i];
        f->mv_count = r.rax;
      }
      return r.values[0];
    }
  }
  if (row.result_width == sc_width::s32) result = uint64_t(int64_t(int32_t(result)));
  if (row.result_width == sc_width::u32) result = uint32_t(result);

  if (row.errno_rule) {
    if (row.clears_errno) *_errno() = 0;
    int e = errno_value();
    if (e != 0 && shows_failure(row.fail, result)) {
      set_values(f->as_entry(), {nil, make_fixnum(e)}, nil);
      return nil;
    }
  }

  lisp_obj t = nil - GC_T_SYMBOL_REF;
  const int64_t* b = reinterpret_cast<const int64_t*>(f->buffer());
  uint64_t* mv = threadctl_from_block(tb)->mv_slots;
  switch (row.result) {
    case sc_result::signed_: return gs_box_signed(tb, int64_t(result));
    case sc_result::unsigned_: return gs_box_unsigned(tb, result);
    case sc_result::fixnum: return make_fixnum(int64_t(result));
    case sc_result::word: return result;
    case sc_result::nil: return nil;
    case sc_result::t_if_0: return result == 0 ? t : nil;
    case sc_result::t_if_not_0: return result != 0 ? t : nil;
    case sc_result::buffer_time:
      f->roots[0] = gs_box_signed(tb, b[0]);
      for (int i = 1; i < 4; ++i) f->roots[i] = make_fixnum(b[i]);
      return values_from_roots(f, tb, 4, nil);
    case sc_result::buffer_rtimes:
      for (int i = 0; i < 4; ++i) f->roots[i] = gs_box_signed(tb, b[i]);
      return values_from_roots(f, tb, 4, nil);
    case sc_result::buffer_gcstat:
      f->roots[0] = make_fixnum(b[0]);
      f->roots[1] = gs_box_signed(tb, b[1]);
      f->roots[2] = gs_box_signed(tb, b[2]);
      f->roots[3] = make_fixnum(b[3]);
      return values_from_roots(f, tb, 4, nil);
    case sc_result::buffer_mrtimes: {
      lisp_obj vs[16];
      for (int i = 0; i < 16; ++i) vs[i] = i >= 8 && i < 12 ? nil : make_fixnum(b[i]);
      set_values(f->as_entry(), tb, vs, 16, nil);
      return vs[0];
    }
    case sc_result::mv5:
      f->roots[0] = result;
      for (int i = 1; i <= 4; ++i) f->roots[i] = mv[i];
      return values_from_roots(f, tb, 5, nil);
    case sc_result::mv2:
      f->roots[0] = gs_box_unsigned(tb, result);
      f->roots[1] = threadctl_from_block(tb)->mv_slots[1];
      return values_from_roots(f, tb, 2, nil);
    case sc_result::lisp_values: break;
  }
  return nil;
}
