// The global table: the block around nil through which compiled Lisp code
// (nil in r15) reaches every global value and every runtime entry with one
// fixed displacement. Its layout is an ABI of compiled code and images.
//
//   nil - 0xfb9 .. nil - 1      504 global cells; cell k is the word at nil - k
//   nil - 0x11, nil - 9         car and cdr of nil, both nil
//   nil + 7 .. nil + 0x7f6      254 runtime-entry slots; slot k at nil + 7 + 8k
//   nil + 0x7f7 .. nil + 0x826  trampoline area, 48 bytes of code (16-aligned)
//   nil + 0x827 .. nil + 0x866  unbound marker: a cons and a 13-character string
//   nil + 0x867                 first free address of old space on a cold build
//
// Invariants:
// - The cells are exactly k = 1, 9, .. 0xfb9 (504 words); the 16 bytes below
//   the lowest one belong to the block and are no cells, so a walker that
//   counts cells up to nil - 0xfc9 would step outside the table.
// - nil = block + 0xfc9, plus 8 when the block is only 8-byte aligned, so
//   nil mod 16 = 9 always and the two SSE masks below nil are 16-aligned.
// - Exactly the 281 root cells of ROOT_CELLS hold Lisp objects; every
//   collector, heap walker and the relocation walk visit those and no other
//   cell. Raw cells among them hold multiples of 8 (read as fixnums).
// - Cell nil - 0x19 holds the fs-relative offset of the kernel's initial-exec
//   thread-block pointer; assembly finds the current thread block as
//   fs:[cell], which is 0 on a thread that never met the kernel. The offset
//   is a multiple of 8, so the root scan reads it as a fixnum.
// - A runtime-entry slot holds the entry of that name defined in the process
//   with C linkage (an assembly label), bound by name when entries are linked;
//   a named slot whose entry has not landed holds a stub that reports
//   "runtime entry k not implemented" and exits; the 23 unnamed slots hold 0.
// - The trampoline area holds no patchable branch byte. nil + 12 lies inside
//   runtime-entry slot 0 (`qcons`) and is never written as code.
// - Writers run on the first thread before any other Lisp thread exists.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "global_table_offsets.h"
#include "lisp_object.h"

namespace lisp {

inline constexpr unsigned RUNTIME_ENTRIES = RUNTIME_ENTRY_COUNT;
static_assert(RUNTIME_ENTRY_SLOT_OFFSET(RUNTIME_ENTRIES) == TRAMPOLINE_AREA_OFFSET);
static_assert(TRAMPOLINE_AREA_OFFSET + TRAMPOLINE_AREA_SIZE == UNBOUND_MARKER_OFFSET);
static_assert(UNBOUND_MARKER_OFFSET + 0x40 == GLOBAL_TABLE_FIRST_FREE_OFFSET);
static_assert((9 + TRAMPOLINE_AREA_OFFSET) % 16 == 0, "trampoline area is 16-aligned");
static_assert((9 + GLOBAL_TABLE_FIRST_FREE_OFFSET) % 16 == 0, "first free address is 16-aligned");
static_assert(GLOBAL_CELL_LOWEST_K == 1 + 8 * (GLOBAL_CELL_COUNT - 1));
static_assert(GLOBAL_TABLE_NIL_FROM_BLOCK - GLOBAL_CELL_LOWEST_K == 0x10,
              "16 bytes between the block and the lowest cell are left alone");
static_assert((9 - GC_DOUBLE_SIGN_MASK) % 16 == 0 && (9 - GC_SINGLE_SIGN_MASK) % 16 == 0);
static_assert(GC_T_SYMBOL_HEADER - 0x10 - TAG_SYMBOL == GC_T_SYMBOL_REF);

// The word of global cell k (nil - k).
inline uint64_t& global_cell(lisp_obj nil, unsigned k) {
  return *reinterpret_cast<uint64_t*>(nil - k);
}
// Address of runtime-entry slot k.
inline uint64_t* runtime_entry_slot(lisp_obj nil, unsigned k) {
  return reinterpret_cast<uint64_t*>(nil + RUNTIME_ENTRY_SLOT_OFFSET(k));
}
// Where nil goes in a block of either alignment.
constexpr lisp_obj nil_for_block(uint64_t block) {
  uint64_t n = block + GLOBAL_TABLE_NIL_FROM_BLOCK;
  return (n & 8) ? n : n + 8;
}

// ---- root cells ----------------------------------------------------------------
struct cell_range {
  uint16_t low, high;  // k values, step 8, inclusive
};
inline constexpr cell_range ROOT_CELL_RANGES[] = {
    {0x19, 0x29},   {0x39, 0x49},   {0x69, 0x81},   {0x91, 0x91},   {0xa1, 0xa1},
    {0xb1, 0xd1},   {0xf9, 0x129},  {0x139, 0x199}, {0x1a9, 0x211}, {0x221, 0x231},
    {0x241, 0x261}, {0x271, 0x2d9}, {0x2f1, 0x309}, {0x319, 0x329}, {0x339, 0x359},
    {0x381, 0x381}, {0x391, 0x391}, {0x3b1, 0x3b1}, {0x3c1, 0x3c1}, {0x3d9, 0x401},
    {0x419, 0x499}, {0x4b1, 0x4b1}, {0x4c1, 0x4f1}, {0x501, 0x539}, {0x5f1, 0x5f1},
    {0x611, 0x689}, {0x699, 0x6c1}, {0x6d9, 0x7f9}, {0x811, 0x8d9}, {0x901, 0x909},
    {0x921, 0x949}, {0x969, 0x971}, {0x989, 0x991}, {0x9a1, 0x9a9}, {0x9b9, 0x9c1},
    {0x9d1, 0xa41}, {0xa51, 0xaf1}, {0xbb1, 0xbb1}, {0xbe1, 0xc41}, {0xc99, 0xc99},
};
inline constexpr std::size_t ROOT_CELL_COUNT = 281;

namespace detail {
constexpr std::size_t count_root_cells() {
  std::size_t n = 0;
  for (const cell_range& r : ROOT_CELL_RANGES) n += (r.high - r.low) / 8 + 1;
  return n;
}
static_assert(count_root_cells() == ROOT_CELL_COUNT);
constexpr std::array<uint16_t, ROOT_CELL_COUNT> build_root_cells() {
  std::array<uint16_t, ROOT_CELL_COUNT> a{};
  std::size_t i = 0;
  for (const cell_range& r : ROOT_CELL_RANGES)
    for (unsigned k = r.low; k <= r.high; k += 8) a[i++] = uint16_t(k);
  return a;
}
}  // namespace detail

// The k of every root cell, ascending (nearest nil first).
inline constexpr std::array<uint16_t, ROOT_CELL_COUNT> ROOT_CELLS = detail::build_root_cells();

constexpr bool root_cell_p(unsigned k) {
  for (uint16_t r : ROOT_CELLS)
    if (r == k) return true;
  return false;
}
static_assert(root_cell_p(GC_T) && root_cell_p(GC_UNBOUND_MARKER) && root_cell_p(GC_TLS_OFFSET));
static_assert(!root_cell_p(GC_SAVED_MXCSR) && !root_cell_p(GC_GENERATION_STAMP) &&
              !root_cell_p(GC_NEW_SPACE_BUMP) && !root_cell_p(GC_GLOBS_ADDRESS));

// ---- runtime entries -------------------------------------------------------------
// Name of the entry of slot k, or null for a slot the kernel never fills.
extern const char* const RUNTIME_ENTRY_NAMES[RUNTIME_ENTRY_COUNT];

}  // namespace lisp

// ---- kernel data -----------------------------------------------------------------
// `globs`: 32 words of kernel data; word 1 is nil, word 2 a copy of the new-space
// fence; the first 16 words are saved in every image.
extern "C" uint64_t globs[GLOBS_WORDS];
extern "C" lisp_obj nilval;         // nil
extern "C" lisp_obj tval;           // t
extern "C" uint64_t* globreg;       // address of cell nil - 0x19
extern "C" uint64_t* global_values; // lowest cell, nil - 0xfb9
extern "C" uint64_t load_real_args; // how the fasl loader treats argument names (0..2)

// Places nil in `block` (the 16-byte aligned start of old space; 8-byte
// alignment is accepted), fills the cold-build cells, links the runtime
// entries, builds the trampoline area and the unbound marker, and returns the
// first free address (nil + 0x867). First thread only, before any Lisp object.
extern "C" uint64_t setupglobs(uint64_t block, uint64_t stamp);
// Fills the entry table, copies the trampoline code and sets the cells that
// point at kernel code. Returns the address of `rsgc_monitor` (0 when the
// global collector has not provided one). Overwrites only.
extern "C" uint64_t link_runtime_entries(void);
// After an image restore: nil from globs word 1, link_runtime_entries, cell
// nil - 0x2e9 := &globs. Returns &globs.
extern "C" uint64_t* restoreglobs(void);
// Writes the double and single sign masks at base + 16 and base + 144.
extern "C" uint64_t set_glob_float_constants(uint64_t base);
// global_values := globreg - 4000 bytes.
extern "C" void set_gdb_link(void);

// The code address a runtime entry slot k is linked to when no entry of that
// name exists (reports "runtime entry k not implemented" and exits).
extern "C" uint64_t runtime_entry_stub_address(unsigned k);
