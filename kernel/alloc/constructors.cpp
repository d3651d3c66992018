// The object constructors of the runtime-entry table: symbols, locatives,
// function objects, closures, records, numbers, gc_info, sysvectors, and the
// native-callable new_lisp_obj.
//
// A body that allocates twice keeps what it needs across the first
// allocation in its frame's argument or root words and re-reads them after;
// a raw pointer into an object is never held across an allocation.
#include <atomic>
#include "kernel/alloc/constructors.h"

#include "global_table.h"
#include "kernel/alloc/native_body.h"
#include "kernel/alloc/object_alloc.h"
#include "kernel/alloc/old_space.h"
#include "kernel/alloc/vectors.h"
#include "kernel/calls/heap_hooks.h"
#include "type_table.h"

using namespace lisp;

// Takes a byte count and the start of an earlier block, or 0 for none. A result of 0 means
// failure, which new_direct_sysvector_pvec turns into an internal error.
extern "C" uint64_t other_from_static(uint64_t bytes, uint64_t old);

namespace {

using IE = InternalError;

// When this returns null, *r already holds the value the caller must return in place of an object,
// hence the "if (!w) return r" after each call.
uint64_t* fixed_object(uint64_t tb, uint64_t size, lisp_obj* r) {
  return gs_object(tb, size, kPrefixOrdinary, r);
}

// Serial counters are shared by every allocating thread.
uint32_t next_serial(lisp_obj nil, unsigned cell) {
  std::atomic_ref<uint64_t> c(global_cell(nil, cell));
  uint64_t old = c.load(std::memory_order_relaxed), s;
  // A failed exchange reloads old, so the next serial is worked out again from the current count
  // and two threads do not both take the same step. The count stays within 32 bits to fit a
  // header's high half: after 0xffffffff comes 0. Relaxed order is enough because the counter
  // publishes no other data.
  do {
    s = old + 1;
    if (s > 0xffffffffu) s = 0;
  } while (!c.compare_exchange_weak(old, s, std::memory_order_relaxed));
  return uint32_t(s);
}

// Builds a closure of four fixed words (32 bytes) and n further words set to nil. fn_arg and
// env_arg are argument positions, not values; a position at or past nargs() gives nil, which is
// why callers pass 99 for "no argument".
lisp_obj special_closure(uint64_t tb, lisp_obj nil, entry_frame* f, uint64_t n, size_t fn_arg,
                         size_t env_arg) {
  lisp_obj r;
  uint64_t size;
  if (!gs_sized(tb, 32, n, 8, &size, &r)) return r;
  uint64_t* w = fixed_object(tb, size, &r);
  if (!w) return r;
  w[0] = make_header(TYPE_CLOSURE, 0, uint16_t(n));
  w[1] = global_cell(nil, GC_CLOSURE_TRAMPOLINE);
  // The arguments are read from the frame only now, after the allocation, because a collection
  // during it may have moved what they refer to.
  w[2] = fn_arg < f->nargs() ? f->arg(fn_arg) : nil;
  w[3] = env_arg < f->nargs() ? f->arg(env_arg) : nil;
  for (uint64_t i = 0; i < n; ++i) w[4 + i] = nil;
  return other_reference(w);
}

// The function object of a compiled or byte-compiled body: constants copied
// from the list, at most n of them (the list may be longer or improper).
lisp_obj function_with_constants(entry_frame* f, uint64_t tb, lisp_obj nil, uint8_t kind) {
  lisp_obj r;
  uint64_t n;
  if (!gs_count_argument(tb, f->arg(2), &n, &r)) return r;
  lisp_obj fn = gs_new_function(tb, n, kind);
  // gs_new_function returns its error value in the same way as an object, so anything without the
  // other tag is passed straight on.
  if (!otherp(fn)) return fn;
  // Holding a raw pointer is allowed from here on because nothing below allocates.
  uint64_t* w = object_words(fn);
  lisp_obj code = f->arg(0);
  w[4] = code;
  // A compiled function is entered through its own code, so the trampoline that gs_new_function
  // put in word 1 is replaced. A byte-compiled one keeps its trampoline.
  if (kind == FUNCTION_KIND_COMPILED) w[1] = code - 2;
  lisp_obj l = f->arg(1);
  // A cons reference is its cell + 0x11, so the car is at -0x11 and the cdr at -0x9. The walk
  // stops at n constants or at the first non-cons, whichever comes first; with n = 3 and a
  // two-element list, the third constant keeps the nil from gs_new_function.
  for (uint64_t i = 0; i < n && consp(l); ++i, l = *reinterpret_cast<lisp_obj*>(l - 0x9))
    w[9 + i] = *reinterpret_cast<lisp_obj*>(l - 0x11);
  (void)nil;
  return fn;
}

// Arguments that were not passed become nil. Word 3 only fills the object up to 32 bytes, and is
// written because new space is not cleared beforehand.
lisp_obj two_word_record(entry_frame* f, uint64_t tb, lisp_obj nil, uint8_t type) {
  lisp_obj r;
  uint64_t* w = fixed_object(tb, 32, &r);
  if (!w) return r;
  w[0] = type;
  w[1] = f->nargs() > 0 ? f->arg(0) : nil;
  w[2] = f->nargs() > 1 ? f->arg(1) : nil;
  w[3] = 0;
  return other_reference(w);
}

// Remote objects (a in word 1, b in word 3) and standard instances (a and b
// in words 1 and 2): a serial in the header's high half.
lisp_obj serial_record(entry_frame* f, uint64_t tb, lisp_obj nil, uint8_t type, unsigned counter) {
  lisp_obj r;
  uint64_t* w = fixed_object(tb, 32, &r);
  if (!w) return r;
  // The serial is drawn after the allocation has succeeded, so a failed call uses none up.
  w[0] = make_header(type, 0, 0, next_serial(nil, counter));
  bool remote = type == TYPE_REMOTE_OBJECT;
  w[1] = f->arg(0);
  // The second argument goes to word 3 of a remote object but word 2 of an instance; the next line
  // puts nil in whichever of the two is left.
  w[remote ? 3 : 2] = f->arg(1);
  w[remote ? 2 : 3] = nil;
  return other_reference(w);
}

}  // namespace

lisp_obj gs_new_symbol(uint64_t tb, const rooted& name, lisp_obj hash, const rooted& scratch) {
  lisp_obj nil = globs[1];
  lisp_obj vv;
  uint64_t* v = gs_object(tb, 16 + 2 * 8, kPrefixOrdinary, &vv);
  if (!v) return vv;
  v[0] = TYPE_SYMBOL_VALUE_VECTOR;
  v[1] = make_fixnum(2);
  // The value vector must hold valid references before the symbol is allocated, as a collection
  // may scan it then. The symbol itself is filled in at the end.
  v[2] = v[3] = nil;
  lisp_obj r;
  // The second allocation may move the vector, so it is kept in the rooted scratch word and read
  // back afterwards; v must not be used past this point. Scratch is then reset to nil so that it
  // does not keep the vector alive.
  scratch.set(other_reference(v));
  uint64_t* s = gs_object(tb, 64, kPrefixOrdinary, &r);
  if (!s) return r;
  lisp_obj vector = scratch.get();
  scratch.set(nil);
  // Only the tag differs between the two kinds of reference; the address of the words is the same.
  lisp_obj sym = other_reference(s) - TAG_OTHER + TAG_SYMBOL;
  s[0] = TYPE_SYMBOL;
  s[1] = global_cell(nil, GC_UNBOUND_MARKER);
  s[2] = 7;
  // The hash takes the high 32 bits above the constant 7: a hash of 5 gives 0x0000000500000007. A
  // symbol whose name is nil keeps a zero high half.
  if (name.get() != nil) s[2] |= uint64_t(uint32_t(fixnum_value(hash))) << 32;
  s[3] = global_cell(nil, GC_UNDEFINED_FUNCTION_OBJECT);
  s[4] = name.get();
  s[5] = nil;
  s[6] = vector;
  s[7] = nil;
  object_words(vector)[2] = sym;
  object_words(vector)[3] = sym;
  return sym;
}

// Nine fixed words (72 bytes) come first and the constants start at word 9. Word 1 gets a
// trampoline suited to a function without code, which function_with_constants and
// make_interp_function_obj_body overwrite when they have a better entry.
lisp_obj gs_new_function(uint64_t tb, uint64_t n, uint8_t kind) {
  lisp_obj nil = globs[1];
  lisp_obj r;
  uint64_t size;
  if (!gs_sized(tb, 72, n, 8, &size, &r)) return r;
  uint64_t* w = fixed_object(tb, size, &r);
  if (!w) return r;
  w[0] = make_header(TYPE_FUNCTION, kind, uint16_t(n));
  w[1] = global_cell(
      nil, kind == FUNCTION_KIND_BYTE_COMPILED ? GC_BYTE_CODE_TRAMPOLINE : GC_UNDEFFUNC_TRAMPOLINE);
  // The serial fills the high half of word 2, and gs_macro_function later ORs its template mark
  // into the same word, so updates must keep the other bits.
  w[2] = uint64_t(next_serial(nil, GC_FUNCTION_SERIAL)) << 32;
  w[3] = w[4] = w[5] = nil;
  w[6] = global_cell(nil, GC_DEFAULT_GC_INFO);
  w[7] = w[8] = make_fixnum(0);
  for (uint64_t i = 0; i < n; ++i) w[9 + i] = nil;
  return other_reference(w);
}

lisp_obj gs_macro_function(uint64_t tb, const rooted& function) {
  lisp_obj nil = globs[1];
  lisp_obj r;
  uint64_t* w = fixed_object(tb, 32, &r);
  if (!w) return r;
  w[0] = make_header(TYPE_CLOSURE, CLOSURE_MACRO);
  w[1] = global_cell(nil, GC_SPECIAL_CALL_TRAMPOLINE);
  w[2] = function.get();
  w[3] = nil;
  lisp_obj x = function.get();
  // Follows word 2 from closure to closure until something else is reached; for a closure over a
  // closure over a function that is two steps. The limit of 1000 ends the walk on a circular
  // chain, in which case nothing is marked.
  for (int guard = 0; guard < 1000 && otherp(x) && header_type(object_words(x)[0]) == TYPE_CLOSURE;
       ++guard)
    x = object_words(x)[2];
  if (otherp(x) && header_type(object_words(x)[0]) == TYPE_FUNCTION)
    object_words(x)[2] |= FUNCTION_CLOSURE_TEMPLATE;
  return other_reference(w);
}

lisp_obj gs_new_gc_info(uint64_t tb, uint64_t n, const uint64_t a[9]) {
  lisp_obj r;
  uint64_t size;
  if (!gs_sized(tb, 64, n, 8, &size, &r)) return r;
  uint64_t* w = fixed_object(tb, size, &r);
  if (!w) return r;
  w[0] = make_short_vector_header(TYPE_GC_INFO, n);
  w[1] = a[0];
  w[2] = a[1];
  // Three fields share this word: a[2] in bits 0-15, a[3] in bits 16-23 and a[4] in bits 24-31.
  // For example 0x1234, 5 and 1 give 0x01051234. The masks keep an oversized field out of its
  // neighbours.
  w[3] = (a[2] & 0xffff) | (a[3] & 0xff) << 16 | (a[4] & 0xff) << 24;
  w[4] = a[5];
  w[5] = a[6];
  w[6] = a[7];
  w[7] = a[8];
  for (uint64_t i = 0; i < n; ++i) w[8 + i] = 0;
  return other_reference(w);
}

extern "C" {

lisp_obj new_symbol_body(entry_frame* f, uint64_t tb, lisp_obj) {
  // The name and the scratch word are both words of the frame, so a collection can update them in
  // place. The hash is a fixnum and needs no root.
  return gs_new_symbol(tb, rooted(f->arg(0)), f->arg(1), rooted(f->root(0)));
}

lisp_obj new_locative_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  lisp_obj r;
  uint64_t* w = fixed_object(tb, 32, &r);
  if (!w) return r;
  w[0] = TYPE_LOCATIVE;
  w[1] = f->arg(0);
  w[2] = f->arg(1);
  w[3] = global_cell(nil, GC_UNDEFINED_FUNCTION_OBJECT);
  // A locative carries the symbol tag although its header type is its own.
  return other_reference(w) - TAG_OTHER + TAG_SYMBOL;
}

lisp_obj new_function_body(entry_frame* f, uint64_t tb, lisp_obj) {
  lisp_obj r;
  uint64_t n;
  if (!gs_count_argument(tb, f->arg(0), &n, &r)) return r;
  return gs_new_function(tb, n, uint8_t(f->arg(1)));
}

lisp_obj new_compiled_function_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  return function_with_constants(f, tb, nil, FUNCTION_KIND_COMPILED);
}
lisp_obj new_byte_compiled_function_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  return function_with_constants(f, tb, nil, FUNCTION_KIND_BYTE_COMPILED);
}

lisp_obj make_interp_function_obj_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  lisp_obj fn = gs_new_function(tb, 0, FUNCTION_KIND_INTERPRETED);
  if (!otherp(fn)) return fn;
  // The argument is read after the allocation, and both words replace defaults set by
  // gs_new_function.
  object_words(fn)[4] = f->arg(0);
  object_words(fn)[1] = global_cell(nil, GC_INTERPRETED_TRAMPOLINE);
  return fn;
}

lisp_obj new_closure_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  lisp_obj r;
  uint64_t* w = fixed_object(tb, 32, &r);
  if (!w) return r;
  lisp_obj fn = f->arg(0);
  uint8_t flags = 0;
  if (otherp(fn) && header_type(object_words(fn)[0]) == TYPE_FUNCTION) {
    // The closure inherits the top two flag bits of its function and gains bit 2 when word 3 of
    // the function is a symbol or nil. Function flags of 0xc1 thus give 0xc0, or 0xc2 with such a
    // name. Anything other than a function object gives 0.
    flags = header_flags(object_words(fn)[0]) & 0xc0;
    lisp_obj name = object_words(fn)[3];
    if (symbol_or_nil_p(name)) flags |= 2;
  }
  w[0] = make_header(TYPE_CLOSURE, flags);
  w[1] = global_cell(nil, GC_CLOSURE_TRAMPOLINE);
  w[2] = f->arg(0);
  w[3] = f->arg(1);
  return other_reference(w);
}

lisp_obj new_special_closure_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  lisp_obj r;
  uint64_t n;
  if (!gs_count_argument(tb, f->arg(2), &n, &r)) return r;
  return special_closure(tb, nil, f, n, 0, 1);
}

lisp_obj make_spec_function_obj_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  // Position 99 leaves the environment nil. The ordinary closure header and trampoline are then
  // replaced before anyone else can see the object.
  lisp_obj c = special_closure(tb, nil, f, 0, 0, 99);
  if (!otherp(c)) return c;
  uint64_t* w = object_words(c);
  w[1] = global_cell(nil, GC_SPECIAL_CALL_TRAMPOLINE);
  w[0] = make_header(TYPE_CLOSURE, CLOSURE_SPECIAL_OPERATOR);
  return c;
}

lisp_obj make_macro_function_obj_body(entry_frame* f, uint64_t tb, lisp_obj) {
  return gs_macro_function(tb, rooted(f->arg(0)));
}

lisp_obj new_simple_vector_body(entry_frame* f, uint64_t tb, lisp_obj nil);

lisp_obj new_closure_vector_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  lisp_obj x = f->arg(1);
  // Only the fixnums 0 and 2 ask for a closure; any other second argument is a value for the first
  // element of a simple vector.
  if (x == make_fixnum(0) || x == make_fixnum(2)) {
    lisp_obj r;
    uint64_t n;
    if (!gs_count_argument(tb, f->arg(0), &n, &r)) return r;
    lisp_obj c = special_closure(tb, nil, f, n, 99, 99);
    if (!otherp(c)) return c;
    uint64_t* w = object_words(c);
    w[2] = global_cell(nil, GC_UNDEFINED_FUNCTION_OBJECT);
    // The flags are 0x84 for 0 and 0x86 for 2. The whole header is rewritten, so the count n has
    // to be given again.
    w[0] = make_header(TYPE_CLOSURE, uint8_t(0x84 + fixnum_value(x)), uint16_t(n));
    return c;
  }
  // The vector's allocation may move x, so it is kept in a root word and fetched from there
  // afterwards.
  f->root(0) = x;
  lisp_obj v = new_simple_vector_body(f, tb, nil);
  // Word 1 is the length and word 2 the first element, which an empty vector does not have.
  if (otherp(v) && object_words(v)[1] != make_fixnum(0)) object_words(v)[2] = f->root(0);
  return v;
}

lisp_obj set_fn_code_body(entry_frame* f, uint64_t, lisp_obj) {
  lisp_obj fn = f->arg(0), code = f->arg(1);
  // The function may be long-lived, unlike the fresh objects the constructors fill with plain
  // stores, so the new reference goes through the barrier.
  calls_store_barrier(fn, reinterpret_cast<lisp_obj*>(&object_words(fn)[4]), code);
  return code;
}

lisp_obj short_vector_body(entry_frame* f, uint64_t tb, lisp_obj) {
  size_t n = f->nargs();
  lisp_obj r;
  uint64_t* w = fixed_object(tb, 8 + 8 * n, &r);
  if (!w) return r;
  // The length lives in the header here, so elements start at word 1; vector_body keeps it as a
  // fixnum in word 1 and starts at word 2.
  w[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, n);
  if (n == 0) w[1] = 0;
  for (size_t i = 0; i < n; ++i) w[1 + i] = f->arg(i);
  return other_reference(w);
}

lisp_obj vector_body(entry_frame* f, uint64_t tb, lisp_obj) {
  size_t n = f->nargs();
  lisp_obj r;
  uint64_t* w = fixed_object(tb, 16 + 8 * n, &r);
  if (!w) return r;
  w[0] = TYPE_LONG_GENERAL_VECTOR;
  w[1] = make_fixnum(int64_t(n));
  for (size_t i = 0; i < n; ++i) w[2 + i] = f->arg(i);
  return other_reference(w);
}

lisp_obj new_hash_table_body(entry_frame*, uint64_t tb, lisp_obj nil) {
  lisp_obj r;
  uint64_t* w = fixed_object(tb, 96, &r);
  if (!w) return r;
  w[0] = TYPE_HASH_TABLE;
  // All twelve words are given a value one by one, since the memory arrives with old contents.
  for (int i = 1; i <= 6; ++i) w[i] = nil;
  w[7] = 0;
  w[8] = nil;
  w[9] = global_cell(nil, GC_GC_TICK);
  w[10] = 0;
  w[11] = nil;
  return other_reference(w);
}

lisp_obj make_readtable_body(entry_frame*, uint64_t tb, lisp_obj nil) {
  lisp_obj r;
  uint64_t* w = fixed_object(tb, 32, &r);
  if (!w) return r;
  w[0] = TYPE_READTABLE;
  w[1] = w[2] = w[3] = nil;
  return other_reference(w);
}

lisp_obj new_ratio_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  return two_word_record(f, tb, nil, TYPE_RATIO);
}
lisp_obj make_complex_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  return two_word_record(f, tb, nil, TYPE_COMPLEX);
}

lisp_obj new_remote_object_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  lisp_obj r = serial_record(f, tb, nil, TYPE_REMOTE_OBJECT, GC_REMOTE_SERIAL);
  // An error result must keep its own bits, so only a real object is retagged.
  return otherp(r) ? r - TAG_OTHER + TAG_REMOTE : r;
}

lisp_obj new_standard_instance_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  return serial_record(f, tb, nil, TYPE_STANDARD_INSTANCE, GC_INSTANCE_SERIAL);
}

lisp_obj cvt_vector_to_instance_body(entry_frame* f, uint64_t tb, lisp_obj) {
  lisp_obj v = f->arg(0);
  if (!otherp(v) || header_type(object_words(v)[0]) != TYPE_SHORT_GENERAL_VECTOR)
    return raise_internal_error(tb, IE::NotInstanceVector, {v});
  uint64_t& h = object_words(v)[0];
  // Changes the type in place: only the low byte of the header is replaced, so the length above
  // it, the elements and the object's identity stay. The cast keeps a larger number from spilling
  // into the length.
  h = (h & ~uint64_t{0xff}) | uint8_t(fixnum_value(f->arg(1)));
  return v;
}

lisp_obj new_gc_info_body(entry_frame* f, uint64_t tb, lisp_obj) {
  lisp_obj r;
  uint64_t n;
  if (!gs_count_argument(tb, f->arg(0), &n, &r)) return r;
  uint64_t a[9] = {};
  // Arguments 1 to 9 become raw fields 0 to 8, and those not passed stay 0. With four arguments,
  // a[0] to a[2] are set.
  for (size_t i = 0; i < 9 && i + 1 < f->nargs(); ++i) a[i] = uint64_t(fixnum_value(f->arg(i + 1)));
  return gs_new_gc_info(tb, n, a);
}

lisp_obj make_nodrix_triple_body(entry_frame*, uint64_t tb, lisp_obj) {
  lisp_obj r;
  uint64_t* w = fixed_object(tb, 64, &r);
  if (!w) return r;
  w[0] = 0x84;
  return other_reference(w);
}

lisp_obj make_nodrix_upi_body(entry_frame*, uint64_t tb, lisp_obj) {
  lisp_obj r;
  uint64_t* w = fixed_object(tb, 16, &r);
  if (!w) return r;
  w[0] = 0x83;
  return other_reference(w);
}

lisp_obj real_sysvector_body(entry_frame* f, uint64_t, lisp_obj) { return f->arg(0); }

// Binding vectors of threads: lispstatic storage, header at the block start.
lisp_obj new_direct_sysvector_pvec(uint64_t tb, uint64_t n, lisp_obj old, lisp_obj init) {
  lisp_obj nil = globs[1];
  uint64_t bytes = 8 * n + 32;
  if (n > (uint64_t{1} << 56))
    return raise_internal_error(tb, IE::VectorTooLong, {gs_size_datum(n)});
  uint64_t* w =
      reinterpret_cast<uint64_t*>(other_from_static(bytes, old == nil ? 0 : object_start(old)));
  if (!w) return raise_internal_error(tb, IE::StaticAllocation, {gs_size_datum(bytes)});
  // The header holds the byte length after the header word, shifted above the type byte: for n =
  // 4, bytes is 64 and the length 56. init goes into word 3 alone; the words after it are not
  // written here.
  w[0] = (bytes - 8) << 8 | TYPE_SYSVECTOR;
  w[1] = make_fixnum(1);
  w[2] = make_fixnum(0);
  w[3] = init;
  return other_reference(w);
}

namespace {
lisp_obj new_lisp_obj_body(native_body_frame* f, uint64_t tb, lisp_obj nil, uint64_t type,
                           uint64_t size, uint64_t extra) {
  switch (type) {
    case TYPE_SYMBOL:
      // For a symbol, size is really the reference of its name. It arrives as a raw integer the
      // stack scan cannot see, so it must be in a root word before anything allocates.
      f->root(0) = size;
      return gs_new_symbol(tb, rooted(f->root(0)), make_fixnum(int64_t(extra & 0xffffffff)),
                           rooted(f->root(1)));
    case TYPE_CODE_VECTOR:
      return gs_new_code_vector(tb, make_fixnum(int64_t(size)), nil);
    case 0x65:
    case 0x75:
    case 0x7d:
    case 0x7f:
    case 0xf0:
    case 0x70:
      // Compared as unsigned, so a negative native size arrives as a huge number and is refused
      // here, before make_fixnum could change its value.
      if (size > uint64_t(MOST_POSITIVE_FIXNUM))
        return raise_internal_error(tb, IE::SubscriptRange, {gs_size_datum(size)});
      return gs_make_svector(tb, make_fixnum(int64_t(size)), make_fixnum(int64_t(type)), nil);
    default:
      // The switch compares the full 64-bit type but the error reports only its low byte: 0x1065
      // is refused and shown as 0x65.
      return raise_internal_error(tb, IE::UnhandledCase, {make_fixnum(int64_t(type & 0xff))});
  }
}
}  // namespace

// Native-callable: a new object of the type, size and extra given as raw
// integers (see the type list above); the thread keeps the heap afterwards.
lisp_obj new_lisp_obj(uint64_t type, uint64_t size, uint64_t extra) {
  // The result is 0, not a Lisp reference, when the thread has no thread block.
  return zyl_native_body_call(new_lisp_obj_body, type, size, extra);
}

}  // extern "C"
