// Weak vectors, weak-key vectors and finalizations in a scavenge
// (weak_chains.h).
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/weak_chains.h"

#include "global_table.h"
#include "global_table_offsets.h"
#include "kernel/gc/scavenger/copying.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "type_table.h"

using namespace lisp;
using namespace gsw;

namespace {

// Cell nil-0x511: the list of due finalizations, read and emptied by Lisp.
constexpr unsigned kDueFinalizationsCell = 0x511;

uint64_t& cell(unsigned k) { return global_cell(nilval, k); }

bool general_vector_p(uint8_t type) {
  return type == TYPE_SHORT_GENERAL_VECTOR || type == TYPE_LONG_GENERAL_VECTOR;
}

// The run of elements of a general vector: first word and count.
struct elements {
  uint64_t first, count;
};
// The elements follow one header word in a short vector, whose count lies above the type byte, and
// two in a long one, whose second word is the count shifted left by 3: a second word of 40 gives
// {2, 5}.
elements elements_of(const uint64_t* header) {
  if (header_type(header[0]) == TYPE_SHORT_GENERAL_VECTOR) return {1, header[0] >> 8};
  return {2, header[1] >> 3};
}

bool in_from_space(uint64_t start) {
  return start >= GsNewFromArea.first_other && start < GsNewFromArea.end;
}

// A non-cons reference, followed to its copy when it names a forwarded
// from-space object; the reference's own tag is kept.
lisp_obj followed(lisp_obj v) {
  unsigned tag = tag_of(v);
  if (!heap_tag_p(tag) || tag == TAG_CONS) return v;
  uint64_t start = object_start(v);
  // The flags are the prefix word just before the object. Once the object is forwarded, its word 0
  // is no longer a header but a reference to the copy, so the copy's address is joined with the
  // tag of v.
  if (in_from_space(start) && (W(start - 8) & kFlagForwarded) != 0)
    return (W(start) & ~TAG_MASK) | tag;
  return v;
}

bool names(lisp_obj v, const uint64_t* header) {
  return tag_of(v) == TAG_OTHER && object_start(v) == uint64_t(header);
}

void push(uint64_t& chain, uint64_t prefix) {
  W(prefix) = chain;
  chain = prefix;
}

}  // namespace

extern "C" {

// Goes from the last element to the table, to the table's word 11, to word 1 of that object and
// back to this vector; a break anywhere on that path answers 1.
int weakkey_not_in_rehash(uint64_t* header, int follow) {
  elements e = elements_of(header);
  if (e.count == 0) return 1;
  lisp_obj t = header[e.first + e.count - 1];
  if (tag_of(t) != TAG_OTHER) return 1;
  // The table may already be copied while this slot still names its old place, where the header
  // word is overwritten, so the type test below needs the copy. The later steps follow for the
  // same reason.
  if (follow) t = followed(t);
  const uint64_t* table = object_words(t);
  if (header_type(table[0]) != TYPE_HASH_TABLE) return 1;
  lisp_obj r = table[11];
  if (tag_of(r) != TAG_OTHER) return 1;
  if (follow) r = followed(r);
  lisp_obj keys = object_words(r)[1];
  if (follow) keys = followed(keys);
  return names(keys, header) ? 0 : 1;
}

uint64_t gs_push_weak_object(uint64_t prefix) {
  uint64_t flags = W(prefix + 8);
  if ((flags & (kFlagWeak | kFlagFinalization)) == 0 || (flags & kFlagsMask) == kFlagsHole) return 0;
  uint64_t* header = P(prefix + 16);
  uint8_t type = header_type(header[0]);
  if (!general_vector_p(type)) return 0;
  uint64_t units = object_size_units_at(header);
  if (flags & kFlagWeak) {
    if ((flags & kFlagWeakKeys) && !weakkey_not_in_rehash(header, 1)) return 0;
    push(GsWeakChain, prefix);
    // The owner of a weak-key vector is held strongly.
    elements e = elements_of(header);
    if ((flags & kFlagWeakKeys) && e.count != 0) checknslot(&header[e.first + e.count - 1]);
    return units;
  }
  if (type != TYPE_SHORT_GENERAL_VECTOR || (header[0] >> 8) == 0) return 0;
  push(GsFinlzChain, prefix);
  checkngroup(&header[1], (header[0] >> 8) - 1);  // words 2..L
  return units;
}

void swv_adjust_hash_table(uint64_t* vector, uint64_t, uint64_t index, uint64_t table) {
  if (tag_of(table) != TAG_OTHER) return;
  uint64_t* t = object_words(table);
  // Unless the table still has this vector as its keys, its counts and values do not describe the
  // dead key and must stay as they are.
  if (header_type(t[0]) != TYPE_HASH_TABLE || !names(t[1], vector)) return;
  // One entry passes from word 7 to word 11: 5 and 2 become 4 and 3.
  if (fixnump(t[11])) t[11] += make_fixnum(1);
  if (fixnump(t[7])) t[7] -= make_fixnum(1);
  lisp_obj values = t[8];
  if (tag_of(values) != TAG_OTHER) return;
  uint64_t* v = object_words(values);
  if (!general_vector_p(header_type(v[0]))) return;
  elements e = elements_of(v);
  // A value vector shorter than the key vector is corrupt; never write past it.
  if (index < e.count) v[e.first + index] = nilval;
}

void scan_weak_vector(uint64_t* header, int weak_keys) {
  elements e = elements_of(header);
  uint64_t count = e.count;
  bool owner_alive = false;
  lisp_obj owner = 0;
  if (weak_keys) {
    if (count == 0) return;
    // Keeps the owner out of the key loop: a short vector of 5 elements has keys in words 1 to 4
    // and its owner in word 5.
    count -= 1;
    owner_alive = check_weak_slot(&header[e.first + count]) == 0;
    // Read after the check, which may have redirected the slot to the table's copy.
    owner = header[e.first + count];
  }
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t* slot = &header[e.first + i];
    if (check_weak_slot(slot) == 0) continue;
    if (!weak_keys) {
      *slot = nilval;
      continue;
    }
    *slot = cell(GC_DELETED_MARKER);
    // The index counts from the first key, not from the header, so it also fits a value vector of
    // the other header length.
    if (owner_alive) swv_adjust_hash_table(header, count, i, owner);
  }
}

void scan_weak_chain(void) {
  uint64_t p = GsWeakChain;
  GsWeakChain = 0;
  while (p != 0) {
    uint64_t next = W(p);
    W(p) = 0;
    scan_weak_vector(P(p + 16), (W(p + 8) & kFlagWeakKeys) != 0);
    p = next;
  }
}

// The first pass decides which objects are dead, the second copies them. Copying during the first
// would make an object shared with a later finalization look alive, and that one would not be
// queued.
int tenurecatchup_finalizations(void) {
  uint64_t p = GsFinlzChain, dead = 0;
  GsFinlzChain = 0;
  while (p != 0) {
    uint64_t next = W(p);
    W(p) = 0;
    if (check_weak_slot(P(p + 16 + 8)) != 0) {
      // Without the flag, later scavenges scan this vector as an ordinary one.
      W(p + 8) &= ~kFlagFinalization;
      push(dead, p);
    }
    p = next;
  }
  if (dead == 0) return 0;
  while (dead != 0) {
    uint64_t next = W(dead);
    W(dead) = 0;
    uint64_t* header = P(dead + 16);
    // Word 3 links the due list. Two reversals keep the chain's order: a chain A, B becomes dead
    // list B, A, then due list A, B, ahead of entries Lisp has not yet taken.
    header[3] = cell(kDueFinalizationsCell);
    cell(kDueFinalizationsCell) = uint64_t(header) + 0x10 + TAG_OTHER;
    // The finalizer must still see its object: copy it after all.
    checknslot(&header[1]);
    dead = next;
  }
  return 1;
}
}
