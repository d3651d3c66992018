// The fasl loader's runtime entry load_fasl(descriptor or nil, thread,
// section selector, bytes or nil, count or start, case mode, verbose): the
// reader of fasl_scan.cpp checks each item, and this visitor builds it in
// the heap through the constructors and the thread's operand stack.
//
// Invariants:
//  - No Lisp reference lives in a C++ local across an allocation or a call
//    into Lisp: objects under construction sit in the entry's root words,
//    items on the thread's operand stack (scanned with the thread record),
//    and the input byte vector in the entry's argument word, its data
//    address derived afresh at every read.
//  - The operand stack is put back to its state at the last header at
//    every fasl end and at every exit.
//  - Items whose objects the loader does not build yet (symbols, packages,
//    numbers other than fixnums, Lisp-world hooks) end the load with 7, as
//    an undefined opcode does, rather than acting wrongly.
#include <cstring>

#include "kernel/alloc/constructors.h"
#include "kernel/alloc/cons_pages.h"
#include "kernel/alloc/new_space.h"
#include "kernel/alloc/old_space.h"
#include "kernel/alloc/vectors.h"
#include "kernel/calls/heap_hooks.h"
#include "kernel/calls/native_entry.h"
#include "kernel/fasl/fasl_loader.h"
#include "kernel/fasl/fasl_operand_stack.h"
#include "kernel/fasl/fasl_scan.h"
#include "runtime_entry.h"
#include "threadctl.h"
#include "type_table.h"

using namespace lisp;

namespace {

lisp_obj& car_of(lisp_obj c) { return *reinterpret_cast<lisp_obj*>(c + word_displacement(TAG_CONS, 0)); }
lisp_obj& cdr_of(lisp_obj c) { return *reinterpret_cast<lisp_obj*>(c + word_displacement(TAG_CONS, 1)); }

bool other_of_type(lisp_obj x, uint8_t type) {
  return otherp(x) && header_type(*object_words(x)) == type;
}

// The bytes of a Lisp byte vector held in a rooted word: the data address is
// taken from the word at each read, so a collection may move the vector.
class fasl_vector_source final : public fasl_source {
 public:
  fasl_vector_source(const lisp_obj* word, uint64_t count) : word_(word), count_(count) {}
  int get_char() override { return at_ < count_ ? data()[at_++] : -1; }
  bool read(uint8_t* dst, uint64_t n) override {
    if (n > left()) return false;
    if (n) std::memcpy(dst, data() + at_, n);
    at_ += n;
    return true;
  }
  bool skip(uint64_t n) override {
    if (n > left()) return false;
    at_ += n;
    return true;
  }
  uint64_t tell() const override { return at_; }
  bool seek(uint64_t p) override {
    if (p > count_) return false;
    at_ = p;
    return true;
  }
  uint64_t left() const override { return count_ - at_; }

 private:
  const uint8_t* data() const {
    return reinterpret_cast<const uint8_t*>(*word_ + SHORT_VECTOR_DATA_DISPLACEMENT);
  }
  const lisp_obj* word_;
  uint64_t count_;
  uint64_t at_ = 0;
};

enum root_word : size_t { kSaved = 0, kBuilt = 1, kScratch = 2 };

// The three root words the builder uses, in a Lisp frame (an entry's or a
// native body's root words).
struct root_words {
  lisp_obj* w;
  lisp_obj& root(size_t i) { return w[i]; }
};

class heap_builder final : public fasl_visitor {
 public:
  heap_builder(lisp_obj* roots, uint64_t tb, lisp_obj nil) : f_{roots}, tb_(tb), nil_(nil) {}

  void header(uint32_t, uint64_t) override { f_.root(kSaved) = stack(); }
  void fasl_end() override { stack() = f_.root(kSaved); }
  int item(const fasl_item& it) override;

 private:
  lisp_obj& stack() { return threadctl_from_block(tb_)->fasl_operand_stack; }
  // Item d below the top (the reader has checked that it exists).
  lisp_obj item_at(uint64_t d) {
    lisp_obj c = stack();
    while (d--) c = cdr_of(c);
    return car_of(c);
  }
  lisp_obj pop() { return fasl_pop(tb_, nil_); }
  void push_built() { fasl_push(tb_, rooted(f_.root(kBuilt)), nil_); }
  int push_value(lisp_obj v) {
    f_.root(kBuilt) = v;
    push_built();
    return 0;
  }
  // A list of the top n items, the first pushed first; they are popped.
  void build_list(uint64_t n, bool dotted) {
    f_.root(kBuilt) = dotted ? pop() : nil_;
    for (uint64_t i = dotted ? 1 : 0; i < n; ++i) {
      uint64_t at = gs_cons_cell(tb_);  // the item stays on the stack meanwhile
      auto* w = reinterpret_cast<lisp_obj*>(at);
      w[0] = car_of(stack());
      w[1] = f_.root(kBuilt);
      f_.root(kBuilt) = tagged_reference(at, TAG_CONS);
      pop();
    }
  }
  // Pops n items into words first .. first + n - 1 of the built object, the
  // last pushed into the last word.
  void fill_from_stack(uint64_t first, uint64_t n) {
    for (uint64_t i = n; i-- > 0;) {
      lisp_obj obj = f_.root(kBuilt);
      lisp_obj* slot = reinterpret_cast<lisp_obj*>(object_words(obj) + first + i);
      calls_store_barrier(obj, slot, pop());
    }
  }
  int string(const fasl_item& it);
  int code_vector(const fasl_item& it);

  root_words f_;
  uint64_t tb_;
  lisp_obj nil_;
};

int heap_builder::string(const fasl_item& it) {
  int64_t n = fasl_utf8_to_unicode(nullptr, it.bytes.data(), it.bytes.size());
  if (n < 0) return fasl_corrupt;
  f_.root(kBuilt) = gs_make_svector(tb_, make_fixnum(n), make_fixnum(TYPE_LONG_STRING), nil_);
  if (!other_of_type(f_.root(kBuilt), TYPE_LONG_STRING)) return fasl_corrupt;
  auto* chars = reinterpret_cast<char16_t*>(f_.root(kBuilt) + LONG_VECTOR_DATA_DISPLACEMENT);
  fasl_utf8_to_unicode(chars, it.bytes.data(), it.bytes.size());
  push_built();
  return 0;
}

int heap_builder::code_vector(const fasl_item& it) {
  uint64_t units = (it.n + 1) / 2;
  f_.root(kBuilt) = gs_new_code_vector(tb_, make_fixnum(int64_t(units)), nil_);
  if (!other_of_type(f_.root(kBuilt), TYPE_CODE_VECTOR)) return fasl_corrupt;
  // The code follows the vector's two header words.
  std::memcpy(reinterpret_cast<void*>(f_.root(kBuilt) - 2), it.bytes.data(), it.n);
  push_built();
  return 0;
}

int heap_builder::item(const fasl_item& it) {
  switch (it.opcode) {
    case 0x02: return push_value(nil_);
    case 0x13: return push_value(nil_ - 0x7e);  // t lies at nil - 0x7e
    case 0x0E: case 0x1F: case 0x20: case 0x37: {
      uint64_t n = it.opcode == 0x0E ? 2 : it.opcode == 0x1F ? 3 : it.opcode == 0x20 ? 4 : it.n;
      for (uint64_t i = 0; i < n; ++i) push_value(nil_);
      return 0;
    }
    case 0x38: return push_value(make_fixnum(0));
    case 0x18: {
      uint64_t v = 0;
      for (int i = 7; i >= 0; --i) v = v << 8 | it.bytes[size_t(i)];
      return push_value(v << 3);  // the three bits above the fixnum range are lost
    }
    case 0x11: return push_value(lisp_obj(it.n) << 4 | TAG_IMMEDIATE);
    case 0x04: return string(it);
    case 0x05: build_list(it.n, false); push_built(); return 0;
    case 0x06:
      if (it.n >= 2) {
        build_list(it.n, true);
        push_built();
      }
      return 0;
    case 0x47: build_list(2, true); push_built(); return 0;
    case 0x08: case 0x25: return code_vector(it);
    case 0x16: {
      uint8_t type = uint8_t(it.a);
      if (type != TYPE_LONG_GENERAL_VECTOR && type != TYPE_SHORT_GENERAL_VECTOR) return fasl_undefined_opcode;
      f_.root(kBuilt) = gs_make_svector(tb_, make_fixnum(int64_t(it.n)), make_fixnum(type), nil_);
      if (!other_of_type(f_.root(kBuilt), type)) return fasl_corrupt;
      fill_from_stack(type == TYPE_LONG_GENERAL_VECTOR ? 2 : 1, it.n);
      push_built();
      return 0;
    }
    case 0x28: case 0x2E: case 0x2F: {
      uint8_t kind = it.opcode == 0x28 ? 0xC8 : it.opcode == 0x2E ? 0 : 0x80;
      f_.root(kBuilt) = gs_new_function(tb_, it.n, kind);
      if (!other_of_type(f_.root(kBuilt), TYPE_FUNCTION)) return fasl_corrupt;
      fill_from_stack(9, it.n);  // constant i in word 9 + i
      push_built();
      return 0;
    }
    case 0x0B: case 0x0D: {
      lisp_obj x = item_at(0), fn = item_at(1);
      if (!other_of_type(fn, TYPE_FUNCTION) || !(x == nil_ || other_of_type(x, TYPE_CODE_VECTOR)))
        return fasl_corrupt;
      pop();
      uint64_t* w = object_words(fn);
      calls_store_barrier(fn, reinterpret_cast<lisp_obj*>(w + 4), x);
      if (it.opcode == 0x0B && x != nil_) w[1] = x - 2;  // entry: the first code byte
      return 0;
    }
    case 0x36: {
      lisp_obj fn = item_at(0);
      if (!other_of_type(fn, TYPE_FUNCTION)) return fasl_corrupt;
      f_.root(kScratch) = fn;
      pop();
      zyl_call_lisp(f_.root(kScratch), 0, nullptr, nullptr);
      return 0;
    }
    case 0x4E: pop(); return 0;
    case 0x54: return push_value(item_at(it.n));
    default:
      return fasl_undefined_opcode;
  }
}

}  // namespace

int fasl_load_into_heap(lisp_obj* roots, uint64_t tb, lisp_obj nil, fasl_source& in) {
  roots[kSaved] = threadctl_from_block(tb)->fasl_operand_stack;
  heap_builder builder(roots, tb, nil);
  fasl_world_view world;
  int result = fasl_read(in, world, builder);
  threadctl_from_block(tb)->fasl_operand_stack = roots[kSaved];
  return result;
}

extern "C" lisp_obj load_fasl_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  if (f->nargs() < 5) return make_fixnum(fasl_not_fasl);
  int result;
  lisp_obj bytes = f->arg(3);
  if (otherp(bytes)) {
    uint64_t* w = object_words(bytes);
    uint8_t type = header_type(w[0]);
    if (type != TYPE_SHORT_UB8_VECTOR || !fixnump(f->arg(4))) return make_fixnum(fasl_not_fasl);
    int64_t count = fixnum_value(f->arg(4));
    uint64_t length = header_count(w[0]);
    if (count < 0 || uint64_t(count) > length) return make_fixnum(fasl_corrupt);
    fasl_vector_source in(&f->arg(3), uint64_t(count));
    result = fasl_load_into_heap(&f->root(0), tb, nil, in);
  } else if (fixnump(f->arg(0))) {
    fasl_file_source in(int(fixnum_value(f->arg(0))));
    result = fasl_load_into_heap(&f->root(0), tb, nil, in);
  } else {
    return make_fixnum(fasl_not_fasl);
  }
  return make_fixnum(result);
}
