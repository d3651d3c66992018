// rs_scan_stackspace (stack_scan.h): the walk every precise stack scanner
// shares. A frame whose function has a gc_info with a record for the frame's
// pc is scanned by its map: the outgoing arguments its callee received, the
// live objects of its lifo area (the dead ones cut off with nil), its live
// locals as precise roots and its dead locals set to the immediate 3; every
// other word of such a frame, and every word of a frame without a record,
// goes to the verifying procedure. The elements of a stack-allocated vector
// whose header flags them as not yet initialised go to the verifying
// procedure too. Each word is reported at most once.
//
// Rule, for a frame F with caller P = F's word 0, scanned after the words
// below it from b: the frame's words run up to top = P - 16, less the raw
// words its marker declares at the top (or the raw bytes a function's word 6
// or gc_info word 7 declares); the outgoing arguments of F's call, when F's
// callee said how many (the negated byte count in F's word 3) or which
// (argument representation codes), are reported alone; every other word
// from b to top goes to the verifying procedure. Then F's words 1, 3, 5 and
// the return addresses are reported and the walk moves to P with b = P + 48.
// A segment ends at the frame through which native code entered (the older
// record's reentry word); its record's words 4 and 5 are precise roots and
// the walk goes on from the record's Lisp frame with b = record end. A
// native-callable frame entered from a thread with no Lisp stack (no older
// record) is scanned alone, up to its own link.
#include "kernel/gc/scavenger/stack_scan.h"

#include "c_call_record.h"
#include "gc_info.h"
#include "lisp_frame.h"
#include "threadctl_offsets.h"
#include "type_table.h"

using namespace lisp;

namespace {

uint64_t& word(uint64_t a) { return *reinterpret_cast<uint64_t*>(a); }
uint64_t* at(uint64_t a) { return reinterpret_cast<uint64_t*>(a); }

constexpr int64_t kNone = -1;

// Raw words at the top of a marker frame; trap-handler markers also exclude
// the bytes held in the caller's word 2.
uint64_t marker_raw_bytes(uint64_t marker, uint64_t caller) {
  int64_t m = int64_t(marker);
  if (m < 0) return uint64_t(-(m >> 4)) * 8;
  uint64_t raw = frame_marker_raw_words(marker) * 8;
  unsigned kind = (marker >> 4) & 0xf;
  if (kind == 6 || kind == 8) raw += word(caller + FRAME_WORD2_OFFSET);
  return raw;
}

bool function_object_p(uint64_t w) {
  return otherp(w) && header_type(*object_words(w)) == TYPE_FUNCTION;
}

// A function object's local count: word 8, a fixnum or an object whose word 2
// is, looked through at most twice.
uint64_t local_count(const uint64_t* fw) {
  lisp_obj c = fw[8];
  for (int i = 0; i < 2 && otherp(c); ++i) c = object_words(c)[2];
  return fixnump(c) && int64_t(c) > 0 ? uint64_t(fixnum_value(c)) : 0;
}

// One stack-allocated object of a lifo area, through the lifo procedure or
// by the default rule; its size in bytes (0 for a bad object, which ends the
// area).
uint64_t lifo_object(uint64_t e, const stack_scan_procs& p) {
  if (!valid_type_code_p(header_type(at(e)[0]))) return 0;
  if (p.lifo != nullptr) return p.lifo(e, p.cx);
  return lifo_object_words(e, p);
}

// What a function's stack map says about one of its frames.
struct frame_map {
  const gc_info* info = nullptr;
  const uint8_t* record = nullptr;
  uint64_t lifo = 0, after_lifo = 0, locals_low = 0, locals = 0;
};

frame_map map_of(const uint64_t* fw, uint64_t f, uint64_t caller, uint64_t tb) {
  frame_map m;
  lisp_obj info = fw[6];
  if (!otherp(info) || header_type(*object_words(info)) != TYPE_GC_INFO) return m;
  const auto* g = reinterpret_cast<const gc_info*>(object_words(info));
  m.info = g;
  m.lifo = g->lifo ? f + g->lifo : 0;
  m.after_lifo = f + g->after_lifo;
  m.locals_low = caller - g->locals;
  m.locals = local_count(fw);
  bool conservative = (word(tb + THREAD_BLOCK_PROFILE_FLAGS_OFFSET) & 0x10) != 0;
  if (!conservative && !gc_info_unused(*g)) {
    uint64_t offset = word(f - 8) - fw[1];
    m.record = gc_info_find_record(*g, offset);
  }
  return m;
}

}  // namespace

uint64_t lifo_object_words(uint64_t header, const stack_scan_procs& p) {
  uint64_t* h = at(header);
  uint64_t bytes = object_size_bytes(h[0], long_form_p(header_type(h[0])) ? h[1] : 0);
  if (stack_vector_uninitialised(h[0])) {
    for (uint64_t k = 0; k < (h[1] >> 3); ++k) p.verified(&h[2 + k], p.cx);
    return bytes;
  }
  if (header_type(h[0]) == TYPE_SYMBOL) p.slot(&h[1], p.cx);
  reference_words r = reference_words_of(h);
  for (uint64_t k = 0; k < r.count; ++k) p.slot(&h[r.first + k], p.cx);
  return bytes;
}

uint64_t rs_scan_stackspace(uint64_t tb, lisp_obj nil, const stack_scan_procs& p) {
  auto slot = [&](uint64_t a) { p.slot(at(a), p.cx); };
  auto verify = [&](uint64_t a) { p.verified(at(a), p.cx); };
  auto ret = [&](uint64_t a) {
    if (p.return_address) p.return_address(at(a), p.cx);
  };
  auto in_frame = [&](uint64_t frame) {
    if (p.frame) p.frame(frame, p.cx);
  };
  uint64_t r = thread_block_clink(tb);
  if (!clink_has_lisp_stack(r) || word(r + CCR_REENTRY_OFFSET) != 0) return 0;
  in_frame(word(r + CCR_LISP_SP_OFFSET));
  verify(r + CCR_ENTRY_VEC_OFFSET);
  verify(r + CCR_VALUES_OFFSET);
  uint64_t f = word(r + CCR_LISP_SP_OFFSET);
  uint64_t b = r + CCR_SIZE;
  r = word(r + CCR_PREVIOUS_OFFSET);
  bool newest = true;
  uint64_t callee_codes = 0;
  int64_t callee_bytes = kNone;
  for (;;) {
    // The segment ends at the frame native code entered through: the older
    // record's reentry word, or, for a native-callable frame entered from a
    // thread with no Lisp stack, that frame's own link.
    uint64_t entered;
    if (clink_has_lisp_stack(r))
      entered = word(r + CCR_REENTRY_OFFSET);
    else if (f != 0 && word(f + FRAME_FUNCTION_OFFSET) == FRAME_MARKER_NATIVE_ENTRY)
      entered = word(f + FRAME_LINK_OFFSET);
    else
      break;
    for (;;) {
      uint64_t caller = word(f + FRAME_LINK_OFFSET);
      if (caller <= f) return f;
      in_frame(f);
      uint64_t top = caller - 16;
      uint64_t w1 = word(f + FRAME_FUNCTION_OFFSET);
      uint64_t codes = 0;
      int64_t bytes = kNone;
      frame_map map;
      if (is_frame_marker(w1)) {
        top -= marker_raw_bytes(w1, caller);
      } else if (function_object_p(w1)) {
        uint64_t* fw = object_words(w1);
        uint64_t count = word(caller + FRAME_COUNT_OFFSET);
        if (fixnump(count) && int64_t(count) <= 0) bytes = -int64_t(count);
        if (fw[2] & 0x80) codes = fw[7] >> 5;
        uint64_t info = fw[6];
        if (fixnump(info)) {
          top -= uint64_t(fixnum_value(info));
        } else if (otherp(info) && header_type(*object_words(info)) == TYPE_GC_INFO) {
          top -= object_words(info)[7];
          map = map_of(fw, f, caller, tb);
          if (gc_info_flags(*map.info) & GC_INFO_NO_OUTGOING) bytes = kNone;
        }
      }
      if (map.record != nullptr) {
        const gc_info& g = *map.info;
        if (!newest) {
          int64_t n = callee_bytes != kNone ? callee_bytes
                                            : (map.lifo ? int64_t(map.lifo - b) : 0);
          uint64_t c = callee_codes;
          for (uint64_t a = b; a < b + uint64_t(n > 0 ? n : 0) && a < top; a += 8, c >>= 2)
            if ((c & 3) == 0) verify(a);
        }
        uint64_t to = map.lifo ? map.lifo : map.after_lifo;
        if (to > b) b = to;
        if (map.lifo) {
          unsigned w1 = gc_info_field1_width(g);
          int64_t k = w1 ? int64_t(gc_info_read_le(map.record, w1)) : 0;
          uint64_t e = map.lifo;
          while (k != 0 && word(e) != nil && e < top) {
            uint64_t size = lifo_object(e, p);
            if (size == 0) break;
            e += size;
            --k;
          }
          if (k == 0) word(e) = nil;
          b = map.after_lifo;
        }
        for (uint64_t i = 0; i < map.locals; ++i) {
          top -= 8;
          if (gc_info_local_live(g, map.record, unsigned(i))) {
            slot(top);
          } else {
            word(top) = 3;
          }
        }
        // The words between b and the locals once; then b stands at their end.
        for (; b < map.locals_low && b < top; b += 8) verify(b);
        if (top % 16) b += 8;
      } else if (!newest) {
        if (callee_codes != 0) {
          for (; callee_codes != 0 && b < top; b += 8, callee_codes >>= 2)
            if ((callee_codes & 3) == 0) verify(b);
        } else if (callee_bytes != kNone && callee_bytes < 32) {
          // The stored arguments alone; the rest of the four-word save area
          // is passed over.
          uint64_t b0 = b;
          uint64_t end = b0 + uint64_t(callee_bytes) < top ? b0 + uint64_t(callee_bytes) : top;
          for (; b < end; b += 8) verify(b);
          b = b0 + 32 < top ? b0 + 32 : top;
        }
      }
      for (; b < top; b += 8) verify(b);
      newest = false;
      if (caller == entered) {
        if (!clink_has_lisp_stack(r)) return 0;
        in_frame(word(r + CCR_LISP_SP_OFFSET));
        slot(r + CCR_ENTRY_VEC_OFFSET);
        slot(r + CCR_VALUES_OFFSET);
        b = r + CCR_SIZE;
        f = word(r + CCR_LISP_SP_OFFSET);
        r = word(r + CCR_PREVIOUS_OFFSET);
        callee_codes = 0;
        callee_bytes = kNone;
        break;
      }
      ret(f - 8);
      slot(f + FRAME_FUNCTION_OFFSET);
      verify(f + FRAME_COUNT_OFFSET);
      verify(f + FRAME_CLOSURE_OFFSET);
      // The caller's word 4 is the caller's own.
      in_frame(caller);
      ret(caller + FRAME_WORD4_OFFSET);
      b = caller + FRAME_HOME_OFFSET;
      f = caller;
      callee_codes = codes;
      callee_bytes = bytes;
    }
  }
  return 0;
}
