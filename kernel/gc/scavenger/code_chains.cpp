// Code-vector chain and tree, symbol value vectors and the sysvector chain
// (code_chains.h).
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/code_chains.h"

#include "global_table.h"
#include "kernel/gc/scavenger/collector_errors.h"
#include "kernel/gc/scavenger/object_layout.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/gc/scavenger/verifier.h"
#include "type_table.h"

using namespace lisp;
using namespace gsw;

extern "C" {
uint64_t gc_validate_code_chain = 1;
}

namespace {


// The two link words at the end of the code vector whose prefix is p.
uint64_t links_of(uint64_t p) {
  uint64_t header = p + 16;
  uint64_t bytes = ausize_other(reinterpret_cast<uint64_t*>(header)) * 16;
  return header + bytes - 16;
}

// Merge sort of a chain linked through word 0, descending addresses.
uint64_t sort_desc(uint64_t head, uint64_t n) {
  if (n <= 1) {
    if (head) W(head) = 0;
    return head;
  }
  uint64_t half = n / 2, mid = head;
  for (uint64_t i = 1; i < half; ++i) mid = W(mid);
  uint64_t second = W(mid);
  W(mid) = 0;
  uint64_t a = sort_desc(head, half), b = sort_desc(second, n - half);
  uint64_t out = 0, *tail = &out;
  while (a && b) {
    uint64_t& take = a > b ? a : b;
    *tail = take;
    tail = &W(take);
    take = W(take);
  }
  *tail = a ? a : b;
  return out;
}

// Balanced tree over n nodes of a descending chain; returns the root.
uint64_t chain_to_tree(uint64_t chain, uint64_t n) {
  if (n == 0) return 0;
  uint64_t r = (n + 1) / 2;  // 1-based position of the root
  uint64_t root = chain;
  for (uint64_t i = 1; i < r; ++i) root = W(root);
  uint64_t after = W(root);
  // Cut the higher part off before the root.
  uint64_t higher = 0;
  if (r > 1) {
    higher = chain;
    uint64_t last = chain;
    for (uint64_t i = 1; i < r - 1; ++i) last = W(last);
    W(last) = 0;
  }
  uint64_t links = links_of(root);
  W(root) = links;
  W(links) = chain_to_tree(after, n - r);
  W(links + 8) = chain_to_tree(higher, r - 1);
  return root;
}

}  // namespace

extern "C" {

void build_code_tree(void) {
  uint64_t n = 0;
  for (uint64_t p = GsCVC_head; p != 0 && n <= GsCVC_count; p = W(p)) ++n;
  if (gc_validate_code_chain && n != GsCVC_count) {
    zylsyserror("Invalid codevector count, saw %lld.", n, 1, 0);
  }
  GsCVC_head = sort_desc(GsCVC_head, n);
  GsCodeTree = chain_to_tree(GsCVC_head, n);
}

uint64_t code_tree_find(uint64_t a) {
  uint64_t node = GsCodeTree;
  while (node != 0) {
    uint64_t links = W(node);
    if (a < node) {
      node = W(links);
    } else if (a > links + 8) {
      node = W(links + 8);
    } else {
      return node;
    }
  }
  return 0;
}

void cut_svvector_chains(void) {
  for (uint64_t p = GsSVV_head; p != 0;) {
    uint64_t* v = reinterpret_cast<uint64_t*>(p + 16);
    uint64_t next = W(p);
    lisp_obj owner = v[2];
    uint64_t n = v[1] >> 3;
    if (tag_of(owner) == TAG_SYMBOL && object_words(owner)[6] == p + 0x20 + TAG_OTHER) {
      for (uint64_t i = 1; i < n; ++i) {
        lisp_obj e = v[2 + i];
        // Lisp can store junk here: follow only value vectors, within their
        // ends, and a bounded number of links (a cycle is left as it is).
        for (unsigned hops = 0; tag_of(e) == TAG_OTHER && hops < 64; ++hops) {
          uint64_t* w = object_words(e);
          if (header_type(w[0]) != TYPE_SYMBOL_VALUE_VECTOR) break;
          e = i < (w[1] >> 3) ? w[2 + i] : owner;
        }
        if (tag_of(e) == TAG_SYMBOL) v[2 + i] = e;
      }
    }
    p = next;
  }
  GsSVV_head = 0;
}

void fix_svvector_locatives(uint64_t* header) {
  uint64_t n = header[1] >> 3;
  lisp_obj owner = header[2];
  for (uint64_t k = 3; k < n + 2; ++k) {
    lisp_obj e = header[k];
    if (e == owner || tag_of(e) != TAG_SYMBOL) continue;
    uint64_t s = object_start(e);
    if (s < GsOldAreas || s >= GsNewAllocationArea[kNewAreaEnd]) continue;
    if (r_verify_gen(&header[k], 0, InScavenge ? 0 : 1, 1) == 0) header[k] = owner;
  }
}

void scan_sysvectors(void) {
  if (GsSVC_head != 0) gserror("Sysvec chain is not empty; head= 0x%llx", GsSVC_head, 1);
  GsSVC_tail = reinterpret_cast<uint64_t>(&GsSVC_head);
}
}
