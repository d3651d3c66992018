// Case tables and name case conversion.
//
// Invariants:
//  - Both tables always have all 256 row pointers set: they are constant-
//    initialised to the shared zero row and the generated data rows, so a
//    lookup before start-up reads valid memory; build_*_trie writes the same
//    pointers again and publishes the table's address to compiled code.
//  - lc_to_uc_trie and uc_to_lc_trie are exact inverses: a code has an entry
//    in one exactly when its entry has the code as entry in the other.
//  - Every row outside the data rows is the one shared all-zero row.
//  - After start-up the tables are only read.
#include "kernel/objects/case_tables.h"

#include <array>

#include "global_table.h"
#include "kernel/objects/case_table_data.h"

namespace {

using namespace zyl::casetab;

constexpr unsigned kLcToUcTrieCell = 0x911;  // nil - 0x911
constexpr unsigned kUcToLcTrieCell = 0x919;  // nil - 0x919

constinit const uint16_t zero_row[256] = {};

constexpr std::array<int, 256> data_row_index() {
  std::array<int, 256> idx{};
  idx.fill(-1);
  for (std::size_t i = 0; i < kCaseDataRowCount; ++i) idx[kCaseDataRows[i]] = static_cast<int>(i);
  return idx;
}
constexpr std::array<int, 256> kDataRowIndex = data_row_index();

void fill(case_trie& t, const uint16_t (&rows)[kCaseDataRowCount][256]) {
  for (int hi = 0; hi < 256; ++hi) t[hi] = kDataRowIndex[hi] < 0 ? zero_row : rows[kDataRowIndex[hi]];
}

// A global cell, or null while the global table is not yet set up.
uint64_t* global_cell_or_null(unsigned k) {
  return nilval == 0 ? nullptr : &lisp::global_cell(nilval, k);
}

bool mixed_convert_flag() {
  const uint64_t* cell = global_cell_or_null(GC_CASE_CONVERSION);
  return cell == nullptr || *cell != 0;  // the cold-build value converts fully
}

// Step 1 finds a unit with an entry in `scan`; step 2 maps every unit through
// `map`.
uint64_t convert(uint16_t* s, size_t n, bool mixed, const case_trie& scan, const case_trie& map) {
  if (!mixed) {
    for (size_t i = 0; i < n; ++i)
      if (uint16_t e = trie_lookup(scan, s[i])) return e;
  }
  for (size_t i = 0; i < n; ++i)
    if (uint16_t e = trie_lookup(map, s[i])) s[i] = e;
  return n;
}

}  // namespace

extern "C" {

// Row hi of a table, as a constant expression for static initialisation.
#define ZYL_ROW(rows, hi) (kDataRowIndex[hi] < 0 ? zero_row : rows[kDataRowIndex[hi]])
#define ZYL_ROWS4(rows, b) \
  ZYL_ROW(rows, b), ZYL_ROW(rows, b + 1), ZYL_ROW(rows, b + 2), ZYL_ROW(rows, b + 3)
#define ZYL_ROWS16(rows, b) \
  ZYL_ROWS4(rows, b), ZYL_ROWS4(rows, b + 4), ZYL_ROWS4(rows, b + 8), ZYL_ROWS4(rows, b + 12)
#define ZYL_ROWS64(rows, b)                                                      \
  ZYL_ROWS16(rows, b), ZYL_ROWS16(rows, b + 16), ZYL_ROWS16(rows, b + 32), \
      ZYL_ROWS16(rows, b + 48)
#define ZYL_TRIE(rows) \
  { ZYL_ROWS64(rows, 0), ZYL_ROWS64(rows, 64), ZYL_ROWS64(rows, 128), ZYL_ROWS64(rows, 192) }

constinit case_trie lc_to_uc_trie = ZYL_TRIE(kLcToUcRows);
constinit case_trie uc_to_lc_trie = ZYL_TRIE(kUcToLcRows);

#undef ZYL_TRIE
#undef ZYL_ROWS64
#undef ZYL_ROWS16
#undef ZYL_ROWS4
#undef ZYL_ROW

void build_lc_to_uc_trie(void) {
  fill(lc_to_uc_trie, kLcToUcRows);
  if (uint64_t* cell = global_cell_or_null(kLcToUcTrieCell))
    *cell = reinterpret_cast<uint64_t>(&lc_to_uc_trie);
}

void build_uc_to_lc_trie(void) {
  fill(uc_to_lc_trie, kUcToLcRows);
  if (uint64_t* cell = global_cell_or_null(kUcToLcTrieCell))
    *cell = reinterpret_cast<uint64_t>(&uc_to_lc_trie);
}

uint64_t cvttolower(uint16_t* units, size_t count) {
  return convert_to_lower(units, count, mixed_convert_flag());
}

uint64_t cvttoupper(uint16_t* units, size_t count) {
  return convert_to_upper(units, count, mixed_convert_flag());
}

}  // extern "C"

namespace zyl::casetab {

uint64_t convert_to_lower(uint16_t* units, size_t count, bool mixed_convert) {
  return convert(units, count, mixed_convert, lc_to_uc_trie, uc_to_lc_trie);
}

uint64_t convert_to_upper(uint16_t* units, size_t count, bool mixed_convert) {
  return convert(units, count, mixed_convert, uc_to_lc_trie, lc_to_uc_trie);
}

}  // namespace zyl::casetab
