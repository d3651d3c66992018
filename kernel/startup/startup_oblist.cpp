// The start-up oblist of a cold build: addob finds or adds a symbol by name
// and package number in the one hash table (global cell nil - 0x991, fixnum
// 0 in an empty entry, nil in a passed-over one), make_spec_sym makes the
// kernel's special symbols. Only the thread running the cold build uses it.
//
// The table is read through its cell at every lookup (it lives in new space
// and moves); a table with no empty entry left ends the build with a
// message instead of probing for ever; an entry that is not a symbol is
// reported and passed over.
#include <cstdio>
#include <cstring>

#include "global_table.h"
#include "kernel/alloc/constructors.h"
#include "kernel/alloc/native_body.h"
#include "kernel/alloc/vectors.h"
#include "kernel/calls/heap_hooks.h"
#include "kernel/objects/case_tables.h"
#include "kernel/startup/host_entries.h"
#include "kernel/startup/kernel_entry.h"
#include "type_table.h"

using namespace lisp;
using zyl::casetab::trie_lookup;

extern "C" {
uint32_t probes = 0, collis = 0, items = 0;
__attribute__((weak)) uint64_t init_case_mode = 0;
lisp_obj buftostr(const uint8_t* bytes, uint64_t length, uint64_t long_p, uint64_t pure_p,
                  uint64_t mode);
}

namespace {

uint16_t* units_of(lisp_obj s) {
  uint64_t* w = object_words(s);
  return reinterpret_cast<uint16_t*>(header_type(w[0]) == TYPE_LONG_STRING ? &w[2] : &w[1]);
}
uint64_t length_of(lisp_obj s) {
  uint64_t* w = object_words(s);
  return header_type(w[0]) == TYPE_LONG_STRING ? uint64_t(fixnum_value(w[1])) : w[0] >> 8;
}

uint16_t upcase(uint16_t c) {
  uint16_t u = trie_lookup(lc_to_uc_trie, c);
  return u ? u : c;
}

lisp_obj addob_body(native_body_frame* f, uint64_t tb, lisp_obj nil, uint64_t name, uint64_t length,
                    uint64_t pm) {
  int64_t package = int64_t(pm >> 8);
  uint64_t mode = pm & 0xff;
  if (package == 0) package = 7;
  f->root(0) = name;
  lisp_obj table = global_cell(nil, GC_OBLIST_VECTOR);
  uint64_t size = uint64_t(fixnum_value(object_words(table)[1]));
  uint16_t* q = units_of(name);
  uint32_t hash = sshash(reinterpret_cast<const void*>(name), length);
  uint64_t index = hash % size;
  ++probes;
  for (uint64_t n = 0;; ++n, index = (index + 1) % size) {
    if (n >= size) {
      std::fputs("The start-up symbol table is full.\n", stderr);
      lisp_exit(1);
    }
    lisp_obj e = object_words(global_cell(nil, GC_OBLIST_VECTOR))[2 + index];
    if (e == 0) break;
    if (e == nil || package == 3) continue;
    if ((e & 0xf) != TAG_SYMBOL) {
      // A damaged entry is reported and passed over, never read as a symbol.
      std::fprintf(stderr, "bad symbol in the start-up symbol table at %llu: 0x%llx\n",
                   (unsigned long long)index, (unsigned long long)e);
      ++collis;
      continue;
    }
    uint64_t* s = symbol_words(e);
    lisp_obj ename = s[4];
    int16_t epkg = int16_t(header_field16(s[0]));
    if (length_of(ename) != length || (epkg != package && !(epkg == 1 && package != 2))) {
      ++collis;
      continue;
    }
    const uint16_t* u = units_of(ename);
    bool same = true;
    for (uint64_t i = 0; i < length && same; ++i) same = u[i] == (mode == 2 ? upcase(q[i]) : q[i]);
    if (same) return e;
  }
  if (mode == 1 || mode == 2) {
    lisp_obj copy =
        gs_make_svector(tb, make_fixnum(int64_t(length)), make_fixnum(TYPE_LONG_STRING), nil);
    if (!otherp(copy)) return copy;
    std::memcpy(units_of(copy), units_of(f->root(0)), 2 * length);
    if (mode == 2) cvttoupper(units_of(copy), length);
    f->root(0) = copy;
  }
  lisp_obj sym = gs_new_symbol(tb, rooted(f->root(0)), make_fixnum(hash), rooted(f->root(1)));
  if ((sym & 0xf) != 0xb) return sym;
  uint64_t* s = symbol_words(sym);
  s[0] = make_header(TYPE_SYMBOL, 0, uint16_t(package));
  lisp_obj moved = global_cell(nil, GC_OBLIST_VECTOR);
  calls_store_barrier(moved, reinterpret_cast<lisp_obj*>(&object_words(moved)[2 + index]), sym);
  if (package == 2) calls_store_barrier(sym, reinterpret_cast<lisp_obj*>(&s[1]), sym);
  ++items;
  return sym;
}

}  // namespace

extern "C" {

lisp_obj addob(lisp_obj name, uint64_t length, uint64_t package, uint64_t mode) {
  return zyl_native_body_call(addob_body, name, length, package << 8 | (mode & 0xff));
}

lisp_obj make_spec_sym(const char* lname, const char* uname, uint64_t length, uint64_t package) {
  for (const char* n : {lname, uname})
    for (uint64_t i = 0; i < length; ++i)
      if (uint8_t(n[i]) < 0x20 || uint8_t(n[i]) > 0x7e)
        std::fprintf(stderr, "make_spec_sym given bogus %s: \"%s\"\n",
                     n == lname ? "lname" : "uname", n);
  const char* name = init_case_mode == 3 ? uname : lname;
  lisp_obj s = buftostr(reinterpret_cast<const uint8_t*>(name), length, 1, 1, 0);
  if (!otherp(s)) return s;
  return addob(s, length, package, 0);
}

}  // extern "C"
