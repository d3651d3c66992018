// The static runtime function objects (static_functions.h).
//
// Invariants:
// - The six objects lie in the kernel's data, 16-aligned, 0x90 bytes each;
//   the kernel library's fixed base keeps them at the same addresses in
//   every process, so an image's references to them stay valid.
// - Their heap words (the name list) are filled again on each start by
//   link_rs_names and reached by the collector through the vector in cell
//   nil - 0x811; cells nil - 0x801 and 0x809 bracket them with 20 bytes to
//   spare on each side.
#include "kernel/startup/static_functions.h"

#include <algorithm>
#include <cstring>

#include "global_table.h"
#include "kernel/alloc/cons_pages.h"
#include "kernel/alloc/native_body.h"
#include "kernel/alloc/vectors.h"
#include "type_table.h"

using namespace lisp;

extern "C" {
extern const uint64_t runtime_entry_bindings[], runtime_entry_stubs[];
__attribute__((visibility("default"))) const uint64_t rs_data_marker = 0;
}

namespace {

struct alignas(16) static_function {
  uint64_t w[18];
};

struct runsys_name {
  const char* name;
  static_function* object;
  unsigned slot;  // the runtime entry whose code the object runs
};

static_function objects[6];
runsys_name table0[] = {
    {"aref", &objects[0], 28},
    {"load_fasl", &objects[1], 159},
    {"fixup_function_specs", &objects[2], 182},
    {"fixup_function_specs_partial", &objects[3], 235},
    {"fix_fwrap_func", &objects[4], 234},
    {"lisp_apply", &objects[5], 2},
    {nullptr, nullptr, 0},
};
runsys_name* runtime_system_names[] = {table0, nullptr};

constexpr unsigned kRangeLowCell = 0x801, kRangeHighCell = 0x809, kMarkerCell = 0x999;
constexpr uint64_t kSpare = 20;

template <class F>
void for_each_object(F f) {
  for (runsys_name** t = runtime_system_names; *t; ++t)
    for (runsys_name* e = *t; e->name; ++e)
      if (e->object) f(*e);
}

lisp_obj string_of(uint64_t tb, const char* text) {
  size_t n = std::strlen(text);
  lisp_obj s = gs_make_svector(tb, make_fixnum(int64_t(n)), make_fixnum(TYPE_LONG_STRING), nilval - 0x7e);
  auto* units = reinterpret_cast<uint16_t*>(&object_words(s)[2]);
  for (size_t i = 0; i < n; ++i) units[i] = uint8_t(text[i]);
  return s;
}

lisp_obj cons(uint64_t tb, lisp_obj car, lisp_obj cdr, lisp_obj) {
  uint64_t c = gs_cons_cell(tb);
  reinterpret_cast<lisp_obj*>(c)[0] = car;
  reinterpret_cast<lisp_obj*>(c)[1] = cdr;
  return c + 0x11;
}

// Root words: 0 the vector, 1 the name string, 2 the name list.
lisp_obj link_body(native_body_frame* f, uint64_t tb, lisp_obj nil, uint64_t, uint64_t, uint64_t) {
  // The objects do not move: bracket them before anything allocates, since
  // cells and an earlier vector may still refer to them, and drop their heap
  // words, which no collection updates until the new vector holds them.
  uint64_t low = ~uint64_t{0}, high = 0;
  for_each_object([&](runsys_name& e) {
    uint64_t a = reinterpret_cast<uint64_t>(e.object->w);
    e.object->w[3] = nil;
    low = std::min(low, a - kSpare);
    high = std::max(high, a + 0x90 + kSpare);
  });
  global_cell(nil, kRangeLowCell) = low;
  global_cell(nil, kRangeHighCell) = high;
  global_cell(nil, GC_STATIC_FUNCTION_VECTOR) = nil;
  global_cell(nil, kMarkerCell) = reinterpret_cast<uint64_t>(&rs_data_marker);
  uint64_t n = rs_count_runsys_names();
  if (n == 0) return nil;
  // Old space: the objects outside the heap are reached through it.
  f->root(0) = gs_make_svector(tb, make_fixnum(int64_t(n)), make_fixnum(TYPE_LONG_GENERAL_VECTOR),
                               nil - 0x7e);
  uint64_t i = 0;
  for_each_object([&](runsys_name& e) {
    uint64_t* w = e.object->w;
    uint64_t entry = runtime_entry_bindings[e.slot] ? runtime_entry_bindings[e.slot]
                                                    : runtime_entry_stubs[e.slot];
    f->root(1) = string_of(tb, e.name);
    f->root(2) = cons(tb, f->root(1), nil, nil);
    f->root(2) = cons(tb, global_cell(nil, GC_RUNSYS), f->root(2), nil);
    w[0] = make_header(TYPE_FUNCTION, FUNCTION_KIND_COMPILED, 0);
    w[1] = entry;
    w[2] = uint64_t(0xc00 + 8 * i) << 32;
    w[3] = f->root(2);
    // The code vector: the entry + 2, a reference with the other tag when
    // the entry is 16-aligned as runtime entries are; a stub that is not
    // aligned has none.
    w[4] = (entry & 15) == 0 ? entry + 2 : nil;
    for (int k = 5; k < 9; ++k) w[k] = nil;
    lisp_obj tagged = reinterpret_cast<uint64_t>(w) + 0x12;
    global_cell(nil, unsigned(0x19 + (w[2] >> 32))) = tagged;
    object_words(f->root(0))[2 + i] = tagged;
    ++i;
  });
  global_cell(nil, GC_STATIC_FUNCTION_VECTOR) = f->root(0);
  return nil;
}

}  // namespace

extern "C" uint64_t rs_count_runsys_names(void) {
  uint64_t n = 0;
  for_each_object([&](runsys_name&) { ++n; });
  return n;
}

extern "C" int64_t rs_determine_runsys_relocation(lisp_obj saved, uint64_t* addresses,
                                                  int64_t* distances) {
  if (!otherp(saved)) return -2;
  uint64_t* v = object_words(saved);
  uint64_t remaining = uint64_t(fixnum_value(v[1]));
  int64_t result = 0;
  bool agree = true, first = true;
  uint64_t i = 0;
  int64_t code = 0;
  for_each_object([&](runsys_name& e) {
    if (code != 0) return;
    if (remaining == 0 || i >= 50) {
      code = -2;
      return;
    }
    uint64_t was = v[2 + i] - 0x12;
    addresses[i] = was;
    distances[i] = int64_t(reinterpret_cast<uint64_t>(e.object->w) - was);
    if (first) result = distances[i];
    else if (distances[i] != result) agree = false;
    first = false;
    --remaining;
    ++i;
  });
  if (code != 0) return code;
  if (remaining != 0) return -3;
  return agree ? result : -1;
}

extern "C" lisp_obj link_rs_names(void) { return zyl_native_body_call(link_body, 0, 0, 0); }
