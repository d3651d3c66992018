// Weak vectors, weak-key vectors and finalizations in a scavenge: pushed on
// GsWeakChain / GsFinlzChain during the new-space catch-up, and settled after
// it, once every strong path has been followed.
//
// Invariants:
// - A weak vector (prefix flag 4, type 0x60 or 0x70) in the to-half has its
//   elements left unscanned by the catch-up; after the catch-up each element
//   that named a from-space object either names its copy (the object had a
//   strong path) or is nil (weak-key vectors: the deleted-key marker, with
//   the owning table's counts and value slot adjusted). Elements naming old
//   space or immediates are left as they are.
// - The last element of a weak-key vector (its owning hash table) is held
//   strongly, so no element of a vector that survives ever dangles.
// - A weak-key vector whose table is rehashing it is scanned as an ordinary
//   vector: no key dies then.
// - A finalization (flag 8, type 0x60) holds its object (word 1) weakly and
//   the rest strongly; when the object dies the finalization is queued once
//   on cell nil-0x511 with flag 8 cleared, and the object is copied after
//   all so the finalizer still sees it.
// - Prefix word 0 links the chains during a pass and is 0 again after it.
// Calling context: world stopped, inside scavenge1 on the collecting thread.
#pragma once
#include <cstdint>

extern "C" {
// Catch-up hook: when the object at `prefix` (to-half) is a weak vector or a
// finalization, pushes it on its chain, scans what it holds strongly and
// returns its size in 16-byte units; else 0 (scan it as usual).
uint64_t gs_push_weak_object(uint64_t prefix);
// 0 when the weak-key vector at `header` is the key vector its hash table is
// rehashing now; else 1. `follow` follows forwarded from-space references.
int weakkey_not_in_rehash(uint64_t* header, int follow);
void scan_weak_vector(uint64_t* header, int weak_keys);
// Settles every vector on GsWeakChain and empties it.
void scan_weak_chain(void);
// Bookkeeping after key `index` of a weak-key vector died.
void swv_adjust_hash_table(uint64_t* vector, uint64_t count, uint64_t index, uint64_t table);
}
