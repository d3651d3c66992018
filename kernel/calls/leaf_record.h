// Entering Lisp from inside a leaf routine. A leaf routine keeps the heap
// and pushes no c_call_record; its leaf area (c_leaf) holds a record at
// +0x30 that code entering Lisp from inside it makes the newest for the
// length of the call, with c_leaf nil meanwhile, and then puts the leaf
// state back exactly as it was. Owner thread only; the heap is held.
#pragma once
#include <cstdint>

#include "c_call_record.h"
#include "threadctl.h"

inline constexpr uint64_t kLeafRecordOffset = 0x30;

// Makes the leaf area's record newest; returns the leaf area to give back.
inline lisp_obj enter_leaf_record(threadctl* r, lisp_obj nil) {
  lisp_obj leaf_area = r->c_leaf;
  auto* rec = reinterpret_cast<c_call_record*>(leaf_area + kLeafRecordOffset);
  rec->previous = uint64_t(r->clink);
  rec->reentry = 0;
  rec->lisp_sp = r->c_leaf_sp;
  rec->continuation = nil;
  rec->entry_vec = nil;
  rec->values = nil;
  r->clink = int64_t(reinterpret_cast<uint64_t>(rec));
  r->c_leaf = nil;
  return leaf_area;
}

inline void leave_leaf_record(threadctl* r, lisp_obj leaf_area) {
  auto* rec = reinterpret_cast<c_call_record*>(leaf_area + kLeafRecordOffset);
  r->clink = int64_t(rec->previous);
  r->c_leaf = leaf_area;
}
