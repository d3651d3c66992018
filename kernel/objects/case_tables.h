// The two case tables and the case conversion of names (symbol names made at
// start-up and read from fasl and string files).
//
// A case trie is 256 row pointers indexed by the high byte of a 16-bit code;
// a row is 256 codes indexed by the low byte, each the counterpart code or 0
// for none. Compiled Lisp code reads the tables through the global cells
// nil - 0x911 (lc_to_uc_trie) and nil - 0x919 (uc_to_lc_trie).
#pragma once

#include <cstddef>
#include <cstdint>

using case_trie = const uint16_t* [256];

extern "C" {

extern case_trie lc_to_uc_trie;
extern case_trie uc_to_lc_trie;

// Fill the row pointers of their table and store the table's address in its
// global cell (when the global table is set up). First thread, at start-up,
// before any name is converted; repeating it is harmless.
void build_lc_to_uc_trie(void);
void build_uc_to_lc_trie(void);

// Convert 16-bit code units in place. With the mixed-convert flag (global cell
// nil - 0x239) clear, a name holding any letter of the target case is left
// alone and that letter's counterpart is returned; otherwise every unit with
// a counterpart is replaced and the count returned.
uint64_t cvttolower(uint16_t* units, size_t count);
uint64_t cvttoupper(uint16_t* units, size_t count);

}  // extern "C"

namespace zyl::casetab {

inline uint16_t trie_lookup(const case_trie& t, uint16_t c) { return t[c >> 8][c & 0xff]; }

// cvttolower and cvttoupper with the flag given instead of read from its cell.
uint64_t convert_to_lower(uint16_t* units, size_t count, bool mixed_convert);
uint64_t convert_to_upper(uint16_t* units, size_t count, bool mixed_convert);

}  // namespace zyl::casetab
