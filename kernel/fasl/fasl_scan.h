// The fasl reader: framing, primitive encodings, version record, table of
// contents, symchk brackets and every opcode's operands, with the stack and
// table discipline of the format checked before anything acts.
//
// Invariants:
//  - No item reaches the visitor unless its operands were read completely and
//    every count in it fits the bytes left, so a consumer never reads past
//    its input, allocates for a count the file cannot back, or indexes past
//    a table: a breach ends the read with fasl_corrupt (14).
//  - The reader keeps an abstract operand stack (one kind per item pushed
//    since the fasl's header): no item pops more than the fasl pushed, `pick`
//    names an item on it, `symget` and `gensymget` name entries that exist,
//    and the filling opcodes (`setcode`, `setd`, ...) find an item of the
//    kind they fill, or one whose kind only the loader can know (`any`).
//  - The reader never allocates Lisp objects and never calls Lisp: the
//    visitor does, for items that act.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "kernel/fasl/fasl_source.h"

// Load results (returned as fixnums by the loader's entries).
enum fasl_result : int {
  fasl_ok = 0,
  fasl_not_fasl = 1,
  fasl_bad_package = 2,
  fasl_eof_inside = 3,
  fasl_release_range = 4,
  fasl_rs_release_range = 5,
  fasl_machine_mismatch = 6,
  fasl_undefined_opcode = 7,
  fasl_release_differs = 8,
  fasl_feature_pair = 9,
  fasl_feature_refused = 10,
  fasl_no_function = 11,
  fasl_deferred_release = 12,
  fasl_deferred_rs_release = 13,
  fasl_corrupt = 14,
};

// The world's side of the checks: release limits, feature relaxing, the
// symchk section variables and boot mode.
struct fasl_world_view {
  uint16_t fasl_low = 0x43, fasl_high = 0x43, rs_low = 0x25, rs_high = 0x25;
  bool feature_relax = false;
  bool boot_mode = false;
  // Isolated code-vector mode: each fasl is read three times (sizing,
  // carving, then the normal pass).
  bool isolated = false;
  // Section selection: -1 none, else the index among a table of contents'
  // section offsets (0 cross references, 1 source files, 2 source debug
  // information) of the only section of each fasl that loads.
  int section = -1;
  // Answers for `begin symchk` k: 0 the bracket is transparent (cell nil,
  // variable true, or k unknown), 1 its items are dropped.
  int (*section_dropped)(uint64_t k, void* cx) = nullptr;
  void* cx = nullptr;
};

// What the abstract operand stack knows of an item.
enum class fasl_kind : uint8_t {
  any, nil, t, symbol, string, code_vector, function, closure, cons, vector, number,
  character, array_header, gc_info,
};

// One item that acts, with its operands. `bytes` views the item's bulky
// operand (UTF-8 name, code, raw data, digits); it is valid only during the
// visitor's call.
struct fasl_item {
  uint8_t opcode = 0;
  uint64_t position = 0;  // file position of the opcode byte
  uint64_t n = 0;         // the count operand (list length, size, digits, index)
  uint64_t a = 0, b = 0;  // further operands (package, type, sign, sum, argument)
  // Table slot the item fills: the package table's fill index for `package`,
  // `gensym` and `wf_defglobal`, the local symbol table's for `wf_deflocal`.
  uint64_t index = 0;
  // False for the items that act though nothing loads (a `package` inside a
  // dropped bracket, a `gensym` recorded but not pushed).
  bool loading = true;
  // The byte order flag in force (code vectors exchange their byte pairs).
  bool swapped = false;
  // For a code vector, when the visitor reads code itself: the source, at
  // the first of the n code bytes (`bytes` is empty then).
  fasl_source* source = nullptr;
  // The pass of the isolated mode: 1 sizing, 2 carving, 0 the normal pass.
  // In passes 1 and 2 only code vectors 0x08 and 0x25 (and in pass 1
  // funcallit) reach the visitor.
  int pass = 0;
  std::span<const uint8_t> bytes;
};

class fasl_visitor {
 public:
  virtual ~fasl_visitor() = default;
  virtual void header(uint32_t /*timestamp*/, uint64_t /*position*/) {}
  // Every opcode outside the header state, before it acts or is skipped,
  // with the ICS flags in force (for tracing).
  virtual void opcode_read(int /*opcode*/, uint64_t /*position*/, uint64_t /*ics_flags*/) {}
  // An item that acts; a non-zero answer ends the read with that result.
  virtual int item(const fasl_item&) { return 0; }
  // True: code-vector items come with their source instead of their bytes;
  // the visitor reads the bytes (what it leaves unread is skipped).
  virtual bool reads_code() const { return false; }
  // The fasl ended (done, a section end); the operand stack goes back to its
  // state at the header.
  virtual void fasl_end() {}
  // Isolated mode: a pass of the current fasl begins (1, 2 or 0 normal).
  virtual void pass_begins(int /*pass*/) {}
  // Isolated mode: the event that ended a pass (for tracing).
  virtual void pass_ends(const char* /*event*/, int /*pass*/) {}
};

// Reads every fasl of the source. Returns the load result.
int fasl_read(fasl_source& in, const fasl_world_view& world, fasl_visitor& visitor);

// The loader's state around one item read on its own (the reader entries):
// what the abstract stack and tables start from, and what the item leaves.
struct fasl_item_context {
  int opcode = 0;
  bool swap = false, load = true;
  int pass = 0;
  uint64_t machine_id = 0;
  uint64_t stack_depth = 0;   // items on the real operand stack (of unknown kinds)
  uint64_t package_size = 0;  // entries of the package table
  uint64_t package_fill = 0;  // its fill index (updated)
  bool release_differs = false;  // updated by a version record
  int deferred = 0;              // likewise
};

// Reads the operands of cx.opcode (already read) at the source's position
// and hands the item to the visitor, checked as within a fasl. fasl_ok or a
// load result; cx carries what the item changed.
int fasl_read_item(fasl_source& in, const fasl_world_view& world, fasl_visitor& visitor,
                   fasl_item_context& cx);

// 16-bit units that n bytes of fasl UTF-8 make (stored when dst is given), or
// -1 when the bytes end inside a multi-byte sequence.
int64_t fasl_utf8_to_unicode(char16_t* dst, const uint8_t* bytes, uint64_t n);
