// The support trace's path search (support_trace_search.h).
#include "kernel/gc/global/support_trace_search.h"

#include "kernel/gc/global/ggc_globals.h"
#include "kernel/gc/global/support_trace.h"
#include "kernel/gc/global/object_verify.h"
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/lispstatic.h"
#include "kernel/gc/scavenger/root_bits.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "global_table.h"
#include "type_table.h"

using namespace lisp;
using namespace gsw;

namespace {

// The words an entered object's search follows: a descending run hi .. lo
// (skipping `skip`), then up to two further words in the order given.
struct slot_order {
  // Word 0 holds an object's header and is not followed, so 0 can mean "no word" in first() and
  // after(). A symbol's run 7 to 3 with extra 1 gives 7, 6, 5, 4, 3, 1, then 0.
  uint64_t hi = 0, lo = 1;  // empty run
  uint64_t extra[2] = {0, 0};
  unsigned extras = 0;

  // There is room for two extras and no bounds test, so order_of may add at most two for one
  // object.
  void add(uint64_t w) { extra[extras++] = w; }
  uint64_t first() const { return hi >= lo ? hi : (extras ? extra[0] : 0); }
  uint64_t after(uint64_t s) const {
    // Extras are matched before the run, so an extra must lie outside it or the rest of the run
    // would be skipped. For a standard instance with all its words followed, 2 leads to 1, 1 to 3,
    // and 3 to 0.
    for (unsigned i = 0; i < extras; ++i)
      if (extra[i] == s) return i + 1 < extras ? extra[i + 1] : 0;
    if (hi >= lo && s > lo && s <= hi) return s - 1;
    return extras ? extra[0] : 0;
  }
};

// order_of, tether_has_slot_order and tether_build_from_dynamic_object share this test, so a code
// added here gets words 1 to 5 followed both in the heap and on a stack.
bool array_header_code(uint8_t t) {
  return (t >= 0x40 && t <= 0x5f && t != 0x4c) || t == 0xc0 || t == 0xc1 || t == 0xc5 ||
         (t >= 0xd0 && t <= 0xd2);
}

bool in_new_space(uint64_t a) { return a > GsNewFence && a < GsNewTop; }
// The flags sit in the word just before the header. Callers test in_new_space first, because this
// read is meant for new-space objects only.
uint64_t prefix_flags(uint64_t a) { return W(a - 8); }

// The order for the object with header address a (a valid type).
slot_order order_of(uint64_t a) {
  // The order is recomputed from the object each time the search backtracks to it, so headers and
  // length words must stay unchanged during a trace.
  slot_order o;
  uint64_t h = W(a);
  uint8_t type = header_type(h);
  auto run = [&](uint64_t hi, uint64_t lo) {
    o.hi = hi;
    o.lo = lo;
  };
  switch (type) {
    case TYPE_SYMBOL: run(7, 3); o.add(1); break;
    case TYPE_REMOTE_OBJECT:
    case TYPE_STANDARD_INSTANCE:
      // Words 1 and (unless the last word is raw) 3 are references the mark
      // follows: tried after the order's own word 2.
      run(2, 2);
      o.add(1);
      if (!(header_flags(h) & RAW_LAST_WORD_FLAG)) o.add(3);
      break;
    case TYPE_RATIO:
    case TYPE_COMPLEX: run(2, 1); break;
    case TYPE_SHORT_GENERAL_VECTOR:
    case TYPE_INSTANCE_0:
    case TYPE_INSTANCE_1:
    case TYPE_STRUCTURE: {
      uint64_t n = h >> 8;
      if (n == 0) break;
      // With the finalization flag set, only the last element is followed; a path through the
      // other elements is not reported from here.
      if (type == TYPE_SHORT_GENERAL_VECTOR && in_new_space(a) && (prefix_flags(a) & kFlagFinalization)) run(n, n);
      else run(n, 1);
      break;
    }
    case TYPE_LONG_GENERAL_VECTOR:
    case TYPE_SYMBOL_VALUE_VECTOR: {
      int64_t n = int64_t(W(a + 8)) >> 3;
      // The length is a fixnum in word 1 and the elements start at word 2, so three elements give
      // the run 4 down to 2. A zero or negative length leaves the run empty.
      if (n > 0) run(uint64_t(n) + 1, 2);
      break;
    }
    case TYPE_LOCATIVE:
    case TYPE_READTABLE: run(3, 1); break;
    case TYPE_FUNCTION: run(8 + header_field16(h), 3); break;
    case TYPE_CLOSURE: run(3 + header_field16(h), 2); break;
    case TYPE_HASH_TABLE: run(11, 1); break;
    case TYPE_SYSVECTOR:
      // Only this shape has words to follow: word 1 is fixnum 1 and word 2 a fixnum m. With m = 0
      // that is word 3 alone; with m = 2 it is words 5 and 4. Other sysvectors are leaves.
      if (W(a + 8) == make_fixnum(1) && fixnump(W(a + 16))) {
        int64_t m = fixnum_value(W(a + 16));
        if (m == 0) run(3, 3);
        else if (m > 0) run(3 + uint64_t(m), 4);
      }
      break;
    case TYPE_SHORT_MIXED_VECTOR:
      if ((h >> 8) != 0) run(1, 1);  // element 0, which the mark follows
      break;
    case TYPE_MV_VECTOR: {
      reference_words r = reference_words_of(P(a));  // the values the mark follows
      if (r.count) run(r.first + r.count - 1, r.first);
      break;
    }
    default:
      if (array_header_code(type)) run(5, 1);
      break;
  }
  // Never a word past the object.
  uint64_t words = object_size_units_at(P(a)) * 2;
  // A run of 5 to 1 on a four-word object is cut to 3 to 1. If the cut takes hi below lo, the run
  // counts as empty.
  if (o.hi >= words) o.hi = words ? words - 1 : 0;
  if (words == 0) o.extras = 0;
  return o;
}

bool lispstatic_candidate(lisp_obj x) {
  // The count and the bounds are tested first, so valid_lispstatic is asked only about values
  // between the two bounds, both included.
  return Gslispstatic_count > 0 && x >= Gslispstatic_min && x <= Gslispstatic_max &&
         valid_lispstatic(x, 1);
}

// Enters the object at header (or cons) address a: true when the search
// goes into it.
bool enter(lisp_obj x, uint64_t a, bool exempt) {
  if (ggc_in_range(a)) {
    // The mark is set even for an exempt root, so meeting the same object again deeper in the
    // search does not enter it twice. The exemption lets premarked packages and symbols still be
    // searched as roots.
    bool fresh = ggc_testzero_and_set_markbit(a);
    return exempt || fresh;
  }
  if (tag_of(x) != TAG_CONS && lispstatic_candidate(x)) {
    uint8_t* m = lispstatic_mark_byte_address(x);
    bool fresh = m && !(*m & 1);
    if (m) *m |= 1;
    return exempt || fresh;
  }
  return exempt;
}

lisp_obj word_of(lisp_obj o, lisp_obj slot, const tether_trace& T) {
  // Any slot other than nil reads this cons's own cdr, even where the recorded slot is the length
  // of a longer cdr run.
  if (consp(o)) return W(object_start(o) + (slot == T.nil ? 0 : 8));
  return W(object_start(o) + 8 * uint64_t(fixnum_value(slot)));
}

}  // namespace

bool tether_in_range(uint64_t a) { return ggc_in_range(a); }
bool tether_marked(uint64_t a) { return ggc_in_range(a) && ggc_marked(a); }

// Keep this list in step with the cases of order_of: a type missing here is passed over by the
// area walks as a starting point. True does not promise a word to follow, as an empty vector
// shows.
bool tether_has_slot_order(uint8_t type) {
  switch (type) {
    case TYPE_SYMBOL: case TYPE_REMOTE_OBJECT: case TYPE_RATIO: case TYPE_COMPLEX:
    case TYPE_SHORT_GENERAL_VECTOR: case TYPE_INSTANCE_0: case TYPE_INSTANCE_1: case TYPE_STRUCTURE:
    case TYPE_LONG_GENERAL_VECTOR: case TYPE_SYMBOL_VALUE_VECTOR: case TYPE_LOCATIVE:
    case TYPE_READTABLE: case TYPE_FUNCTION: case TYPE_CLOSURE: case TYPE_HASH_TABLE:
    case TYPE_STANDARD_INSTANCE: case TYPE_SYSVECTOR: case TYPE_SHORT_MIXED_VECTOR:
    case TYPE_MV_VECTOR:
      return true;
    default: return array_header_code(type);
  }
}

lisp_obj tether_tagged(uint64_t header) {
  uint8_t type = header_type(W(header));
  unsigned tag = type == TYPE_SYMBOL ? TAG_SYMBOL : type == TYPE_REMOTE_OBJECT ? TAG_REMOTE : TAG_OTHER;
  return header + 0x10 + tag;
}

bool tether_premark_dispatch_object(lisp_obj object) {
  if (!heap_tag_p(tag_of(object))) return false;
  uint64_t a = object_start(object);
  return a >= ggc_fence && a < GsNewTop && ggc_in_range(a) && ggc_testzero_and_set_markbit(a);
}

// The result vector doubles as the search stack. Words 0 to 7 describe the outcome and the root;
// from word 8 on, each step is a pair of object and slot, and f is the next free word. A target
// that is itself the start gives a count of 8, a path with no steps. Marks outlive the call, so
// later searches skip what earlier ones entered.
int64_t tether_build_one(tether_trace& T, lisp_obj root_id, lisp_obj start) {
  const lisp_obj nil = T.nil;
  tether_word(T, 1) = root_id;
  for (uint64_t k = 2; k < 8; ++k) tether_word(T, k) = nil;
  uint64_t f = 8;
  lisp_obj x = start;
  // The closed-area walk passes nil as root id, so objects already marked by earlier searches are
  // not entered again.
  bool exempt = root_id != nil;
  // Elements of the holder start at word 2, so index 0 is slot 2.
  const lisp_obj holder_slot = make_fixnum(int64_t(T.index) + 2);
  auto push = [&](lisp_obj o, lisp_obj s) -> bool {
    if (f + 2 > T.length) return false;
    // The object goes through the store barrier because it is a heap reference; the slot is nil or
    // a fixnum and is stored plainly.
    gc_store_barrier(&tether_word(T, f), o);
    tether_word(T, f + 1) = s;
    f += 2;
    return true;
  };
  for (;;) {
    bool descend = false;
    if (x == T.target) {
      // The holder's own reference to the target does not count as a path. The search then
      // backtracks, and the target may still be found by another way.
      if (!(f > 8 && tether_word(T, f - 2) == T.holder && tether_word(T, f - 1) == holder_slot)) {
        // Clears steps left over from deeper or earlier searches, so nothing stale follows the
        // path.
        for (uint64_t k = f; k < T.length; ++k) tether_word(T, k) = nil;
        tether_word(T, 0) = make_fixnum(int64_t(f));
        return int64_t(f);
      }
    } else if (T.excluded != nil && x == T.excluded) {
    } else if (consp(x)) {
      uint64_t a = object_start(x);
      bool in = ggc_in_range(a) ? (ggc_testzero_and_set_markbit(a) || exempt) : exempt;
      exempt = false;
      if (in) {
        // On overflow x is already marked but its contents are unsearched. The rescan therefore
        // starts again from marked objects.
        if (!push(x, nil)) return -1;
        x = W(a);
        descend = true;
      }
    } else if (tag_of(x) == TAG_OTHER || tag_of(x) == TAG_SYMBOL || tag_of(x) == TAG_REMOTE) {
      uint64_t a = object_start(x);
      bool in = enter(x, a, exempt);
      exempt = false;
      uint8_t type = in ? header_type(W(a)) : 0;
      if (in && valid_type_code_p(type)) {
        // A value locative carries the symbol tag; it is recorded as the
        // other object it is.
        if (tag_of(x) == TAG_SYMBOL && type != TYPE_SYMBOL) x = (x & ~TAG_MASK) | TAG_OTHER;
        // A weak object is marked but none of its words is followed, so it can end a path only as
        // the target.
        bool weak = in_new_space(a) && (prefix_flags(a) & kFlagWeak);
        uint64_t s = weak ? 0 : order_of(a).first();
        if (s != 0) {
          if (!push(x, make_fixnum(int64_t(s)))) return -1;
          x = W(a + 8 * s);
          descend = true;
        }
      }
    }
    if (descend) continue;
    // Backtrack to the next untried slot.
    for (;;) {
      if (f == 8) {
        tether_word(T, 0) = nil;
        return 0;
      }
      // Popping frees two words, so the pushes below always fit and their results need no test.
      f -= 2;
      lisp_obj o = tether_word(T, f), s = tether_word(T, f + 1);
      if (consp(o)) {
        if (s != nil) continue;  // its cdr run is done
        lisp_obj below = f > 8 ? tether_word(T, f - 2) : nil;
        // Cdr runs share one step. In a list of three conses, the first is recorded with slot 1,
        // then 2 as the search passes the second, whose own step is dropped. A long list thus
        // needs no step per cons.
        if (f > 8 && consp(below) && tether_word(T, f - 1) != nil) {
          // o is a later cdr of the cons below: one step longer run.
          tether_word(T, f - 1) += make_fixnum(1);
        } else {
          push(o, make_fixnum(1));
        }
        x = word_of(o, make_fixnum(1), T);
        break;
      }
      // When no slot is left, the object stays popped and the loop goes on to the one below it.
      uint64_t next = order_of(object_start(o)).after(uint64_t(fixnum_value(s)));
      if (next == 0) continue;
      push(o, make_fixnum(int64_t(next)));
      x = word_of(o, make_fixnum(int64_t(next)), T);
      break;
    }
  }
}

int64_t tether_build_one_if_markable(tether_trace& T, lisp_obj root_id, lisp_obj value) {
  unsigned tag = tag_of(value);
  if (tag != TAG_CONS && tag != TAG_OTHER && tag != TAG_SYMBOL && tag != TAG_REMOTE) return 0;
  uint64_t a = object_start(value);
  // The range test comes before the search because a root is exempt from marking: without it, an
  // object outside the range would be entered.
  if (a < ggc_fence || a >= GsNewTop || !ggc_in_range(a)) return 0;
  return tether_build_one(T, root_id, value);
}

namespace {

// The old areas in chain order: the first whose upper bound lies above `a`
// decides (below its lower bound: no; else `ok` of the area); -1 when `a`
// lies past every area.
template <class Lo, class Hi, class Ok>
int old_area_decides(uint64_t a, Lo lo, Hi hi, Ok ok) {
  for (uint64_t ar = GsOldAreas; ar != 0; ar = area_at(ar).next) {
    const gs_area& g = area_at(ar);
    // Stopping here relies on the chain running by rising address; an address in a gap between two
    // areas belongs to neither.
    if (a < lo(g)) return 0;
    if (a < hi(g)) return ok(ar) ? 1 : 0;
  }
  return -1;
}

}  // namespace

int64_t tether_build_one_conservative(tether_trace& T, lisp_obj root_id, uint64_t word) {
  unsigned tag = tag_of(word);
  const uint64_t from_end = GsNewFromArea.end;
  bool counts = false;
  if (tag == TAG_OTHER || tag == TAG_SYMBOL || tag == TAG_REMOTE) {
    if (word == T.t) return 0;
    uint64_t a = object_start(word);
    if (a >= ggc_fence && a < from_end) {
      int d = old_area_decides(
          a, [](const gs_area& g) { return g.first_other; }, [](const gs_area& g) { return g.fill; },
          [&](uint64_t ar) { return ggc_verify_old_other(word, ar); });
      // Only an address past every old area is tried against new space; a rejection by an old area
      // is final.
      counts = d >= 0 ? d == 1
                      : a >= GsNewFromArea.first_other && a < GsNewFromArea.fill &&
                            ggc_verify_new_other(word, &GsNewFromArea);
    } else {
      counts = tag == TAG_OTHER && lispstatic_candidate(word);
    }
  } else if (tag == TAG_CONS) {
    if (word == global_cell(T.nil, GC_UNBOUND_MARKER)) return 0;
    uint64_t a = object_start(word);
    if (a < ggc_fence || a >= from_end) return 0;
    // Conses lie between an area's cons frontier and its end, so the bounds differ from those used
    // for other objects.
    int d = old_area_decides(
        a, [](const gs_area& g) { return g.cons_frontier; }, [](const gs_area& g) { return g.end; },
        [&](uint64_t) { return ggc_verify_cons(word); });
    counts = d >= 0 ? d == 1 : a >= GsNewFromArea.cons_frontier && ggc_verify_cons(word);
  }
  return counts ? tether_build_one(T, root_id, word) : 0;
}

namespace {

// Words [first, first + count) of the stack-allocated object at h, each a
// root; `precise` false examines each conservatively.
int64_t tether_build_from_dynamic_object_slot(tether_trace& T, uint64_t h, uint64_t first, uint64_t count, uint64_t size,
                      bool precise) {
  // An overflow does not stop the loop: a later word may still give a path, which takes precedence
  // over the overflow.
  int64_t overflow = 0;
  for (uint64_t k = first; k < first + count; ++k) {
    uint64_t w = W(h + 8 * k);
    int64_t r = precise ? tether_build_one_if_markable(T, make_fixnum(kTetherDynamicObject), w)
                        : tether_build_one_conservative(T, make_fixnum(kTetherDynamicObject), w);
    if (r > 0) {
      // These are written after the search, since tether_build_one resets words 2 to 7 to nil when
      // it starts.
      tether_word(T, 5) = header_type(W(h));  // the raw type byte
      tether_word(T, 6) = make_fixnum(int64_t(size));
      tether_word(T, 7) = make_fixnum(int64_t(k));
      return r;
    }
    if (r < 0) overflow = r;
  }
  return overflow;
}

uint64_t round16(uint64_t b) { return (b + 15) & ~uint64_t{15}; }

}  // namespace

int64_t tether_build_from_dynamic_object(tether_trace& T, uint64_t h) {
  uint64_t hw = W(h);
  uint8_t type = header_type(hw);
  uint64_t n = hw >> 8, c = header_field16(hw);
  auto one = [&](uint64_t first, uint64_t count, uint64_t size) {
    return tether_build_from_dynamic_object_slot(T, h, first, count, size, true);
  };
  switch (type) {
    case TYPE_SYMBOL: {
      int64_t a = one(1, 1, 64);
      if (a > 0) return a;
      int64_t b = one(3, 5, 64);
      // A path or overflow from the second group wins; otherwise an overflow from word 1 is passed
      // on.
      return b != 0 ? b : a;
    }
    case TYPE_REMOTE_OBJECT:
    case TYPE_STANDARD_INSTANCE:
      return one(1, (header_flags(hw) & RAW_LAST_WORD_FLAG) ? 2 : 3, 32);
    case TYPE_RATIO:
    case TYPE_COMPLEX: return one(1, 2, 32);
    case TYPE_SHORT_GENERAL_VECTOR:
    case TYPE_INSTANCE_0:
    case TYPE_INSTANCE_1:
    case TYPE_STRUCTURE: return one(1, n, round16(8 * n + 8));
    case TYPE_SHORT_MIXED_VECTOR: return one(1, 1, round16(8 * n + 8));
    case TYPE_MV_VECTOR: {
      int64_t k = int64_t(W(h + 8)) >> 3;
      // The count word is one of the n words after the header, leaving room for n - 1 values. With
      // n = 4 and a stored count of 9, k becomes 3 and words 2 to 4 are tried.
      if (k < 0 || uint64_t(k) + 1 > n) k = n > 0 ? int64_t(n) - 1 : 0;  // never past the vector
      return one(2, uint64_t(k), round16(8 * n + 8));
    }
    case TYPE_SYMBOL_VALUE_VECTOR:
    case TYPE_LONG_GENERAL_VECTOR: {
      int64_t len = int64_t(W(h + 8)) >> 3;
      if (len < 0) len = 0;
      uint64_t m = uint64_t(len);
      // A long general vector with flag 0x80 has its words examined conservatively, as they are
      // not taken to be Lisp values.
      bool precise = type == TYPE_SYMBOL_VALUE_VECTOR || !(header_flags(hw) & 0x80);
      return tether_build_from_dynamic_object_slot(T, h, 2, m, round16(8 * m + 16), precise);
    }
    case TYPE_LOCATIVE:
    case TYPE_READTABLE: return one(1, 3, 32);
    // With c = 2 this tries words 3 to 10, the same range as order_of, and 88 bytes round up to
    // 96.
    case TYPE_FUNCTION: return one(3, 6 + c, round16(8 * c + 72));
    case TYPE_CLOSURE: return one(2, 2 + c, round16(8 * c + 32));
    case TYPE_HASH_TABLE: return one(1, 11, 96);
    default:
      if (array_header_code(type)) return one(1, 5, 48);
      return 0;
  }
}
