// The fasl loader's runtime entry load_fasl(descriptor or nil, thread,
// section selector, bytes or nil, count or start, case mode, verbose): the
// reader of fasl_scan.cpp checks each item, and this visitor builds it in
// the heap through the constructors and the thread's operand stack.
//
// Invariants:
//  - No Lisp reference lives in a C++ local across an allocation or a call
//    into Lisp: objects under construction, the package table and the local
//    symbol table sit in the caller's root words, items on the thread's
//    operand stack (scanned with the thread record), and the input byte
//    vector in the entry's argument word, its data address derived afresh at
//    every read. Items are popped only after the allocation that uses them.
//  - The operand stack is put back to its state at the last header at
//    every fasl end and at every exit.
//  - An item whose operand is of a kind it cannot fill, or a table index past
//    its table, ends the load with 14 before anything is written; a hook the
//    Lisp world has not defined takes the kernel's own road where the format
//    names one, else ends the load with 11.
//  - Release limits, boot mode, feature relaxing and the symchk section
//    variables are read from their cells at the start of each load.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "global_table.h"
#include "kernel/alloc/constructors.h"
#include "kernel/alloc/cons_pages.h"
#include "kernel/alloc/native_body.h"
#include "kernel/alloc/new_space.h"
#include "kernel/alloc/object_alloc.h"
#include "kernel/alloc/old_space.h"
#include "kernel/alloc/vectors.h"
#include "kernel/calls/binding_stack.h"
#include "kernel/calls/heap_hooks.h"
#include "kernel/calls/native_entry.h"
#include "kernel/fasl/fasl_fixups.h"
#include "kernel/fasl/fasl_hook_cells.h"
#include "kernel/fasl/fasl_loader.h"
#include "kernel/fasl/fasl_names.h"
#include "kernel/fasl/pure_library.h"
#include "kernel/fasl/fasl_operand_stack.h"
#include "kernel/fasl/fasl_scan.h"
#include "kernel/os/kernel_messages.h"
#include "kernel/startup/kernel_entry.h"
#include "runtime_entry.h"
#include "threadctl.h"
#include "type_table.h"

using namespace lisp;

extern "C" lisp_obj addob(lisp_obj name, uint64_t length, uint64_t package, uint64_t mode);

extern "C" void breakpoint(void);

// A parent the carving pass did not cut up entirely is named through the
// Lisp format function; without one the debugger hook gets the carving state.
void report_uncut_parents(uint64_t tb, lisp_obj nil, const rooted& carving) {
  constexpr uint64_t kNewParent = 2 + 3, kOldParent = 2 + 5;  // words of the slots
  auto parent = [&](uint64_t word) { return lisp_obj(object_words(carving.get())[word]); };
  if (parent(kNewParent) == nil && parent(kOldParent) == nil) return;
  lisp_obj fn = global_cell(nil, GC_FORMAT_ERROR_FUNCTION);
  if (!hook_defined(nil, fn)) {
    lisp_obj state = carving.get();
    zyl_call_lisp_at(nil, 1, &state, nullptr, reinterpret_cast<uint64_t>(&breakpoint));
    return;
  }
  lisp_obj control = gs_lisp_string(tb, "Non-nil parent code-vector: old: ~s new: ~s~%");
  lisp_obj args[3] = {control, parent(kOldParent), parent(kNewParent)};
  zyl_call_lisp(global_cell(nil, GC_FORMAT_ERROR_FUNCTION), 3, args, nullptr);
}

namespace {

lisp_obj& car_of(lisp_obj c) { return *reinterpret_cast<lisp_obj*>(c + word_displacement(TAG_CONS, 0)); }
lisp_obj& cdr_of(lisp_obj c) { return *reinterpret_cast<lisp_obj*>(c + word_displacement(TAG_CONS, 1)); }

bool other_of_type(lisp_obj x, uint8_t type) {
  return otherp(x) && header_type(*object_words(x)) == type;
}
bool symbol_tagged(lisp_obj x) { return (x & TAG_MASK) == TAG_SYMBOL; }

// Function object words the filling opcodes write.
enum function_word : unsigned {
  fn_entry = 1, fn_flags = 2, fn_name = 3, fn_code = 4, fn_formals = 5, fn_gc_info = 6,
  fn_count = 7, fn_local_size = 8, fn_constants = 9,
};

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

// The root words the builder uses (of an entry's or a native body's nine).
enum root_word : size_t {
  kSaved = 0, kBuilt = 1, kScratch = 2, kPackages = 3, kLocals = 4, kName = 5, kAux = 6,
  kCarving = 7,
};

static_assert(kBuilt == kFaslRootBuilt && kPackages == kFaslRootPackages && kCarving == kFaslRootCarving &&
              kCarving + 1 == kFaslRootCount);

// Slots of the carving state of the isolated mode (a general vector of 8):
// the match list's head cons, whose cdr holds the entries (object or carve
// size . marker); the cursor, the list cell of the next code vector's entry;
// the new-space total and parent; the old-space total and parent; the last
// list cell.
enum carving_slot : uint64_t {
  cv_head = 0, cv_cursor = 1, cv_new_total = 2, cv_new_parent = 3, cv_old_total = 4,
  cv_old_parent = 5, cv_tail = 6,
};
enum carve_marker : int64_t { kOldSpace = 0, kNewSpace = 1 };

class heap_builder final : public fasl_visitor {
 public:
  heap_builder(lisp_obj* roots, uint64_t tb, lisp_obj nil, int case_mode, bool verbose)
      : r_(roots), tb_(tb), nil_(nil), case_arg_(case_mode),
        mode_(fasl_strcvt_mode(case_mode, 0, 0, 0)), verbose_(verbose),
        trace_passes_(global_cell(nil, GC_ISOLATED_CODE_VECTOR_MODE) == make_fixnum(2)) {}

  bool verbose() const { return verbose_; }
  void set_conversion_mode(int mode) { mode_ = mode; }
  void header(uint32_t stamp, uint64_t) override {
    if (verbose_) zylprintf("timestamp: %d\n", int(stamp));
    r_[kSaved] = stack();
  }
  void opcode_read(int c, uint64_t position, uint64_t ics) override;
  void fasl_end() override { stack() = r_[kSaved]; }
  int item(const fasl_item& it) override;
  bool reads_code() const override { return true; }
  void pass_begins(int pass) override;
  void pass_ends(const char* event, int pass) override {
    if (trace_passes_) zylprintf("\n\nFrom %s: End of pass %d \n\n", event, pass);
  }

 private:
  lisp_obj& cell(unsigned k) { return reinterpret_cast<lisp_obj&>(global_cell(nil_, k)); }
  bool boot_mode() { return global_cell(nil_, GC_BOOT_MODE) != 0; }
  // Boot mode interns in the start-up oblist, which a cold build makes.
  bool oblist_present() { return other_of_type(cell(GC_OBLIST_VECTOR), TYPE_LONG_GENERAL_VECTOR); }
  lisp_obj& stack() { return threadctl_from_block(tb_)->fasl_operand_stack; }
  // Item d below the top (the reader has checked that it exists).
  lisp_obj item_at(uint64_t d) {
    lisp_obj c = stack();
    while (d--) c = cdr_of(c);
    return car_of(c);
  }
  lisp_obj pop() { return fasl_pop(tb_, nil_); }
  void drop(uint64_t n) {
    while (n--) pop();
  }
  int push_root(size_t word) {
    fasl_push(tb_, rooted(r_[word]), nil_);
    return 0;
  }
  int push_value(lisp_obj v) {
    r_[kBuilt] = v;
    return push_root(kBuilt);
  }
  void store(lisp_obj object, uint64_t word, lisp_obj value) {
    calls_store_barrier(object, reinterpret_cast<lisp_obj*>(object_words(object) + word), value);
  }
  // Whether a hook cell names a function the Lisp world has defined.
  bool defined(unsigned k) { return hook_defined(nil_, cell(k)); }
  // May call Lisp. Calls the hook of cell k (or the object fn) with the
  // arguments, which the call copies at once; the first value.
  lisp_obj call(lisp_obj fn, std::initializer_list<lisp_obj> args) {
    return lisp_obj(zyl_call_lisp(fn, args.size(), args.begin(), nullptr));
  }
  lisp_obj vector_entry(unsigned k, uint64_t i) {
    lisp_obj v = cell(k);
    if (!other_of_type(v, TYPE_LONG_GENERAL_VECTOR) || i >= uint64_t(fixnum_value(object_words(v)[1])))
      return nil_;
    return object_words(v)[2 + i];
  }

  // A list of the top n items, the first pushed first; they are popped.
  void build_list(uint64_t n, bool dotted) {
    r_[kBuilt] = dotted ? pop() : nil_;
    for (uint64_t i = dotted ? 1 : 0; i < n; ++i) {
      uint64_t at = gs_cons_cell(tb_);  // the item stays on the stack meanwhile
      auto* w = reinterpret_cast<lisp_obj*>(at);
      w[0] = car_of(stack());
      w[1] = r_[kBuilt];
      r_[kBuilt] = tagged_reference(at, TAG_CONS);
      pop();
    }
  }
  // Pops n items into words first .. first + n - 1 of the built object, the
  // last pushed into the last word.
  void fill_from_stack(size_t word, uint64_t first, uint64_t n) {
    for (uint64_t i = n; i-- > 0;) store(r_[word], first + i, pop());
  }
  // Where a general vector's elements begin, or 0 for other vector types.
  static uint64_t reference_elements(uint8_t type) {
    if (type == TYPE_LONG_GENERAL_VECTOR) return 2;
    if (type == TYPE_SHORT_GENERAL_VECTOR || type == TYPE_STRUCTURE) return 1;
    return 0;
  }
  uint64_t vector_length(lisp_obj v) {
    uint64_t* w = object_words(v);
    return header_type(w[0]) == TYPE_LONG_GENERAL_VECTOR ? uint64_t(fixnum_value(w[1])) : w[0] >> 8;
  }

  // A string of the UTF-8 bytes, case-converted by mode, into root word.
  int name_into(size_t word, std::span<const uint8_t> bytes, int mode) {
    r_[word] = fasl_ustr_to_str(tb_, nil_, bytes, mode);
    return otherp(r_[word]) ? 0 : fasl_corrupt;
  }
  uint64_t name_length(size_t word) { return uint64_t(fixnum_value(object_words(r_[word])[1])); }

  // The carving state's slot i.
  lisp_obj& carving(uint64_t i) { return reinterpret_cast<lisp_obj*>(object_words(r_[kCarving]))[2 + i]; }
  void set_carving(uint64_t i, lisp_obj v) { store(r_[kCarving], 2 + i, v); }
  int64_t carving_total(uint64_t i) { return fixnum_value(carving(i)); }
  int string(const fasl_item& it);
  int code_vector(const fasl_item& it);
  int size_code_vector(const fasl_item& it);
  int carve_code_vector(const fasl_item& it);
  int pure_or_heap_code_vector(const fasl_item& it, bool unlinked);
  void repurpose_last();
  int symbol(const fasl_item& it);
  int package(const fasl_item& it);
  int gensym(const fasl_item& it);
  int package_table(uint64_t entries);
  int table_store(size_t word, uint64_t index, lisp_obj value);
  int local_store(uint64_t index);
  int table_fetch(size_t word, uint64_t index);
  int define(bool flagged);
  int getfunc();
  int eval_form();
  int casemode(uint64_t v);
  int cversion(const fasl_item& it);
  int float_item(const fasl_item& it);
  int bignum(const fasl_item& it);
  int integer(const fasl_item& it);
  int two_word(uint8_t type);
  int vector(const fasl_item& it);
  int post_vector(uint64_t n);
  int rawvector(const fasl_item& it);
  int array_header();
  int gc_info(const fasl_item& it);
  int function_field(unsigned word);
  int fcnflags(uint64_t v);
  int prewfunction(uint64_t n);
  int postwfunction(uint64_t n);
  int preclosure(uint64_t n);
  int postclosure(uint64_t n);
  int function_group();

  lisp_obj* r_;
  uint64_t tb_;
  lisp_obj nil_;
  int case_arg_;
  int mode_;
  int override_ = 0;
  bool verbose_;
  bool trace_passes_;  // the isolated mode's value 2 traces the code vectors and funcallit
  // "label" and the characters of the Lisp string in root word `word` (their low bytes).
  void trace_name(const char* label, size_t word) {
    if (!verbose_) return;
    zylprintf("%s", label);
    auto* units = reinterpret_cast<const uint16_t*>(r_[word] + LONG_VECTOR_DATA_DISPLACEMENT);
    for (uint64_t i = 0; i < name_length(word); ++i) zylprintf("%c", char(units[i]));
    zylprintf("\n");
  }
};

// The trace line of opcode c: position, the ICS marker and the stack's top
// five raw words.
void heap_builder::opcode_read(int c, uint64_t position, uint64_t ics) {
  if (!verbose_ && !(trace_passes_ && (c == 0x08 || c == 0x25 || c == 0x36))) return;
  static const char* const marker[] = {" ", "-", "+", "?"};
  zylprintf("code %2d @ %d %s", c, int(position), marker[ics & 3]);
  zylprintf(" [");
  int shown = 0, depth = 0;
  for (lisp_obj l = stack(); consp(l); l = cdr_of(l), ++depth)
    if (shown < 5) zylprintf(shown++ ? ",%lx" : "%lx", (unsigned long)car_of(l));
  zylprintf("] (%d)\n", depth);
}

int heap_builder::string(const fasl_item& it) {
  r_[kBuilt] = fasl_ustr_to_str(tb_, nil_, it.bytes, 0, true);
  if (!otherp(r_[kBuilt])) return fasl_corrupt;
  trace_name("string: ", kBuilt);
  return push_root(kBuilt);
}

// The isolated mode's passes: a new carving state for the sizing pass; the
// two parents for the carving pass; the cursor back at the first entry.
void heap_builder::pass_begins(int pass) {
  if (pass == 1) {
    r_[kCarving] = gs_make_svector(tb_, make_fixnum(8), make_fixnum(TYPE_LONG_GENERAL_VECTOR), nil_);
    uint64_t at = gs_cons_cell(tb_);
    auto* w = reinterpret_cast<lisp_obj*>(at);
    w[0] = w[1] = nil_;
    lisp_obj head = tagged_reference(at, TAG_CONS);
    set_carving(cv_head, head);
    set_carving(cv_cursor, head);
    set_carving(cv_tail, head);
    carving(cv_new_total) = carving(cv_old_total) = make_fixnum(0);
    return;
  }
  if (!other_of_type(r_[kCarving], TYPE_LONG_GENERAL_VECTOR)) return;
  set_carving(cv_cursor, cdr_of(carving(cv_head)));
  if (pass == 0 && trace_passes_) report_uncut_parents(tb_, nil_, rooted(r_[kCarving]));
  if (pass != 2) return;
  rooted holder(r_[kCarving]), scratch(r_[kScratch]);
  if (carving_total(cv_old_total) > 0)
    gs_new_code_vector(tb_, make_fixnum(carving_total(cv_old_total) - 16), make_fixnum(2), &holder, &scratch);
  if (carving_total(cv_new_total) > 0)
    gs_new_code_vector(tb_, make_fixnum(carving_total(cv_new_total) - 24), make_fixnum(1), &holder, &scratch);
  r_[kScratch] = nil_;
}

// Sizing pass: an entry (carve size . old space), the size in 16-bit units
// with the 16-unit header, rounded up to a multiple of 8.
int heap_builder::size_code_vector(const fasl_item& it) {
  int64_t units = int64_t((it.n + 1) / 2);
  int64_t carve = (units + 16 + 7) & ~int64_t{7};
  uint64_t at = gs_cons_cell(tb_);
  auto* entry = reinterpret_cast<lisp_obj*>(at);
  entry[0] = make_fixnum(carve);
  entry[1] = make_fixnum(kOldSpace);
  r_[kAux] = tagged_reference(at, TAG_CONS);
  uint64_t cell_at = gs_cons_cell(tb_);
  auto* cell = reinterpret_cast<lisp_obj*>(cell_at);
  cell[0] = r_[kAux];
  cell[1] = nil_;
  lisp_obj list_cell = tagged_reference(cell_at, TAG_CONS);
  lisp_obj tail = carving(cv_tail);
  calls_store_barrier(tail, &cdr_of(tail), list_cell);
  set_carving(cv_tail, list_cell);
  carving(cv_old_total) = make_fixnum(carving_total(cv_old_total) + carve);
  r_[kAux] = nil_;
  if (trace_passes_)
    zylprintf("Requested %d bytes, Total (old) short size: %d, %d bytes left.\n", int(it.n), int(units),
              int(it.n));
  return 0;
}

// funcallit after a code vector in the sizing pass: that code vector is
// carved from the new-space parent (8 units more for its prefix).
void heap_builder::repurpose_last() {
  lisp_obj tail = carving(cv_tail);
  if (tail == carving(cv_head)) return;
  lisp_obj entry = car_of(tail);
  if (!fixnump(car_of(entry)) || cdr_of(entry) != make_fixnum(kOldSpace)) return;
  int64_t carve = fixnum_value(car_of(entry));
  if (trace_passes_) zylprintf("Repurposing old code-vector of %d shorts to newspace.\n", int(carve));
  carving(cv_old_total) = make_fixnum(carving_total(cv_old_total) - carve);
  car_of(entry) = make_fixnum(carve + 8);
  cdr_of(entry) = make_fixnum(kNewSpace);
  carving(cv_new_total) = make_fixnum(carving_total(cv_new_total) + carve + 8);
}

// Carving pass: the code vector cut from the parent its entry names.
int heap_builder::carve_code_vector(const fasl_item& it) {
  lisp_obj cursor = carving(cv_cursor);
  if (!consp(cursor)) return fasl_corrupt;  // the passes read different code vectors
  uint64_t units = (it.n + 1) / 2;
  lisp_obj marker = cdr_of(car_of(cursor));
  rooted holder(r_[kCarving]);
  if (trace_passes_ && (marker == make_fixnum(kOldSpace) || marker == make_fixnum(kNewSpace)))
    zylprintf("Carving %d shorts from %s parent vector..\n", int(units),
              marker == make_fixnum(kOldSpace) ? "old" : "new");
  if (marker == make_fixnum(kOldSpace))
    r_[kBuilt] = gs_carve_old_code_vector(tb_, units, holder);
  else if (marker == make_fixnum(kNewSpace))
    r_[kBuilt] = gs_carve_new_code_vector(tb_, units, holder);
  else
    r_[kBuilt] = gs_new_code_vector(tb_, make_fixnum(int64_t(units)), nil_);
  if (!other_of_type(r_[kBuilt], TYPE_CODE_VECTOR)) return fasl_corrupt;
  cursor = carving(cv_cursor);
  lisp_obj entry = car_of(cursor);
  calls_store_barrier(entry, &car_of(entry), r_[kBuilt]);
  set_carving(cv_cursor, cdr_of(cursor));
  return 0;
}

int heap_builder::code_vector(const fasl_item& it) {
  uint64_t units = (it.n + 1) / 2;
  bool unlinked = it.opcode == 0x34;
  bool carved = !unlinked && other_of_type(r_[kCarving], TYPE_LONG_GENERAL_VECTOR);
  if (it.pass == 1) return size_code_vector(it);
  if (it.pass == 2) {
    if (int r = carve_code_vector(it)) return r;
  } else if (carved) {
    // The normal pass takes the code vector the carving pass filled.
    lisp_obj cursor = carving(cv_cursor);
    if (!consp(cursor) || !other_of_type(car_of(car_of(cursor)), TYPE_CODE_VECTOR)) return fasl_corrupt;
    r_[kBuilt] = car_of(car_of(cursor));
    set_carving(cv_cursor, cdr_of(cursor));
    if (trace_passes_) zylprintf("Code vector already found: 0x%lx\n", (unsigned long)r_[kBuilt]);
    // The carving pass filled it already; a pure copy is shared instead.
    if (pll_has_code())
      if (lisp_obj pure = find_cached_codevec(r_[kBuilt]); pure != 0) r_[kBuilt] = pure;
    return push_root(kBuilt);
  } else if (pll_has_code() && !it.swapped) {
    return pure_or_heap_code_vector(it, unlinked);
  } else {
    r_[kBuilt] = gs_new_code_vector(tb_, make_fixnum(int64_t(units)), unlinked ? make_fixnum(0) : nil_);
    if (!other_of_type(r_[kBuilt], unlinked ? TYPE_LONG_UB16_VECTOR : TYPE_CODE_VECTOR))
      return fasl_corrupt;
  }
  // The code follows the vector's two header words.
  auto* code = reinterpret_cast<uint8_t*>(r_[kBuilt] - 2);
  if (!it.source)
    std::memcpy(code, it.bytes.data(), it.n);
  else if (!it.source->read_into(r_[kBuilt], it.n))
    return fasl_eof_inside;
  if (it.swapped)
    for (uint64_t i = 0; i + 1 < it.n; i += 2) std::swap(code[i], code[i + 1]);
  if (it.n & 1) code[it.n] = 0;  // the odd code's last unit is whole: equal code, equal vectors
  return it.pass == 2 ? 0 : push_root(kBuilt);
}

// With a pure library: the identical pure code vector, compared chunk by
// chunk as the code is read, or a new one made of what was compared (the
// matched object's prefix, the buffer) and the rest of the code.
int heap_builder::pure_or_heap_code_vector(const fasl_item& it, bool unlinked) {
  alignas(16) uint8_t buffer[4096];
  fasl_memory_source memory(it.bytes.first(it.source ? 0 : it.n));
  fasl_source* stream = it.source ? it.source : &memory;
  pure_cv_state st{it.n, 0, 0, 0};
  bool failed = false;
  lisp_obj pure = get_cached_code_vector(buffer, st, sizeof buffer, int64_t(it.a), stream, unlinked, &failed);
  if (failed) return fasl_eof_inside;
  if (pure != 0) return push_value(pure);
  uint64_t units = (it.n + 1) / 2;
  r_[kBuilt] = gs_new_code_vector(tb_, make_fixnum(int64_t(units)), unlinked ? make_fixnum(0) : nil_);
  if (!other_of_type(r_[kBuilt], unlinked ? TYPE_LONG_UB16_VECTOR : TYPE_CODE_VECTOR)) return fasl_corrupt;
  // Image offsets: 0-15 the header words, which the allocation wrote.
  auto* image = reinterpret_cast<uint8_t*>(object_words(r_[kBuilt]));
  if (st.matched > 16)
    std::memcpy(image + 16, reinterpret_cast<const uint8_t*>(st.matched_object) + 16, st.matched - 16);
  if (st.matched == 0)
    std::memcpy(image + 16, buffer + 16, st.chunk - 16);
  else
    std::memcpy(image + st.matched, buffer, st.chunk);
  if (st.remaining != 0 && !stream->read(image + st.matched + st.chunk, st.remaining)) return fasl_eof_inside;
  if (it.n & 1) image[16 + it.n] = 0;
  return push_root(kBuilt);
}

// Boot mode: the name and package number go to the start-up oblist; else
// the number selects a package and the intern function makes the symbol.
int heap_builder::symbol(const fasl_item& it) {
  uint64_t number = it.a;
  std::span<const uint8_t> name = it.bytes.first(it.n);
  char arg_name[32];
  if (it.opcode == 0x07) {
    uint64_t how = global_cell(nil_, GC_LOAD_REAL_ARGS);
    if (how == 0) return push_value(nil_);
    if (how == 2) {
      int k = std::snprintf(arg_name, sizeof arg_name, "arg%llu", (unsigned long long)it.b);
      name = {reinterpret_cast<const uint8_t*>(arg_name), size_t(k)};
      number = 7;
    }
  }
  if (boot_mode()) {
    if (number == 0) number = 7;
    if (!oblist_present()) return fasl_no_function;
    if (name_into(kName, name, mode_)) return fasl_corrupt;
    trace_name("symbol: ", kName);
    lisp_obj s = addob(r_[kName], name_length(kName), number, 0);
    return symbol_tagged(s) || s == nil_ ? push_value(s) : fasl_corrupt;
  }
  // The package object.
  if (number == 0) {
    lisp_obj s = cell(GC_FASL_CURRENT_PACKAGE_SYMBOL);
    r_[kAux] = symbol_tagged(s) ? symbol_words(s)[1] : nil_;
  } else if (number & 0x8000) {
    if (table_fetch(kAux, 0xFFFF - number)) return fasl_corrupt;
  } else {
    static constexpr uint64_t fixed[] = {1, 2, 5, 7, 9};
    uint64_t i = 0;
    while (i < 5 && fixed[i] != number) ++i;
    r_[kAux] = vector_entry(GC_FASL_FIXED_PACKAGES, i);
  }
  int mode = mode_;
  if (defined(GC_FASL_KEEP_CASE_PREDICATE) &&
      call(cell(GC_FASL_KEEP_CASE_PREDICATE), {r_[kAux]}) != nil_)
    mode = 0;
  if (!defined(GC_FASL_INTERN_FUNCTION)) return fasl_no_function;
  if (name_into(kName, name, mode)) return fasl_corrupt;
  trace_name("symbol: ", kName);
  lisp_obj length = make_fixnum(int64_t(name_length(kName)));
  return push_value(call(cell(GC_FASL_INTERN_FUNCTION), {r_[kName], length, r_[kAux]}));
}

int heap_builder::package(const fasl_item& it) {
  if (!it.loading) return table_store(kPackages, it.index, nil_);
  if (name_into(kName, it.bytes.first(it.n), mode_)) return fasl_corrupt;
  if (boot_mode()) {
    zylprintf("Can't have a new package ");
    uint16_t* units = reinterpret_cast<uint16_t*>(r_[kName] + LONG_VECTOR_DATA_DISPLACEMENT);
    for (uint64_t i = 0; i < name_length(kName); ++i) zylprintf("%c", char(units[i]));
    zylprintf(" in bootmode\n");
    lisp_exit(10);
  }
  if (!defined(GC_FASL_FIND_PACKAGE_FUNCTION)) return fasl_no_function;
  r_[kAux] = call(cell(GC_FASL_FIND_PACKAGE_FUNCTION), {r_[kName]});
  return table_store(kPackages, it.index, r_[kAux]);
}

int heap_builder::gensym(const fasl_item& it) {
  if (name_into(kName, it.bytes.first(it.n), mode_)) return fasl_corrupt;
  lisp_obj length = make_fixnum(int64_t(name_length(kName)));
  if (boot_mode()) {
    if (!oblist_present()) return fasl_no_function;
    r_[kAux] = addob(r_[kName], name_length(kName), 3, 0);
  } else {
    if (!defined(GC_FASL_INTERN_FUNCTION)) return fasl_no_function;
    r_[kAux] = call(cell(GC_FASL_INTERN_FUNCTION), {r_[kName], length, nil_});
  }
  if (int r = table_store(kPackages, it.index, r_[kAux])) return r;
  return it.loading ? push_root(kAux) : 0;
}

// The table of contents sizes the package table: kept when large enough.
int heap_builder::package_table(uint64_t entries) {
  lisp_obj t = r_[kPackages];
  if (other_of_type(t, TYPE_LONG_GENERAL_VECTOR) && vector_length(t) >= entries) return 0;
  r_[kPackages] = gs_make_svector(tb_, make_fixnum(int64_t(entries)),
                                  make_fixnum(TYPE_LONG_GENERAL_VECTOR), nil_);
  return other_of_type(r_[kPackages], TYPE_LONG_GENERAL_VECTOR) ? 0 : fasl_corrupt;
}

int heap_builder::table_store(size_t word, uint64_t index, lisp_obj value) {
  lisp_obj t = r_[word];
  if (!other_of_type(t, TYPE_LONG_GENERAL_VECTOR) || index >= vector_length(t)) return fasl_corrupt;
  store(t, 2 + index, value);
  return 0;
}

int heap_builder::table_fetch(size_t word, uint64_t index) {
  lisp_obj t = r_[word];
  if (!other_of_type(t, TYPE_LONG_GENERAL_VECTOR) || index >= vector_length(t)) return fasl_corrupt;
  r_[kAux] = object_words(t)[2 + index];
  return 0;
}

// The local symbol table: 30 entries at first, doubled when full.
int heap_builder::local_store(uint64_t index) {
  lisp_obj t = r_[kLocals];
  uint64_t length = other_of_type(t, TYPE_LONG_GENERAL_VECTOR) ? vector_length(t) : 0;
  if (index >= length) {
    uint64_t grown = length ? 2 * length : 30;
    while (grown <= index) grown *= 2;
    r_[kAux] = gs_make_svector(tb_, make_fixnum(int64_t(grown)), make_fixnum(TYPE_LONG_GENERAL_VECTOR), nil_);
    if (!other_of_type(r_[kAux], TYPE_LONG_GENERAL_VECTOR)) return fasl_corrupt;
    for (uint64_t i = 0; i < length; ++i) store(r_[kAux], 2 + i, object_words(r_[kLocals])[2 + i]);
    r_[kLocals] = r_[kAux];
  }
  return table_store(kLocals, index, item_at(0));
}

int heap_builder::define(bool flagged) {
  lisp_obj f = item_at(0), s = item_at(1);
  if (!symbol_tagged(s) || !(other_of_type(f, TYPE_FUNCTION) || other_of_type(f, TYPE_CLOSURE)))
    return fasl_corrupt;
  if (!defined(GC_FASL_POST_DEFINE_FUNCTION)) {
    // Early in a cold build: the function cell and the name directly.
    uint64_t* sw = symbol_words(s);
    calls_store_barrier(s, reinterpret_cast<lisp_obj*>(&sw[3]), f);
    if (other_of_type(f, TYPE_FUNCTION)) store(f, fn_name, s);
    drop(2);
    return 0;
  }
  r_[kAux] = f;
  r_[kName] = s;
  drop(2);
  if (defined(GC_FASL_DEFINE_FUNCTION))
    call(cell(GC_FASL_DEFINE_FUNCTION), {r_[kName], r_[kAux], flagged ? nil_ - 0x7e : nil_});
  call(cell(GC_FASL_POST_DEFINE_FUNCTION), {r_[kName]});
  return 0;
}

int heap_builder::getfunc() {
  lisp_obj s = item_at(0);
  lisp_obj fn;
  if (!defined(GC_FASL_FUNCTION_LOOKUP)) {
    fn = cell(GC_LISP_APPLY_FUNCTION);
    if (fn == 0) fn = nil_;
  } else {
    fn = call(cell(GC_FASL_FUNCTION_LOOKUP), {s});
    if (fn == nil_) {
      zylprintf("Runtime system function undefined: ");
      return fasl_no_function;
    }
  }
  calls_store_barrier(stack(), &car_of(stack()), fn);
  return 0;
}

int heap_builder::eval_form() {
  r_[kAux] = pop();
  lisp_obj form = r_[kAux];
  if (defined(GC_FASL_EVAL_SYMBOL)) return push_value(call(cell(GC_FASL_EVAL_SYMBOL), {form}));
  if (form == nil_) return push_value(nil_);
  if (symbol_tagged(form)) return push_value(symbol_words(form)[1]);
  return fasl_no_function;  // no evaluator yet for a compound form
}

int heap_builder::casemode(uint64_t v) {
  int kind = int(v >> 4), f = int(v & 0xF);
  bool boot = boot_mode();
  lisp_obj var = vector_entry(GC_FASL_CASE_MODE, 0);
  lisp_obj current = !boot && symbol_tagged(var) ? symbol_words(var)[1] : nil_;
  lisp_obj first = vector_entry(GC_FASL_CASE_MODE, 1), second = vector_entry(GC_FASL_CASE_MODE, 2);
  auto set_mode = [&](lisp_obj value) {
    lisp_obj setter = vector_entry(GC_FASL_CASE_MODE, 4);
    if (hook_defined(nil_, setter)) call(setter, {value});
  };
  if (kind == 0) {
    if (!boot && current != nil_ && current == first) {
      override_ = 1;
    } else if (!boot && current != nil_ && current == second) {
      override_ = 2;
    } else if (f == 3 && case_arg_ == 0) {
      lisp_obj sw = vector_entry(GC_FASL_CASE_MODE, 5);
      if (hook_defined(nil_, sw)) call(sw, {});
    }
    int m = fasl_strcvt_mode(case_arg_, f, override_, 0);
    mode_ = m < 0 ? 0 : m;
  } else if (kind == 1) {
    override_ = 1;
    if (current != first) set_mode(first);
    mode_ = 0;
  } else {
    override_ = kind;
    if (current != second) set_mode(second);
    mode_ = 0;
  }
  return 0;
}

int heap_builder::cversion(const fasl_item& it) {
  lisp_obj world = cell(GC_COMPILER_VERSION);
  if (world == 0 || it.a != 0 || !other_of_type(world, TYPE_LONG_STRING)) return 0;
  const uint16_t* units = reinterpret_cast<const uint16_t*>(world + LONG_VECTOR_DATA_DISPLACEMENT);
  uint64_t m = std::min<uint64_t>(uint64_t(fixnum_value(object_words(world)[1])), it.n);
  for (uint64_t i = 0; i < m; ++i)
    if (units[i] != it.bytes[i]) {
      std::string fasl(reinterpret_cast<const char*>(it.bytes.data()), it.n);
      zylprintf("Mismatched fasl version: %s", fasl.c_str());
      zylprintf("...: Recompile recommended.\n");
      break;
    }
  return 0;
}

int heap_builder::float_item(const fasl_item& it) {
  bool dbl = it.opcode == 0x12 || it.opcode == 0x31;
  bool flagged = it.opcode == 0x31 || it.opcode == 0x26;
  lisp_obj r;
  uint64_t* w = gs_object(tb_, 16, kPrefixOrdinary, &r);
  if (!w) return fasl_corrupt;
  w[0] = make_header(dbl ? TYPE_DOUBLE_FLOAT : TYPE_SINGLE_FLOAT, flagged ? 1 : 0);
  w[1] = 0;
  std::memcpy(&w[1], it.bytes.data(), dbl ? 8 : 4);
  return push_value(other_reference(w));
}

int heap_builder::bignum(const fasl_item& it) {
  lisp_obj b = gs_newbignum(tb_, it.n);
  if (!other_of_type(b, TYPE_BIGNUM)) return fasl_corrupt;
  uint64_t* w = object_words(b);
  w[0] = make_header(TYPE_BIGNUM, uint8_t(it.a), uint16_t(it.n));
  std::memcpy(&w[1], it.bytes.data(), 4 * it.n);
  return push_value(b);
}

// The integer of 16-bit digits, most significant first: a fixnum when it
// fits, else a bignum of its 32-bit digits with leading zeros dropped.
int heap_builder::integer(const fasl_item& it) {
  uint64_t d = it.n;
  auto digit = [&](uint64_t i) { return uint32_t(it.bytes[2 * i] << 8 | it.bytes[2 * i + 1]); };
  uint64_t first = 0;
  while (first + 1 < d && digit(first) == 0) ++first;
  uint64_t significant = d - first;
  bool negative = it.a != 0;
  if (significant <= 4) {
    uint64_t v = 0;
    for (uint64_t i = first; i < d; ++i) v = v << 16 | digit(i);
    if (v <= uint64_t(MOST_POSITIVE_FIXNUM))
      return push_value(make_fixnum(negative ? -int64_t(v) : int64_t(v)));
    if (negative && v == uint64_t(MOST_POSITIVE_FIXNUM) + 1)
      return push_value(make_fixnum(-int64_t(v)));
  }
  uint64_t words = (significant + 1) / 2;
  lisp_obj b = gs_newbignum(tb_, words);
  if (!other_of_type(b, TYPE_BIGNUM)) return fasl_corrupt;
  uint64_t* w = object_words(b);
  w[0] = make_header(TYPE_BIGNUM, negative ? BIGNUM_NEGATIVE : 0, uint16_t(words));
  auto* out = reinterpret_cast<uint32_t*>(&w[1]);
  for (uint64_t k = 0; k < words; ++k) {
    // Digit pair k from the least significant end.
    uint64_t lo = d - 1 - 2 * k;
    uint32_t v = digit(lo);
    if (lo > first) v |= digit(lo - 1) << 16;
    out[k] = v;
  }
  return push_value(b);
}

int heap_builder::two_word(uint8_t type) {
  lisp_obj r;
  uint64_t* w = gs_object(tb_, 32, kPrefixOrdinary, &r);
  if (!w) return fasl_corrupt;
  w[0] = type;
  w[1] = item_at(1);
  w[2] = item_at(0);
  w[3] = 0;
  drop(2);
  return push_value(other_reference(w));
}

int heap_builder::vector(const fasl_item& it) {
  uint8_t type = uint8_t(it.a);
  uint64_t first = reference_elements(type);
  if (it.n > 0 && first == 0) return fasl_corrupt;  // elements of a raw type come by rawvector
  r_[kBuilt] = gs_make_svector(tb_, make_fixnum(int64_t(it.n)), make_fixnum(type), nil_);
  if (!other_of_type(r_[kBuilt], type)) return fasl_corrupt;
  if (it.opcode == 0x16) fill_from_stack(kBuilt, first, it.n);
  return push_root(kBuilt);
}

int heap_builder::post_vector(uint64_t n) {
  lisp_obj v = item_at(0);
  if (!otherp(v)) return fasl_corrupt;
  uint64_t first = reference_elements(header_type(object_words(v)[0]));
  if (n > 0 && (first == 0 || vector_length(v) < n)) return fasl_corrupt;
  r_[kBuilt] = pop();
  fill_from_stack(kBuilt, first, n);
  return push_root(kBuilt);
}

int heap_builder::rawvector(const fasl_item& it) {
  uint8_t type = uint8_t(it.a);
  r_[kBuilt] = gs_make_svector(tb_, make_fixnum(int64_t(it.n)), make_fixnum(type), nil_);
  if (!other_of_type(r_[kBuilt], type)) return fasl_corrupt;
  bool long_form = (type & 0x10) != 0;
  auto* data = reinterpret_cast<uint8_t*>(object_words(r_[kBuilt]) + (long_form ? 2 : 1));
  std::memcpy(data, it.bytes.data(), it.b);
  return push_root(kBuilt);
}

int heap_builder::array_header() {
  // Checked before the allocation: a new object is always filled at once.
  if (!fixnump(item_at(6))) return fasl_corrupt;
  lisp_obj r;
  uint64_t* w = gs_object(tb_, 48, kPrefixOrdinary, &r);
  if (!w) return fasl_corrupt;
  lisp_obj a[7];
  for (int i = 0; i < 7; ++i) a[i] = item_at(uint64_t(6 - i));
  fill_array_header(w, a, nil_);
  drop(7);
  return push_value(other_reference(w));
}

int heap_builder::gc_info(const fasl_item& it) {
  uint64_t fields[9] = {};
  lisp_obj g = gs_new_gc_info(tb_, it.n, fields);
  if (!other_of_type(g, TYPE_GC_INFO)) return fasl_corrupt;
  std::memcpy(object_words(g) + 1, it.bytes.data(), 8 * it.n + 56);
  return push_value(g);
}

// Pops x into a field of the function now on top.
int heap_builder::function_field(unsigned word) {
  lisp_obj x = item_at(0), fn = item_at(1);
  if (!other_of_type(fn, TYPE_FUNCTION)) return fasl_corrupt;
  if (word == fn_formals && global_cell(nil_, GC_LOAD_REAL_ARGS) == 0) {
    pop();
    return 0;
  }
  if (word == fn_formals && consp(x) && defined(GC_FASL_FORMALS_CONVERTER)) {
    x = call(cell(GC_FASL_FORMALS_CONVERTER), {x});
    fn = item_at(1);
  }
  store(fn, word, x);
  pop();
  return 0;
}

int heap_builder::fcnflags(uint64_t v) {
  lisp_obj fn = item_at(0);
  if (!other_of_type(fn, TYPE_FUNCTION)) return fasl_corrupt;
  uint8_t lo = uint8_t(v), hi = uint8_t(v >> 8);
  if (lo & 0x10) hi |= 0x80;
  uint64_t* w = object_words(fn);
  w[0] |= uint64_t(lo) << HEADER_FLAGS_SHIFT;
  w[fn_flags] |= hi;
  return 0;
}

int heap_builder::prewfunction(uint64_t n) {
  if (!fixnump(item_at(1))) return fasl_corrupt;
  r_[kBuilt] = gs_new_function(tb_, n, FUNCTION_KIND_COMPILED);
  if (!other_of_type(r_[kBuilt], TYPE_FUNCTION)) return fasl_corrupt;
  lisp_obj fn = r_[kBuilt];
  uint64_t* w = object_words(fn);
  store(fn, fn_name, item_at(0));
  uint64_t b = uint64_t(fixnum_value(item_at(1)));
  w[0] |= uint64_t(b & 0xFF) << HEADER_FLAGS_SHIFT;
  w[fn_flags] = (w[fn_flags] & ~uint64_t{0xFF}) | ((b >> 8) & 0xFF);
  store(fn, fn_gc_info, item_at(2));
  drop(3);
  push_root(kBuilt);
  if (hook_defined(nil_, cell(GC_FUNCTION_NAME_FIXER))) fix_func_name(tb_, nil_, rooted(r_[kBuilt]));
  return 0;
}

int heap_builder::postwfunction(uint64_t n) {
  lisp_obj fn = item_at(0);
  if (!other_of_type(fn, TYPE_FUNCTION) || header_field16(object_words(fn)[0]) < n)
    return fasl_corrupt;
  for (uint64_t i = 0; i < n; ++i) store(fn, fn_constants + i, item_at(n - i));
  lisp_obj c = item_at(n + 1);
  store(fn, fn_code, c);
  uint64_t* w = object_words(fn);
  if (other_of_type(c, TYPE_CODE_VECTOR) || other_of_type(c, TYPE_LONG_UB16_VECTOR))
    w[fn_entry] = c - 2;
  else if (consp(c))
    w[fn_entry] = global_cell(nil_, GC_INTERPRETED_TRAMPOLINE);
  r_[kBuilt] = fn;
  drop(n + 2);
  return push_root(kBuilt);
}

int heap_builder::preclosure(uint64_t n) {
  if (!fixnump(item_at(0))) return fasl_corrupt;
  lisp_obj r;
  uint64_t size;
  if (!gs_sized(tb_, 32, n, 8, &size, &r)) return fasl_corrupt;
  uint64_t* w = gs_object(tb_, size, kPrefixOrdinary, &r);
  if (!w) return fasl_corrupt;
  w[0] = make_header(TYPE_CLOSURE, uint8_t(fixnum_value(item_at(0))), uint16_t(n));
  w[1] = global_cell(nil_, GC_CLOSURE_TRAMPOLINE);
  for (uint64_t i = 0; i < n + 2; ++i) w[2 + i] = nil_;
  pop();
  return push_value(other_reference(w));
}

int heap_builder::postclosure(uint64_t n) {
  lisp_obj c = item_at(0);
  if (!other_of_type(c, TYPE_CLOSURE) || header_field16(object_words(c)[0]) < n) return fasl_corrupt;
  for (uint64_t i = 0; i < n; ++i) store(c, 4 + i, item_at(n - i));
  store(c, 3, item_at(n + 1));
  store(c, 2, item_at(n + 2));
  r_[kBuilt] = c;
  drop(n + 3);
  return push_root(kBuilt);
}

int heap_builder::function_group() {
  r_[kAux] = pop();
  if (global_cell(nil_, GC_FASL_FUNCTION_GROUP_SWITCH) == 0) return 0;
  lisp_obj first = vector_entry(GC_FASL_FUNCTION_GROUP_FUNCTIONS, 0);
  auto partial_argument = [&]() {
    // The function of the symbol that is the car of the group's first element.
    lisp_obj g = r_[kAux];
    if (!consp(g) || !consp(car_of(g)) || !symbol_tagged(car_of(car_of(g)))) return nil_;
    return lisp_obj(symbol_words(car_of(car_of(g)))[3]);
  };
  if (!hook_defined(nil_, first)) {
    fix_fwrap_func(tb_, nil_, rooted(r_[kAux]));
    fixup_function_specs(tb_, nil_, rooted(r_[kAux]));
    r_[kName] = partial_argument();
    fixup_function_specs_partial(tb_, nil_, rooted(r_[kName]));
    return 0;
  }
  for (uint64_t k = 1; k <= 3; ++k) {
    lisp_obj fn = vector_entry(GC_FASL_FUNCTION_GROUP_FUNCTIONS, k);
    lisp_obj arg = k == 3 ? partial_argument() : r_[kAux];
    if (hook_defined(nil_, fn)) call(fn, {arg});
  }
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
    case 0x03: case 0x07: return symbol(it);
    case 0x04: return string(it);
    case 0x14: return package(it);
    case 0x41: return gensym(it);
    case 0x2C: return package_table(it.n);
    case 0x4C: return table_store(kPackages, it.index, item_at(0));
    case 0x4D: return local_store(it.index);
    case 0x21:
      if (table_fetch(kLocals, it.n)) return fasl_corrupt;
      return push_root(kAux);
    case 0x3C:
      if (table_fetch(kPackages, it.n)) return fasl_corrupt;
      return push_root(kAux);
    case 0x05: build_list(it.n, false); return push_root(kBuilt);
    case 0x06:
      if (it.n >= 2) {
        build_list(it.n, true);
        push_root(kBuilt);
      }
      return 0;
    case 0x47: build_list(2, true); return push_root(kBuilt);
    case 0x45: {
      uint64_t at = gs_cons_cell(tb_);
      auto* w = reinterpret_cast<lisp_obj*>(at);
      w[0] = w[1] = make_fixnum(0);
      return push_value(tagged_reference(at, TAG_CONS));
    }
    case 0x46: {
      lisp_obj c = item_at(0);
      if (!consp(c)) return fasl_corrupt;
      calls_store_barrier(c, &car_of(c), item_at(2));
      calls_store_barrier(c, &cdr_of(c), item_at(1));
      r_[kBuilt] = c;
      drop(3);
      return push_root(kBuilt);
    }
    case 0x1D: {
      lisp_obj x = item_at(0), l = item_at(1);
      if (!consp(l)) return fasl_corrupt;
      for (uint64_t guard = 0; consp(cdr_of(l)); l = cdr_of(l))
        if (++guard > (uint64_t{1} << 32)) return fasl_corrupt;
      calls_store_barrier(l, &cdr_of(l), x);
      pop();
      return 0;
    }
    case 0x08: case 0x25: case 0x34: return code_vector(it);
    case 0x12: case 0x31: case 0x15: case 0x26: return float_item(it);
    case 0x17: return bignum(it);
    case 0x3B: return integer(it);
    case 0x19: return two_word(TYPE_RATIO);
    case 0x1A: return two_word(TYPE_COMPLEX);
    case 0x16: case 0x48: return vector(it);
    case 0x49: return post_vector(it.n);
    case 0x1E: return rawvector(it);
    case 0x24: return array_header();
    case 0x4A: {
      lisp_obj x = item_at(0);
      if (!otherp(x) || !array_header_type_p(header_type(object_words(x)[0]))) return fasl_corrupt;
      store(x, 2, item_at(1));
      r_[kBuilt] = x;
      drop(2);
      return push_root(kBuilt);
    }
    case 0x3D: return gc_info(it);
    case 0x28: case 0x2E: case 0x2F: {
      uint8_t kind = it.opcode == 0x28 ? FUNCTION_KIND_BYTE_COMPILED
                     : it.opcode == 0x2E ? 0 : FUNCTION_KIND_COMPILED;
      r_[kBuilt] = gs_new_function(tb_, it.n, kind);
      if (!other_of_type(r_[kBuilt], TYPE_FUNCTION)) return fasl_corrupt;
      fill_from_stack(kBuilt, fn_constants, it.n);  // constant i in word 9 + i
      return push_root(kBuilt);
    }
    case 0x0B: case 0x0D: {
      lisp_obj x = item_at(0), fn = item_at(1);
      bool code = other_of_type(x, TYPE_CODE_VECTOR) || other_of_type(x, TYPE_LONG_UB16_VECTOR);
      if (!other_of_type(fn, TYPE_FUNCTION) || !(x == nil_ || code)) return fasl_corrupt;
      pop();
      store(fn, fn_code, x);
      if (it.opcode == 0x0B && x != nil_) object_words(fn)[fn_entry] = x - 2;  // the first code byte
      return 0;
    }
    case 0x10: return function_field(fn_formals);
    case 0x2B: return function_field(fn_local_size);
    case 0x39: return function_field(fn_gc_info);
    case 0x55: return function_field(fn_count);
    case 0x30: return fcnflags(it.n);
    case 0x35: {
      lisp_obj x = item_at(0);
      if (!other_of_type(x, TYPE_FUNCTION)) return fasl_corrupt;
      store(x, fn_name, item_at(1));
      r_[kBuilt] = x;
      drop(2);
      return push_root(kBuilt);
    }
    case 0x4B: {
      lisp_obj x = item_at(0);
      if (!other_of_type(x, TYPE_FUNCTION) && !other_of_type(x, TYPE_CLOSURE)) return fasl_corrupt;
      if (other_of_type(x, TYPE_CLOSURE) && header_field16(object_words(x)[0]) == 0)
        return fasl_corrupt;  // no closed value to fill
      store(x, fn_code, item_at(1));
      r_[kBuilt] = x;
      drop(2);
      return push_root(kBuilt);
    }
    case 0x27: {
      r_[kAux] = item_at(0);
      r_[kBuilt] = gs_macro_function(tb_, rooted(r_[kAux]));
      if (!other_of_type(r_[kBuilt], TYPE_CLOSURE)) return fasl_corrupt;
      pop();
      return push_root(kBuilt);
    }
    case 0x43: return prewfunction(it.n);
    case 0x44: return postwfunction(it.n);
    case 0x52: return preclosure(it.n);
    case 0x53: return postclosure(it.n);
    case 0x0C: case 0x2D: return define(it.opcode == 0x2D);
    case 0x3A: return getfunc();
    case 0x22: return eval_form();
    case 0x0F: case 0x36: {
      if (it.pass == 1) {
        repurpose_last();
        return 0;
      }
      lisp_obj fn = item_at(0);
      if (it.opcode == 0x0F ? !symbol_tagged(fn)
                            : !(other_of_type(fn, TYPE_FUNCTION) || other_of_type(fn, TYPE_CLOSURE) ||
                                symbol_tagged(fn)))
        return fasl_corrupt;
      r_[kScratch] = fn;
      pop();
      zyl_call_lisp(r_[kScratch], 0, nullptr, nullptr);
      // The form may ask for verbose loading for the rest of the load.
      // A word, not a Lisp object: nil (whose low bit is set) is no request.
      uint64_t flag = global_cell(nil_, GC_FASL_VERBOSE_LOAD_FLAG);
      if (flag != nil_ && (flag & 1)) verbose_ = true;
      return 0;
    }
    case 0x4F: {
      // The value in force for this thread: its binding when it has one,
      // else the global value. The cell is found after the allocation, as
      // the cons may move the symbol or the locative.
      lisp_obj s = item_at(1);
      if (!symbol_tagged(s)) return fasl_corrupt;
      uint64_t at = gs_cons_cell(tb_);
      auto* w = reinterpret_cast<lisp_obj*>(at);
      s = item_at(1);
      uint64_t index = uint64_t(threadctl_from_block(tb_)->binding_index) / 8;
      auto* cell = reinterpret_cast<lisp_obj*>(binding_stack::value_word(s, index));
      w[0] = item_at(0);
      w[1] = *cell;
      calls_store_barrier(s, cell, tagged_reference(at, TAG_CONS));
      drop(2);
      return 0;
    }
    case 0x51: case 0x57: case 0x59: return function_group();
    case 0x0A:
      if (!boot_mode() && defined(GC_FASL_RESTRUCT_FUNCTION))
        call(cell(GC_FASL_RESTRUCT_FUNCTION), {item_at(0)});
      return 0;
    case 0x1B: return casemode(it.n);
    case 0x29: return cversion(it);
    case 0x4E: pop(); return 0;
    case 0x54: return push_value(item_at(it.n));
    default:
      return fasl_undefined_opcode;
  }
}

// The world's side of the reader's checks, from the cells.
int section_dropped(uint64_t k, void* cx) {
  lisp_obj nil = *static_cast<lisp_obj*>(cx);
  if (k < 0x78 || k > 0x7C) return 0;
  lisp_obj s = lisp_obj(global_cell(nil, unsigned(0x19 + 8 * k)));
  if ((s & TAG_MASK) != TAG_SYMBOL) return 0;
  return symbol_words(s)[1] == nil ? 1 : 0;
}

fasl_world_view world_from_cells(lisp_obj& nil) {
  fasl_world_view w;
  auto limit = [&](unsigned k, uint16_t fallback) {
    uint64_t v = global_cell(nil, k);
    return v ? uint16_t(v) : fallback;
  };
  w.fasl_low = limit(GC_FASL_RELEASE_LOW, 0x43);
  w.fasl_high = limit(GC_FASL_RELEASE_HIGH, 0x43);
  w.rs_low = limit(GC_RUNTIME_RELEASE_LOW, 0x25);
  w.rs_high = limit(GC_RUNTIME_RELEASE_HIGH, 0x25);
  lisp_obj relax = global_cell(nil, GC_FASL_FEATURE_RELAX);
  w.feature_relax = relax != nil && relax != 0;
  w.boot_mode = global_cell(nil, GC_BOOT_MODE) != 0;
  uint64_t isolated = global_cell(nil, GC_ISOLATED_CODE_VECTOR_MODE);
  w.isolated = isolated != 0 && isolated != make_fixnum(0);
  w.section_dropped = section_dropped;
  w.cx = &nil;
  return w;
}

}  // namespace

int fasl_load_into_heap(lisp_obj* roots, uint64_t tb, lisp_obj nil, fasl_source& in, int case_mode,
                        int section, bool verbose) {
  roots[kSaved] = threadctl_from_block(tb)->fasl_operand_stack;
  for (size_t i = kBuilt; i <= kCarving; ++i) roots[i] = nil;
  heap_builder builder(roots, tb, nil, case_mode, verbose);
  fasl_world_view world = world_from_cells(nil);
  world.section = section;
  int result = fasl_read(in, world, builder);
  if (builder.verbose()) zylprintf("\n");
  threadctl_from_block(tb)->fasl_operand_stack = roots[kSaved];
  for (size_t i = kBuilt; i <= kCarving; ++i) roots[i] = nil;
  return result;
}

extern "C" lisp_obj load_fasl_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  if (f->nargs() < 5) return make_fixnum(fasl_not_fasl);
  int case_mode = f->nargs() > 5 && fixnump(f->arg(5)) ? int(fixnum_value(f->arg(5))) : 0;
  // The selector: one of the section variables' symbols selects its section.
  int section = -1;
  lisp_obj selector = f->arg(2);
  const unsigned section_cells[] = {GC_LOAD_XREF_INFO, GC_LOAD_SOURCE_FILE_INFO, GC_LOAD_SOURCE_DEBUG_INFO};
  for (int i = 0; i < 3; ++i)
    if (selector != nil && selector == lisp_obj(global_cell(nil, section_cells[i]))) section = i;
  bool verbose = f->nargs() > 6 && f->arg(6) != nil && f->arg(6) != make_fixnum(0);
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
    result = fasl_load_into_heap(&f->root(0), tb, nil, in, case_mode, section, verbose);
  } else if (fixnump(f->arg(0))) {
    fasl_file_source in(int(fixnum_value(f->arg(0))));
    result = fasl_load_into_heap(&f->root(0), tb, nil, in, case_mode, section, verbose);
  } else {
    return make_fixnum(fasl_not_fasl);
  }
  return make_fixnum(result);
}

int fasl_build_item(lisp_obj* roots, uint64_t tb, lisp_obj nil, fasl_source& in, fasl_item_context& cx,
                    int conversion_mode, bool verbose) {
  heap_builder builder(roots, tb, nil, 0, verbose);
  builder.set_conversion_mode(conversion_mode);
  fasl_world_view world = world_from_cells(nil);
  return fasl_read_item(in, world, builder, cx);
}

int fasl_build_read_item(lisp_obj* roots, uint64_t tb, lisp_obj nil, const fasl_item& it) {
  heap_builder builder(roots, tb, nil, 0, false);
  return builder.item(it);
}
