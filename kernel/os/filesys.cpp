// filesys: the one runtime entry through which compiled Lisp code reaches the
// file layer, dispatching on an operation code.
//
// Invariants:
// - Operands are converted before any handler runs; an operand of the wrong
//   kind gives nil and 22, never a guess.
// - Handlers that touch no Lisp memory run with the heap released; those
//   that read or write a Lisp buffer or record keep it. No Lisp reference is
//   held across a release: buffers are re-read from the argument words after
//   nothing that can move them.
// - The runtime error word is cleared before every handler (a read sets it
//   itself on every path); "errno check" turns a non-zero word afterwards
//   into the two values nil and the number.
// - A code that names no handler raises internal error 22 with nil.
#include <cstdint>

#include "global_table.h"
#include "kernel/os/directory_scans.h"
#include "kernel/os/file_layer.h"
#include "kernel/os/file_status.h"
#include "kernel/os/select_io.h"
#include "platform/win32_crt.h"
#include "runtime_entry.h"
#include "threadctl.h"
#include "type_table.h"

using namespace lisp;

extern "C" {
void zyl_thread_synch_lisp_to_foreign(uint64_t threadctl);
void zyl_thread_synch_foreign_to_lisp(uint64_t threadctl);
}

namespace {

struct operands {
  entry_frame* f;
  bool ok = true;
  lisp_obj raw(size_t i) const { return i < f->nargs() ? f->arg(i) : 0; }
  // A fixnum, or a bignum of one or two digits (addresses, offsets, tokens).
  int64_t integer(size_t i) {
    lisp_obj x = raw(i);
    if (fixnump(x)) return fixnum_value(x);
    if (otherp(x)) {
      uint64_t* w = object_words(x);
      if (header_type(w[0]) == TYPE_BIGNUM) {
        unsigned digits = header_field16(w[0]);
        const uint32_t* d = reinterpret_cast<const uint32_t*>(w + 1);
        bool negative = header_flags(w[0]) & 0x80;
        if (digits == 1 || digits == 2) {
          uint64_t v = d[0] | (digits == 2 ? uint64_t(d[1]) << 32 : 0);
          return negative ? -int64_t(v) : int64_t(v);
        }
      }
    }
    ok = false;
    return 0;
  }
  int64_t fixnum(size_t i) {
    lisp_obj x = raw(i);
    if (fixnump(x)) return fixnum_value(x);
    ok = false;
    return 0;
  }
  const char* path(size_t i) { return reinterpret_cast<const char*>(integer(i)); }
};

template <class F>
auto released(uint64_t block, F&& f) {
  uint64_t record = reinterpret_cast<uint64_t>(threadctl_from_block(block));
  zyl_thread_synch_lisp_to_foreign(record);
  auto v = f();
  zyl_thread_synch_foreign_to_lisp(record);
  return v;
}

lisp_obj two(entry_frame* f, lisp_obj nil, int64_t error) {
  set_values(f, {nil, make_fixnum(error)}, nil);
  return nil;
}

lisp_obj errno_check(entry_frame* f, lisp_obj nil, lisp_obj result) {
  int e = *_errno();
  return e != 0 ? two(f, nil, e) : result;
}

// A count result: n >= 0, or nil and the error number encoded in n.
lisp_obj count_result(entry_frame* f, lisp_obj nil, int64_t n) {
  return n >= 0 ? make_fixnum(n) : two(f, nil, -(n + 10));
}

}  // namespace

extern "C" lisp_obj filesys_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  const lisp_obj t = nil - GC_T_SYMBOL_REF;
  operands a{f};
  int64_t op = a.fixnum(0);
  // A read, the call a stream makes per buffer full, sets the error word
  // itself on every path.
  if (op == 9 && a.ok) {
    int64_t p = a.fixnum(1), start = a.fixnum(3), count = a.fixnum(4);
    if (a.ok) return count_result(f, nil, cl_read(int(p), a.raw(2), start, count));
  }
  *_errno() = 0;
  auto bad = [&] { return two(f, nil, CRT_EINVAL); };
  switch (a.ok ? op : -1) {
    case 0: {
      const char* p = a.path(1);
      if (!a.ok) return bad();
      int64_t r = released(tb, [&] { return cl_existsp(p); });
      return errno_check(f, nil, r ? t : nil);
    }
    case 1: {
      const char* p = a.path(1);
      lisp_obj in = a.raw(2), out = a.raw(3), flags = a.raw(4);
      if (!a.ok || !fixnump(flags)) return bad();
      int64_t r = released(tb, [&] { return cl_open(p, in, out, flags); });
      return errno_check(f, nil, lisp_obj(r));
    }
    case 3: {
      int64_t p = a.fixnum(1);
      if (!a.ok) return bad();
      released(tb, [&] { return cl_close(int(p)); });
      return errno_check(f, nil, t);
    }
    case 5: {
      int64_t p = a.integer(1), offset = a.integer(2), origin = a.integer(3);
      if (!a.ok) return bad();
      int64_t r = released(tb, [&] { return cl_seek(int(p), offset, int(origin)); });
      return r < 0 ? two(f, nil, *_errno()) : make_fixnum(r);
    }
    case 7:
      return make_fixnum(512);
    case 8:
    case 18: {
      int64_t p = a.fixnum(1), start = a.fixnum(3), count = a.fixnum(4);
      if (!a.ok) return bad();
      lisp_obj buffer = a.raw(2);
      if (op == 8) return count_result(f, nil, cl_write(int(p), buffer, start, count));
      int64_t n = cl_select_read(int(p), buffer, start, count);
      return n == -1 ? nil : count_result(f, nil, n);
    }
    case 10:
    case 11: {
      lisp_obj record = a.raw(2);
      int64_t r;
      if (op == 10) {
        const char* p = a.path(1);
        if (!a.ok || record & 7) return bad();
        r = cl_stat(p, reinterpret_cast<uint64_t*>(record));
      } else {
        int64_t p = a.fixnum(1);
        if (!a.ok || record & 7) return bad();
        r = cl_fnstat(int(p), reinterpret_cast<uint64_t*>(record));
      }
      return errno_check(f, nil, r ? record : nil);
    }
    case 12: {
      const char* p = a.path(1);
      if (!a.ok) return bad();
      released(tb, [&] { return cl_delete(p); });
      return errno_check(f, nil, t);
    }
    case 13:
    case 27: {
      const char *from = a.path(1), *to = a.path(2);
      if (!a.ok) return bad();
      int64_t r = released(tb, [&] { return op == 13 ? cl_rename(from, to) : cl_set_time_from_file(from, to); });
      return errno_check(f, nil, r == 0 ? make_fixnum(0) : nil);
    }
    case 14: {
      const char* p = a.path(1);
      if (!a.ok) return bad();
      int64_t token = released(tb, [&] { return cl_opendir(p); });
      return errno_check(f, nil, make_fixnum(token));
    }
    case 15: {
      int64_t token = a.integer(1);
      if (!a.ok) return bad();
      const char* name = released(tb, [&] { return cl_readdir(token); });
      return errno_check(f, nil, make_fixnum(int64_t(reinterpret_cast<uintptr_t>(name))));
    }
    case 16: {
      int64_t token = a.integer(1);
      if (!a.ok) return bad();
      released(tb, [&] {
        cl_closedir(token);
        return 0;
      });
      return nil;
    }
    case 20:
      return t;
    case 24:
      return make_fixnum(0);
    case 26: {
      const char* p = a.path(1);
      int64_t flags = a.integer(2);
      if (!a.ok) return bad();
      int64_t r = released(tb, [&] { return cl_create_x(p, flags); });
      return errno_check(f, nil, lisp_obj(r));
    }
    case 29: {
      const char* p = a.path(1);
      int64_t mode = a.integer(2);
      if (!a.ok) return bad();
      released(tb, [&] { return cl_chmod(p, int(mode)); });
      return errno_check(f, nil, make_fixnum(0));
    }
    default: {
      if (!a.ok) return bad();
      lisp_obj r = raise_internal_error(tb, InternalError::UnhandledCase, {nil});
      return errno_check(f, nil, r);
    }
  }
}
