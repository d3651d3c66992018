// Argument processing behind the runtime-entry adapter: the rest-list
// builders (lisp_list, restify2, st_restify), the keyword scanners (kwdscan,
// kwdscanb), the function-constant accessors and the marker function object
// of undeffunc frames.
//
// Rooting: allocation may stop for a collection, so the list under
// construction lives in root word 0 of the entry frame and every argument is
// read again from its (rooted) argument word after each allocation. The
// keyword scanners raise their internal errors before or after the scan,
// never in the middle, so the scan itself holds raw pointers safely.
#include <cstdint>

#include "global_table.h"
#include "kernel/calls/calls_cells.h"
#include "kernel/calls/heap_hooks.h"
#include "runtime_entry.h"
#include "type_table.h"

using namespace lisp;

namespace {

lisp_obj& car_of(lisp_obj cons) { return *reinterpret_cast<lisp_obj*>(cons - 0x11); }
lisp_obj& cdr_of(lisp_obj cons) { return *reinterpret_cast<lisp_obj*>(cons - 0x9); }


// A fresh list of n words at words[0..n), built from the last word so the
// list keeps their order. words must lie where the collector updates them.
lisp_obj list_of_words(entry_frame* f, uint64_t block, lisp_obj nil, const lisp_obj* words,
                       size_t n) {
  f->root(0) = nil;
  for (size_t i = n; i-- > 0;) {
    // The cons first: a collection there moves the word and the list, so
    // both are read only after it.
    uint64_t s = zyl_calls_allocate(block, 16, TAG_CONS);
    auto* w = reinterpret_cast<lisp_obj*>(s);
    w[0] = words[i];
    w[1] = f->root(0);
    f->root(0) = tagged_reference(s, TAG_CONS);
  }
  return f->root(0);
}

}  // namespace

extern "C" {

lisp_obj lisp_list_body(entry_frame* f, uint64_t block, lisp_obj nil) {
  return list_of_words(f, block, nil, &f->arg(0), f->nargs());
}

// rcx (left in values[0]) the address of the first word, rax the count.
lisp_obj restify2_body(entry_frame* f, uint64_t block, lisp_obj nil) {
  const lisp_obj* words = reinterpret_cast<const lisp_obj*>(f->values[0]);
  size_t n = f->nargs();
  f->values[0] = nil;
  return list_of_words(f, block, nil, words, n);
}

// (n, address of the words, tagged address of the first cons of the area).
// Builds n - 1 conses downward from the given cons, 16-aligned, allocating
// nothing; they live as long as the caller's frame.
lisp_obj st_restify_body(entry_frame* f, uint64_t, lisp_obj nil) {
  int64_t n = fixnum_value(f->arg(0));
  if (n <= 1) return nil;
  const lisp_obj* words = reinterpret_cast<const lisp_obj*>(f->arg(1));
  uint64_t start = object_start(f->arg(2));
  if (start & 8) start -= 8;
  lisp_obj first = tagged_reference(start, TAG_CONS);
  for (int64_t i = 0; i < n - 1; ++i) {
    lisp_obj c = tagged_reference(start - 16 * uint64_t(i), TAG_CONS);
    car_of(c) = words[i];
    cdr_of(c) = i + 1 < n - 1 ? tagged_reference(start - 16 * uint64_t(i + 1), TAG_CONS) : nil;
  }
  return first;
}

}  // extern "C"

namespace {

// The scan shared by kwdscan and kwdscanb. area: fixnum-tagged address of
// (key, value) word pairs with `words` words, or a property list.
lisp_obj keyword_scan(uint64_t block, lisp_obj nil, lisp_obj* function_slot,
                      int64_t descriptor_offset, lisp_obj* area_slot, int64_t words,
                      lisp_obj* output) {
  lisp_obj area = *area_slot;
  auto descriptor = [&]() {
    return reinterpret_cast<const lisp_obj*>(*function_slot + descriptor_offset);
  };
  int64_t nkeys = fixnum_value(descriptor()[1]);
  for (int64_t i = 0; i < 2 * nkeys; ++i) output[i] = nil;
  bool memory_form = fixnump(area);
  if (memory_form ? words == 0 : area == nil) return nil;

  // Malformed areas are reported first; the scan then goes on with what is there.
  if (memory_form) {
    if (words & 1) raise_internal_error(block, InternalError::OddKeywords, {*function_slot});
  } else {
    for (lisp_obj p = area; consp(p); p = cdr_of(cdr_of(p))) {
      if (!consp(cdr_of(p))) {
        raise_internal_error(block, InternalError::OddKeywords, {*function_slot});
        break;
      }
    }
    area = *area_slot;  // the raise may have moved it
  }

  const lisp_obj* desc = descriptor();
  lisp_obj t = nil - GC_T_SYMBOL_REF;
  lisp_obj allow_key = global_cell(nil, GC_ALLOW_OTHER_KEYS_KEYWORD);
  bool allow_seen = false, allow_other = desc[0] != nil;
  lisp_obj unknown = 0;
  auto visit = [&](lisp_obj key, lisp_obj value) {
    if (key == allow_key) {
      if (!allow_seen) {
        allow_seen = true;
        if (value != nil) allow_other = true;
      }
      return;
    }
    for (int64_t k = 0; k < nkeys; ++k) {
      if (desc[2 + k] == key) {
        if (output[2 * k] == nil) {
          output[2 * k] = t;
          output[2 * k + 1] = value;
        }
        return;
      }
    }
    unknown = key;
  };
  if (memory_form) {
    const lisp_obj* w = reinterpret_cast<const lisp_obj*>(area);
    for (int64_t i = 0; i + 1 < words; i += 2) visit(w[i], w[i + 1]);
  } else {
    for (lisp_obj p = area; consp(p) && consp(cdr_of(p)); p = cdr_of(cdr_of(p)))
      visit(car_of(p), car_of(cdr_of(p)));
  }
  if (unknown != 0 && !allow_other)
    raise_internal_error(block, InternalError::UnknownKeyword, {unknown, *function_slot});
  return nil;
}

}  // namespace

extern "C" {

// rcx area, rax its word count, rdx output area, rbp descriptor offset; the
// function is word 1 of the calling frame.
lisp_obj kwdscan_body(entry_frame* f, uint64_t block, lisp_obj nil) {
  return keyword_scan(block, nil, &f->caller()->function, fixnum_value(f->symbol), &f->arg(0),
                      fixnum_value(f->arg_count), reinterpret_cast<lisp_obj*>(f->arg(1)));
}

// rcx word count, rdx function, r8 descriptor offset, r9 area, argument 5 output.
lisp_obj kwdscanb_body(entry_frame* f, uint64_t block, lisp_obj nil) {
  if (f->nargs() < 5) return nil;
  return keyword_scan(block, nil, &f->arg(1), fixnum_value(f->arg(2)), &f->arg(3),
                      fixnum_value(f->arg(0)), reinterpret_cast<lisp_obj*>(f->arg(4)));
}

}  // extern "C"

namespace {

// The word a constant index names, or null when out of range.
lisp_obj* constant_slot(lisp_obj object, lisp_obj index) {
  if (!fixnump(index) || !otherp(object)) return nullptr;
  uint64_t* w = object_words(object);
  int64_t i = fixnum_value(index), count = header_field16(w[0]);
  switch (header_type(w[0])) {
    case TYPE_CLOSURE:
      return i >= -1 && i < count ? reinterpret_cast<lisp_obj*>(&w[4 + i]) : nullptr;
    case TYPE_FUNCTION:
      return i >= 0 && i < count ? reinterpret_cast<lisp_obj*>(&w[9 + i]) : nullptr;
    default:
      return nullptr;
  }
}

lisp_obj unsigned_integer(uint64_t block, uint64_t v) {
  if (v <= uint64_t(MOST_POSITIVE_FIXNUM)) return make_fixnum(int64_t(v));
  uint64_t s = zyl_calls_allocate(block, 16, TAG_OTHER);
  uint64_t* w = reinterpret_cast<uint64_t*>(s);
  w[0] = make_header(TYPE_BIGNUM, 0, 2);
  w[1] = v;  // two 32-bit digits, least significant first
  return tagged_reference(s, TAG_OTHER);
}

}  // namespace

extern "C" {

lisp_obj function_constant_body(entry_frame* f, uint64_t block, lisp_obj nil) {
  if (f->nargs() < 2) return nil;
  lisp_obj object = f->arg(0), index = f->arg(1);
  if (!otherp(object)) return nil;
  uint64_t header = object_words(object)[0];
  uint8_t type = header_type(header);
  if (type == TYPE_GC_INFO) {
    uint64_t count = header_count(header);
    if (index == nil) return make_fixnum(int64_t(count));
    if (!fixnump(index) || fixnum_value(index) < 0 || uint64_t(fixnum_value(index)) >= count)
      return nil;
    return unsigned_integer(block, object_words(object)[8 + fixnum_value(index)]);
  }
  if (type != TYPE_CLOSURE && type != TYPE_FUNCTION) return nil;
  if (index == nil) return make_fixnum(header_field16(header));
  lisp_obj* slot = constant_slot(object, index);
  return slot ? *slot : nil;
}

lisp_obj set_function_constant_body(entry_frame* f, uint64_t, lisp_obj nil) {
  if (f->nargs() < 3) return nil;
  lisp_obj object = f->arg(0);
  if (lisp_obj* slot = constant_slot(object, f->arg(1))) calls_store_barrier(object, slot, f->arg(2));
  return nil;
}

// A function object with no constants naming the symbol in rcx, entered
// through the undefined-function trampoline: word 1 of an undeffunc frame.
lisp_obj undefined_function_frame_object_body(entry_frame* f, uint64_t block, lisp_obj nil) {
  uint64_t s = zyl_calls_allocate(block, 72, TAG_OTHER);
  uint64_t* w = reinterpret_cast<uint64_t*>(s);
  w[0] = make_header(TYPE_FUNCTION, FUNCTION_KIND_COMPILED | FUNCTION_UNDEFINED_MARK, 0);
  w[1] = global_cell(nil, GC_UNDEFFUNC_TRAMPOLINE);
  w[2] = 0;
  for (int i = 3; i < 9; ++i) w[i] = nil;
  w[3] = f->arg(0);
  return tagged_reference(s, TAG_OTHER);
}

}  // extern "C"
