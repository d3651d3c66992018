// The chains of new-space objects that need more than copying: code vectors
// (found from return addresses through a balanced tree), symbol value
// vectors (chains shortened) and sysvectors (none may be pending).
//
// Invariants:
// - GsCVC_head links the prefixes of every code vector in the allocation
//   half through prefix word 0, GsCVC_count of them. build_code_tree sorts
//   it by descending address and turns it into GsCodeTree: each node's
//   prefix word 0 then holds the address of its last two words, which hold
//   the subtrees of lower and of higher addresses. The tree describes the
//   from-half for the rest of the pass.
// Calling context: world stopped, inside scavenge1.
#pragma once
#include <cstdint>

extern "C" {
void build_code_tree(void);
// Prefix of the from-space code vector holding `address`, or 0.
uint64_t code_tree_find(uint64_t address);
void cut_svvector_chains(void);
void fix_svvector_locatives(uint64_t* header);
void scan_sysvectors(void);
extern uint64_t gc_validate_code_chain;
}
