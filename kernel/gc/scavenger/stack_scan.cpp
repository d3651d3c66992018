// rs_scan_stackspace (stack_scan.h): the walk every precise stack scanner
// shares, without stack maps (frames whose function has a gc_info are
// scanned conservatively up to the raw bytes the map declares).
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
// the walk goes on from the record's Lisp frame with b = record end.
#include "kernel/gc/scavenger/stack_scan.h"

#include "c_call_record.h"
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

}  // namespace

uint64_t rs_scan_stackspace(uint64_t tb, lisp_obj nil, const stack_scan_procs& p) {
  (void)nil;
  auto slot = [&](uint64_t a) { p.slot(at(a), p.cx); };
  auto verify = [&](uint64_t a) { p.verified(at(a), p.cx); };
  auto ret = [&](uint64_t a) {
    if (p.return_address) p.return_address(at(a), p.cx);
  };
  uint64_t r = word(tb + THREAD_BLOCK_CLINK_OFFSET);
  if (!clink_has_lisp_stack(r) || word(r + CCR_REENTRY_OFFSET) != 0) return 0;
  verify(r + CCR_ENTRY_VEC_OFFSET);
  verify(r + CCR_VALUES_OFFSET);
  uint64_t f = word(r + CCR_LISP_SP_OFFSET);
  uint64_t b = r + CCR_SIZE;
  r = word(r + CCR_PREVIOUS_OFFSET);
  bool newest = true;
  uint64_t callee_codes = 0;
  int64_t callee_bytes = kNone;
  while (clink_has_lisp_stack(r)) {
    uint64_t entered = word(r + CCR_REENTRY_OFFSET);
    for (;;) {
      uint64_t caller = word(f + FRAME_LINK_OFFSET);
      if (caller <= f) return f;
      uint64_t top = caller - 16;
      uint64_t w1 = word(f + FRAME_FUNCTION_OFFSET);
      uint64_t codes = 0;
      int64_t bytes = kNone;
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
        }
      }
      if (!newest) {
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
      ret(caller + FRAME_WORD4_OFFSET);
      slot(f + FRAME_FUNCTION_OFFSET);
      verify(f + FRAME_COUNT_OFFSET);
      verify(f + FRAME_CLOSURE_OFFSET);
      b = caller + FRAME_HOME_OFFSET;
      f = caller;
      callee_codes = codes;
      callee_bytes = bytes;
    }
  }
  return 0;
}
