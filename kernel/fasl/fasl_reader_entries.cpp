// The fasl reader's runtime entries for Lisp callers: the item readers
// (fasl_symbol, fasl_string, fasl_gensym, fasl_vector, fasl_integer,
// fasl_bignum, fasl_function, fasl_postfunction, fasl_cversion,
// fasl_version, fasl_contents, cached_or_heap_codevec,
// cached_or_heap_gc_info) over a stream record (fasl_stream.h), and the
// helpers alloc_lsymtab, efun, lispeval, fasl_addob, fasl_ustr_to_str and
// stringsizeprt.
//
// Invariants:
//  - Each item reader reads and checks its operands as the loader does
//    (fasl_read_item): a count the stream cannot back, a table index past
//    its table or an item of the wrong kind gives the load result 14 (as a
//    fixnum) before anything is allocated or written; items built go on the
//    calling thread's operand stack, as in a load.
//  - Lisp objects live only in the caller's argument words and the
//    adapter's root words across allocations and calls into Lisp.
//  - Flags are false when nil or fixnum 0; a pass is nil (the normal pass),
//    1 (sizing) or 2 (carving).
#include <algorithm>
#include <cstring>
#include <vector>

#include "global_table.h"
#include "kernel/alloc/constructors.h"
#include "kernel/alloc/vectors.h"
#include "kernel/calls/heap_hooks.h"
#include "kernel/calls/native_entry.h"
#include "kernel/fasl/fasl_encoding.h"
#include "kernel/fasl/fasl_hook_cells.h"
#include "kernel/fasl/fasl_loader.h"
#include "kernel/fasl/fasl_names.h"
#include "kernel/fasl/fasl_operand_stack.h"
#include "kernel/fasl/fasl_stream.h"
#include "kernel/os/kernel_messages.h"
#include "runtime_entry.h"
#include "threadctl.h"
#include "type_table.h"

using namespace lisp;

extern "C" lisp_obj addob(lisp_obj name, uint64_t length, uint64_t package, uint64_t mode);

namespace {

constexpr uint64_t kLocalTableStart = 30;

lisp_obj arg_or(entry_frame* f, size_t i, lisp_obj fallback) { return i < f->nargs() ? f->arg(i) : fallback; }
bool flag(lisp_obj x, lisp_obj nil) { return x != nil && x != make_fixnum(0); }
bool of_type(lisp_obj x, uint8_t type) { return otherp(x) && header_type(*object_words(x)) == type; }
// The length word of a long vector (general vectors and strings here).
uint64_t long_length(lisp_obj v) { return uint64_t(fixnum_value(object_words(v)[1])); }
uint64_t general_length(lisp_obj v) { return of_type(v, TYPE_LONG_GENERAL_VECTOR) ? long_length(v) : 0; }
lisp_obj result(int r, lisp_obj nil) { return r == fasl_ok ? nil : make_fixnum(r); }

// Items on the calling thread's operand stack (its depth bounds what an
// item may pop).
uint64_t stack_depth(uint64_t tb) {
  uint64_t n = 0;
  for (lisp_obj c = threadctl_from_block(tb)->fasl_operand_stack; consp(c); ++n)
    c = *reinterpret_cast<lisp_obj*>(c + word_displacement(TAG_CONS, 1));
  return n;
}

// The pass indicator: nil 0, fixnums 1 and 2; anything else -1.
int pass_of(lisp_obj x, lisp_obj nil) {
  if (x == nil) return 0;
  if (x == make_fixnum(1) || x == make_fixnum(2)) return int(fixnum_value(x));
  return -1;
}

void clear_roots(entry_frame* f, lisp_obj nil) {
  for (size_t i = 0; i < kFaslRootCount; ++i) f->root(i) = nil;
}

struct item_call {
  int opcode;
  size_t swap = SIZE_MAX, load = SIZE_MAX, pass = SIZE_MAX, table = SIZE_MAX, mode = SIZE_MAX,
               verbose = SIZE_MAX;
  uint64_t fill = 0;
  uint64_t machine_id = 0;
};

// One item read from the stream in argument 0 and built; the load result
// (fasl_ok when it loaded), cx as the item left it.
int read_item(entry_frame* f, uint64_t tb, lisp_obj nil, const item_call& c, fasl_item_context& cx) {
  auto at = [&](size_t i) { return i == SIZE_MAX ? nil : arg_or(f, i, nil); };
  int pass = pass_of(at(c.pass), nil);
  lisp_obj mode = at(c.mode);
  if (f->nargs() < 1 || pass < 0) return fasl_corrupt;
  if (mode != nil && !(fixnump(mode) && fixnum_value(mode) >= 0 && fixnum_value(mode) <= 2))
    return fasl_corrupt;
  fasl_stream_source in(&f->arg(0), nil);
  if (!in.valid()) return fasl_corrupt;
  clear_roots(f, nil);
  lisp_obj table = at(c.table);
  f->root(kFaslRootPackages) = of_type(table, TYPE_LONG_GENERAL_VECTOR) ? table : nil;
  cx.opcode = c.opcode;
  cx.swap = flag(at(c.swap), nil);
  cx.load = c.load == SIZE_MAX || flag(at(c.load), nil);
  cx.pass = pass;
  cx.machine_id = c.machine_id;
  cx.stack_depth = stack_depth(tb);
  cx.package_size = general_length(f->root(kFaslRootPackages));
  cx.package_fill = c.fill;
  int r = fasl_build_item(&f->root(0), tb, nil, in, cx, mode == nil ? 0 : int(fixnum_value(mode)),
                          flag(at(c.verbose), nil));
  clear_roots(f, nil);
  return r;
}

lisp_obj read_item_entry(entry_frame* f, uint64_t tb, lisp_obj nil, const item_call& c) {
  fasl_item_context cx;
  return result(read_item(f, tb, nil, c, cx), nil);
}

// An opcode given as a fixnum, one of `allowed`.
int opcode_arg(lisp_obj x, std::initializer_list<int> allowed) {
  if (!fixnump(x)) return -1;
  int64_t c = fixnum_value(x);
  return std::find(allowed.begin(), allowed.end(), c) != allowed.end() ? int(c) : -1;
}

// A built item handed back to the caller rather than left on the stack.
lisp_obj popped(uint64_t tb, lisp_obj nil) { return fasl_pop(tb, nil); }

}  // namespace

extern "C" {

// (stream, thread, opcode, swap, package table, load, pass, bottom cons,
// conversion mode, verbose) -> nil or a load result.
lisp_obj fasl_symbol_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  int op = opcode_arg(arg_or(f, 2, nil), {0x03, 0x07});
  if (op < 0) return make_fixnum(fasl_corrupt);
  return read_item_entry(f, tb, nil, {.opcode = op, .swap = 3, .load = 5, .pass = 6, .table = 4,
                                      .mode = 8, .verbose = 9});
}

// (stream, thread, swap, load, pass, bottom cons, verbose).
lisp_obj fasl_string_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  return read_item_entry(f, tb, nil, {.opcode = 0x04, .swap = 2, .load = 3, .pass = 4, .verbose = 6});
}

// (stream, thread, swap, load, pass, package table, bottom cons, conversion
// mode, fill index) -> the new fill index, or nil when the item failed.
lisp_obj fasl_gensym_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  lisp_obj fill = arg_or(f, 8, nil);
  if (!fixnump(fill) || fixnum_value(fill) < 0) return nil;
  fasl_item_context cx;
  int r = read_item(f, tb, nil,
                    {.opcode = 0x41, .swap = 2, .load = 3, .pass = 4, .table = 5, .mode = 7,
                     .fill = uint64_t(fixnum_value(fill))},
                    cx);
  return r == fasl_ok ? make_fixnum(int64_t(cx.package_fill)) : nil;
}

// (stream, thread, swap, load, pass) each.
lisp_obj fasl_vector_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  return read_item_entry(f, tb, nil, {.opcode = 0x16, .swap = 2, .load = 3, .pass = 4});
}
lisp_obj fasl_integer_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  return read_item_entry(f, tb, nil, {.opcode = 0x3B, .swap = 2, .load = 3, .pass = 4});
}
lisp_obj fasl_bignum_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  return read_item_entry(f, tb, nil, {.opcode = 0x17, .swap = 2, .load = 3, .pass = 4});
}
lisp_obj fasl_postfunction_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  return read_item_entry(f, tb, nil, {.opcode = 0x44, .swap = 2, .load = 3, .pass = 4});
}

// (stream, thread, opcode, swap, load, pass).
lisp_obj fasl_function_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  int op = opcode_arg(arg_or(f, 2, nil), {0x28, 0x2E, 0x2F});
  if (op < 0) return make_fixnum(fasl_corrupt);
  return read_item_entry(f, tb, nil, {.opcode = op, .swap = 3, .load = 4, .pass = 5});
}

// (stream, swap, bottom cons, machine id).
lisp_obj fasl_cversion_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  lisp_obj m = arg_or(f, 3, make_fixnum(0));
  uint64_t id = fixnump(m) ? uint64_t(fixnum_value(m)) : 1;
  return read_item_entry(f, tb, nil, {.opcode = 0x29, .swap = 1, .machine_id = id});
}

// (stream, swap, release differs) -> (result or nil, machine id, swap,
// release differs, deferred code or nil).
lisp_obj fasl_version_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  reserve_values(tb, 5, nil);
  fasl_item_context cx;
  cx.release_differs = flag(arg_or(f, 2, nil), nil);
  int r = read_item(f, tb, nil, {.opcode = 0x2A, .swap = 1}, cx);
  lisp_obj t = nil - 0x7e;  // t lies at nil - 0x7e
  set_values(f,
             {result(r, nil), make_fixnum(int64_t(cx.machine_id)), cx.swap ? t : nil,
              cx.release_differs ? t : nil, cx.deferred ? make_fixnum(cx.deferred) : nil},
             nil);
  return f->values[0];
}

// (stream, fasl start, swap, package table, section selector, offsets
// vector) -> (end, package table, offsets vector, position of the selected
// section: nil when none is selected, 0 when it is absent); end nil when the
// table is cut short or names more than the stream holds.
lisp_obj fasl_contents_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  auto answer = [&](lisp_obj end, lisp_obj position) {
    set_values(f, {end, arg_or(f, 3, nil), arg_or(f, 5, nil), position}, nil);
    return f->values[0];
  };
  lisp_obj start = arg_or(f, 1, nil);
  if (f->nargs() < 2 || !fixnump(start) || fixnum_value(start) < 0) return answer(nil, nil);
  uint64_t n, length, packages, offset;
  std::vector<uint32_t> offsets;
  {
    fasl_stream_source in(&f->arg(0), nil);
    fasl_decoder d{in, flag(arg_or(f, 2, nil), nil)};
    if (!in.valid() || !d.u16(n) || n < 2 || 4 * n > in.left() || !d.u32(length) || !d.u32(packages))
      return answer(nil, nil);
    // Every package-table entry comes from an item of the fasl.
    if (packages > length) return answer(nil, nil);
    for (uint64_t i = 2; i < n; ++i) {
      if (!d.le32(offset)) return answer(nil, nil);
      offsets.push_back(uint32_t(offset));
    }
  }
  lisp_obj end = make_fixnum(fixnum_value(start) + int64_t(length));
  if (f->nargs() > 3 && general_length(f->arg(3)) < packages) {
    lisp_obj table = gs_make_svector(tb, make_fixnum(int64_t(packages)), make_fixnum(TYPE_LONG_GENERAL_VECTOR), nil);
    if (!of_type(table, TYPE_LONG_GENERAL_VECTOR)) return answer(nil, nil);
    f->arg(3) = table;
  }
  lisp_obj selector = arg_or(f, 4, nil);
  if (selector == nil || f->nargs() < 6) return answer(end, nil);
  lisp_obj words = gs_make_svector(tb, make_fixnum(int64_t(offsets.size())), make_fixnum(TYPE_LONG_UB32_VECTOR), nil);
  if (!of_type(words, TYPE_LONG_UB32_VECTOR)) return answer(nil, nil);
  if (!offsets.empty())
    std::memcpy(reinterpret_cast<uint8_t*>(words + LONG_VECTOR_DATA_DISPLACEMENT), offsets.data(),
                4 * offsets.size());
  f->arg(5) = words;
  const unsigned cells[] = {GC_LOAD_XREF_INFO, GC_LOAD_SOURCE_FILE_INFO, GC_LOAD_SOURCE_DEBUG_INFO};
  for (size_t i = 0; i < 3; ++i) {
    if (selector != lisp_obj(global_cell(nil, cells[i]))) continue;
    uint32_t at = i < offsets.size() ? offsets[i] : 0;
    return answer(end, make_fixnum(at ? fixnum_value(start) + at : 0));
  }
  return answer(end, nil);
}

// (size, sum, unlinked, stream, swap, pass, carving state, trace) -> a code
// vector, nil in the sizing pass, or a load result.
lisp_obj cached_or_heap_codevec_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  if (f->nargs() < 4 || !fixnump(f->arg(0)) || fixnum_value(f->arg(0)) < 0 || !fixnump(f->arg(1)))
    return make_fixnum(fasl_corrupt);
  int pass = pass_of(arg_or(f, 5, nil), nil);
  if (pass < 0) return make_fixnum(fasl_corrupt);
  fasl_stream_source in(&f->arg(3), nil);
  fasl_item it;
  it.n = uint64_t(fixnum_value(f->arg(0)));
  if (!in.valid() || it.n > in.left()) return make_fixnum(fasl_corrupt);
  it.opcode = flag(arg_or(f, 2, nil), nil) ? 0x34 : 0x08;
  it.a = uint64_t(fixnum_value(f->arg(1)));
  it.swapped = flag(arg_or(f, 4, nil), nil);
  it.pass = pass;
  it.source = &in;
  clear_roots(f, nil);
  lisp_obj carving = arg_or(f, 6, nil);
  f->root(kFaslRootCarving) = of_type(carving, TYPE_LONG_GENERAL_VECTOR) ? carving : nil;
  uint64_t end = in.tell() + it.n;
  int r = fasl_build_read_item(&f->root(0), tb, nil, it);
  lisp_obj built = f->root(kFaslRootBuilt);
  clear_roots(f, nil);
  if (r != fasl_ok) return make_fixnum(r);
  if (in.tell() < end) in.skip(end - in.tell());
  if (pass == 1) return nil;
  return pass == 2 ? built : popped(tb, nil);
}

// (entries, byte count, sum, stream, swap) -> a gc-info object or a load
// result.
lisp_obj cached_or_heap_gc_info_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  if (f->nargs() < 4 || !fixnump(f->arg(0)) || !fixnump(f->arg(1)) || !fixnump(f->arg(2)))
    return make_fixnum(fasl_corrupt);
  int64_t entries = fixnum_value(f->arg(0)), bytes = fixnum_value(f->arg(1));
  fasl_stream_source in(&f->arg(3), nil);
  if (!in.valid() || entries < 0 || bytes != 8 * entries + 56 || uint64_t(bytes) > in.left())
    return make_fixnum(fasl_corrupt);
  std::vector<uint8_t> data(size_t(bytes), 0);
  if (!in.read(data.data(), data.size())) return make_fixnum(fasl_eof_inside);
  fasl_item it;
  it.opcode = 0x3D;
  it.n = uint64_t(entries);
  it.a = uint64_t(fixnum_value(f->arg(2)));
  it.swapped = flag(arg_or(f, 4, nil), nil);
  it.bytes = data;
  clear_roots(f, nil);
  int r = fasl_build_read_item(&f->root(0), tb, nil, it);
  clear_roots(f, nil);
  return r == fasl_ok ? popped(tb, nil) : make_fixnum(r);
}

// (table or nil) -> a table of 30 entries, or twice as long with the old
// entries copied; nil for anything but nil or a general vector.
lisp_obj alloc_lsymtab_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  lisp_obj old = arg_or(f, 0, nil);
  if (old != nil && !of_type(old, TYPE_LONG_GENERAL_VECTOR)) return nil;
  uint64_t n = old == nil ? kLocalTableStart : std::max<uint64_t>(2 * general_length(old), 1);
  lisp_obj table = gs_make_svector(tb, make_fixnum(int64_t(n)), make_fixnum(TYPE_LONG_GENERAL_VECTOR), nil);
  if (!of_type(table, TYPE_LONG_GENERAL_VECTOR)) return nil;
  old = arg_or(f, 0, nil);  // the collection may have moved it
  for (uint64_t i = 0, m = general_length(old); i < m; ++i) {
    auto* slot = reinterpret_cast<lisp_obj*>(object_words(table) + 2 + i);
    calls_store_barrier(table, slot, object_words(old)[2 + i]);
  }
  return table;
}

// (function) -> its value called with no arguments.
lisp_obj efun_body(entry_frame* f, uint64_t, lisp_obj nil) {
  if (f->nargs() < 1) return nil;
  return lisp_obj(zyl_call_lisp(f->arg(0), 0, nullptr, nullptr));
}

// (form) -> its value: the evaluator of the eval-symbol cell; while there is
// none, a symbol's value (nil's is nil), and any other form goes to the
// undefined-function object, which signals the error.
lisp_obj lispeval_body(entry_frame* f, uint64_t, lisp_obj nil) {
  lisp_obj form = arg_or(f, 0, nil);
  lisp_obj eval = lisp_obj(global_cell(nil, GC_FASL_EVAL_SYMBOL));
  if (hook_defined(nil, eval)) return lisp_obj(zyl_call_lisp(eval, 1, &f->arg(0), nullptr));
  if (form == nil) return nil;
  if ((form & TAG_MASK) == TAG_SYMBOL) return symbol_words(form)[1];
  lisp_obj undefined = lisp_obj(global_cell(nil, GC_UNDEFINED_FUNCTION_OBJECT));
  if (!hook_defined(nil, undefined)) return nil;
  return lisp_obj(zyl_call_lisp(undefined, 1, &f->arg(0), nullptr));
}

// (name, length, package number, flag) -> the start-up oblist's symbol; nil
// when there is no oblist or the name is no string of that length.
lisp_obj fasl_addob_body(entry_frame* f, uint64_t, lisp_obj nil) {
  if (f->nargs() < 4) return nil;
  lisp_obj name = f->arg(0), length = f->arg(1), package = f->arg(2), mode = f->arg(3);
  if (!of_type(name, TYPE_LONG_STRING) || !fixnump(length) || !fixnump(package) || !fixnump(mode))
    return nil;
  if (fixnum_value(length) < 0 || uint64_t(fixnum_value(length)) > long_length(name)) return nil;
  if (!of_type(lisp_obj(global_cell(nil, GC_OBLIST_VECTOR)), TYPE_LONG_GENERAL_VECTOR)) return nil;
  return addob(name, uint64_t(fixnum_value(length)), uint64_t(fixnum_value(package)),
               uint64_t(fixnum_value(mode)));
}

// (scratch, n, mode) -> a string of the n UTF-8 bytes the scratch string
// holds as raw storage; nil when they do not fit it or end inside a
// sequence.
lisp_obj fasl_ustr_to_str_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  if (f->nargs() < 3 || !of_type(f->arg(0), TYPE_LONG_STRING) || !fixnump(f->arg(1)) || !fixnump(f->arg(2)))
    return nil;
  int64_t n = fixnum_value(f->arg(1)), mode = fixnum_value(f->arg(2));
  if (n < 0 || uint64_t(n) > 2 * long_length(f->arg(0)) || mode < 0 || mode > 2) return nil;
  // Copied out first: the new string may move the scratch.
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(f->arg(0) + LONG_VECTOR_DATA_DISPLACEMENT);
  std::vector<uint8_t> copy(bytes, bytes + n);
  lisp_obj s = fasl_ustr_to_str(tb, nil, copy, int(mode));
  return otherp(s) ? s : nil;
}

// (characters, length): the low byte of each of the first length
// characters of the string.
lisp_obj stringsizeprt_body(entry_frame* f, uint64_t, lisp_obj nil) {
  if (f->nargs() < 2 || !of_type(f->arg(0), TYPE_LONG_STRING) || !fixnump(f->arg(1))) return nil;
  uint64_t n = std::min<uint64_t>(uint64_t(std::max<int64_t>(fixnum_value(f->arg(1)), 0)),
                                  long_length(f->arg(0)));
  const auto* units = reinterpret_cast<const uint16_t*>(f->arg(0) + LONG_VECTOR_DATA_DISPLACEMENT);
  for (uint64_t i = 0; i < n; ++i) zylprintf("%c", char(units[i]));
  return nil;
}

}  // extern "C"
