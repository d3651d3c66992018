// The Lisp-callable frame entries (behind the runtime-entry adapter):
// newest_frame_fp, next_frame_fp, fp_arg_count, fp_stack_access,
// fp_stack_set, fp_stack_real, link_frame, fd_clear_arg_count and
// function_subsumes_pc. A thread argument naming a thread without a Lisp
// stack (clink 0 or -1) gives nil without touching any stack.
#include <cstdint>

#include "c_call_record.h"
#include "global_table.h"
#include "kernel/calls/frames.h"
#include "kernel/calls/heap_hooks.h"
#include "lisp_frame.h"
#include "runtime_entry.h"
#include "threadctl_offsets.h"
#include "type_table.h"

using namespace lisp;

extern "C" {
// The break-on-exit stubs of the throw code; absent until it lands, when
// break_on_exit_control plants nothing.
__attribute__((weak)) void break_on_exit_return_only(void);
__attribute__((weak)) void break_on_exit_or_throw(void);
}

namespace {

uint64_t& word(uint64_t a) { return *reinterpret_cast<uint64_t*>(a); }

// The thread block named by a thread argument, or 0 when it has no Lisp stack.
uint64_t lisp_stack_block(lisp_obj nil, uint64_t current, lisp_obj thread) {
  if (thread != nil && !otherp(thread)) return 0;
  uint64_t tb = thread_block_of_argument(nil, current, thread);
  return clink_has_lisp_stack(word(tb + THREAD_BLOCK_CLINK_OFFSET)) ? tb : 0;
}

uint64_t stack_base(uint64_t tb) { return word(tb + THREAD_BLOCK_STACK_BASE_OFFSET); }

lisp_obj arg_or_nil(entry_frame* f, size_t i, lisp_obj nil) {
  return i < f->nargs() ? f->arg(i) : nil;
}

// Descriptors share the count word of a frame with fixnums and nil, so this check tells them
// apart. The heap range is tested before the header, so the header is read only at an address
// inside the heap.
bool frame_descriptor_p(lisp_obj w) {
  return otherp(w) && object_start(w) >= GsOldAreas && object_start(w) < GsNewAreaEnd &&
         header_type(*object_words(w)) == TYPE_STRUCTURE;
}
// Slot k of a frame descriptor (structure element k, from word 1).
lisp_obj& fd_slot(lisp_obj fd, unsigned k) { return reinterpret_cast<lisp_obj*>(object_words(fd))[1 + k]; }

// Values above the fixnum range get a two-word bignum with v in word 1. The allocation may stop
// for a collection, which cannot disturb v because it is a plain integer here.
lisp_obj box_unsigned(uint64_t block, uint64_t v) {
  if (v <= uint64_t(MOST_POSITIVE_FIXNUM)) return make_fixnum(int64_t(v));
  uint64_t s = zyl_calls_allocate(block, 16, TAG_OTHER);
  uint64_t* w = reinterpret_cast<uint64_t*>(s);
  w[0] = make_header(TYPE_BIGNUM, 0, 2);
  w[1] = v;
  return tagged_reference(s, TAG_OTHER);
}

}  // namespace

extern "C" {

// For the calling thread the walk starts at this entry's own frame, and one step gives its caller.
// Another thread is not walked: its newest call record already holds its Lisp stack pointer.
lisp_obj newest_frame_fp_body(entry_frame* f, uint64_t block, lisp_obj nil) {
  lisp_obj thread = arg_or_nil(f, 0, nil);
  uint64_t tb = lisp_stack_block(nil, block, thread);
  if (!tb) return nil;
  if (tb == block) {
    walk_context cx{nil, block};
    clear_walk_error(cx);
    uint64_t g = next_frame(cx, uint64_t(f), stack_base(tb), 0, nil, 0);
    if (walk_error_pending(cx)) {
      clear_walk_error(cx);
      return nil;
    }
    return g;
  }
  return word(word(tb + THREAD_BLOCK_CLINK_OFFSET) + CCR_LISP_SP_OFFSET);
}

// Arguments are frame, thread, function and pc. Walk errors go to the calling thread's block even
// when the stack belongs to another thread, since cx carries block and not tb.
lisp_obj next_frame_fp_body(entry_frame* f, uint64_t block, lisp_obj nil) {
  lisp_obj frame = arg_or_nil(f, 0, nil);
  uint64_t tb = lisp_stack_block(nil, block, arg_or_nil(f, 1, nil));
  if (!tb || frame == nil) return nil;
  lisp_obj pc = arg_or_nil(f, 3, nil);
  walk_context cx{nil, block};
  // A pc that is not a fixnum becomes 0, which makes next_frame read the return address below the
  // frame instead.
  lisp_obj g = next_frame_fp_raw(cx, frame, tb, arg_or_nil(f, 2, nil),
                                 fixnump(pc) ? uint64_t(fixnum_value(pc)) : 0);
  if (walk_error_pending(cx)) {
    clear_walk_error(cx);
    return nil;
  }
  return g;
}

lisp_obj fp_stack_real_body(entry_frame* f, uint64_t block, lisp_obj nil) {
  return lisp_stack_block(nil, block, arg_or_nil(f, 0, nil)) ? arg_or_nil(f, 1, nil) : nil;
}

// (thread, frame, byte offset, kind): 0 unsigned integer, 1 and 3 the word
// as a Lisp object, 2 nil.
lisp_obj fp_stack_access_body(entry_frame* f, uint64_t block, lisp_obj nil) {
  lisp_obj frame = arg_or_nil(f, 1, nil), offset = arg_or_nil(f, 2, nil), kind = arg_or_nil(f, 3, nil);
  if (!lisp_stack_block(nil, block, arg_or_nil(f, 0, nil)) || frame == nil || !fixnump(offset) ||
      !fixnump(kind) || uint64_t(fixnum_value(kind)) > 3)
    return nil;
  // The offset is signed: -8 wraps in the unsigned sum and reads the word just below the frame.
  uint64_t v = word(frame + uint64_t(fixnum_value(offset)));
  switch (fixnum_value(kind)) {
    case 0: return box_unsigned(block, v);
    case 2: return nil;
    default: return v;
  }
}

lisp_obj fp_stack_set_body(entry_frame* f, uint64_t block, lisp_obj nil) {
  lisp_obj frame = arg_or_nil(f, 1, nil), offset = arg_or_nil(f, 2, nil), value = arg_or_nil(f, 3, nil);
  if (!lisp_stack_block(nil, block, arg_or_nil(f, 0, nil)) || frame == nil || !fixnump(offset))
    return nil;
  word(frame + uint64_t(fixnum_value(offset))) = value;
  return value;
}

// The count for a frame is kept in its caller's frame, so one step finds k, which must lie
// strictly between frame and the stack base. A descriptor linked there is itself the result when
// want is non-nil; otherwise the count saved in its slot 2 is used.
lisp_obj fp_arg_count_body(entry_frame* f, uint64_t block, lisp_obj nil) {
  lisp_obj frame = arg_or_nil(f, 0, nil), want = arg_or_nil(f, 2, nil);
  uint64_t tb = lisp_stack_block(nil, block, arg_or_nil(f, 1, nil));
  if (!tb || frame == nil) return nil;
  walk_context cx{nil, block};
  uint64_t s = stack_base(tb);
  clear_walk_error(cx);
  uint64_t k = next_frame(cx, frame, s, 0, nil, 0);
  bool bad = walk_error_pending(cx);
  clear_walk_error(cx);
  if (bad || !(frame < k && k < s)) return nil;
  lisp_obj w = word(k + FRAME_COUNT_OFFSET);
  if (frame_descriptor_p(w)) {
    if (want != nil) return w;
    w = fd_slot(w, 2);
  }
  // Counts are stored as zero or negative fixnums, so a positive word is no count. Negating the
  // raw word negates the fixnum: -3 becomes 3.
  if (w == nil || !fixnump(w) || int64_t(w) > 0) return nil;
  lisp_obj n = lisp_obj(-int64_t(w));
  uint64_t q = next_frame(cx, k, s, 0, nil, 0);
  clear_walk_error(cx);
  // The arguments must fit in the caller's frame: with a count of 3, q must lie more than 24 bytes
  // above k, or the count is rejected.
  if (q == 0 || q - k > uint64_t(fixnum_value(n)) * 8) return n;
  return nil;
}

// Replaces the count word in the caller of fd's frame with fd itself and links fd into the
// thread's descriptor list. Slots used: 0 thread, 1 frame, 2 saved count, 5 the nb argument, 6 the
// descriptor later linked with this one as nb, 7 next in the list.
lisp_obj link_frame_body(entry_frame* f, uint64_t block, lisp_obj nil) {
  lisp_obj fd = arg_or_nil(f, 0, nil), nb = arg_or_nil(f, 1, nil);
  if (!frame_descriptor_p(fd)) return nil;
  lisp_obj thread = fd_slot(fd, 0);
  uint64_t tb = lisp_stack_block(nil, block, thread);
  if (!tb) return nil;
  walk_context cx{nil, block};
  clear_walk_error(cx);
  uint64_t k = next_frame(cx, fd_slot(fd, 1), stack_base(tb), 0, nil, 0);
  bool bad = walk_error_pending(cx);
  clear_walk_error(cx);
  if (bad || k == 0) return nil;
  lisp_obj w = word(k + FRAME_COUNT_OFFSET);
  // If another descriptor is already planted here, its saved count is carried over, so slot 2
  // never leads to a chain of descriptors. Slot 2 is filled before the stack word is overwritten,
  // or the count would be lost.
  if (frame_descriptor_p(w)) w = fd_slot(w, 2);
  if (!fixnump(w)) w = nil;
  calls_store_barrier(fd, &fd_slot(fd, 2), w);
  word(k + FRAME_COUNT_OFFSET) = fd;
  lisp_obj successor;
  if (nb == nil) {
    lisp_obj* head = reinterpret_cast<lisp_obj*>(tb + THREAD_BLOCK_FRAME_DESCRIPTOR_LIST_OFFSET);
    successor = *head;
    if (thread == nil)
      *head = fd;
    else
      calls_store_barrier(thread, head, fd);
  } else {
    successor = fd_slot(nb, 7);
    calls_store_barrier(nb, &fd_slot(nb, 7), fd);
    calls_store_barrier(nb, &fd_slot(nb, 6), fd);
  }
  // Entries for this frame or newer ones drop out of the list. With fd's frame at 0x2000, entries
  // at 0x1800 and 0x2000 are skipped and one at 0x2400 becomes the successor.
  uint64_t frame = fd_slot(fd, 1);
  while (successor != nil && frame_descriptor_p(successor) && uint64_t(fd_slot(successor, 1)) <= frame)
    successor = fd_slot(successor, 7);
  calls_store_barrier(fd, &fd_slot(fd, 7), successor);
  calls_store_barrier(fd, &fd_slot(fd, 5), nb);
  return fd;
}

lisp_obj fd_clear_arg_count_body(entry_frame* f, uint64_t block, lisp_obj nil) {
  lisp_obj fd = arg_or_nil(f, 0, nil);
  if (!frame_descriptor_p(fd)) return nil;
  uint64_t tb = lisp_stack_block(nil, block, fd_slot(fd, 0));
  if (!tb) return nil;
  uint64_t frame = fd_slot(fd, 1);
  // Frames about to be unwound lie above the stack pointer of their thread.
  uint64_t sp = tb == block ? uint64_t(f) : word(word(tb + THREAD_BLOCK_CLINK_OFFSET) + CCR_LISP_SP_OFFSET);
  if (frame < sp) return nil;
  lisp_obj w1 = word(frame + FRAME_FUNCTION_OFFSET);
  if (!is_frame_marker(w1) && !(otherp(w1) && object_start(w1) >= GsOldAreas &&
                                object_start(w1) < GsNewAreaEnd))
    return nil;
  lisp_obj c = fd_slot(fd, 6);
  if (c == nil || !frame_descriptor_p(c)) return nil;
  uint64_t cf = fd_slot(c, 1);
  if (!(cf > frame && cf < stack_base(tb))) return nil;
  // Clears the word only while it still holds this descriptor; anything else stored there since is
  // left alone. Afterwards fp_arg_count_body gives nil for the frame.
  if (word(cf + FRAME_COUNT_OFFSET) != fd) return nil;
  word(cf + FRAME_COUNT_OFFSET) = nil;
  return nil;
}

// (operation 0 set / 1 clear / 2 query, thread, frame, throw-too flag).
lisp_obj break_on_exit_control_body(entry_frame* f, uint64_t block, lisp_obj nil) {
  lisp_obj op = arg_or_nil(f, 0, nil), frame = arg_or_nil(f, 2, nil);
  uint64_t tb = lisp_stack_block(nil, block, arg_or_nil(f, 1, nil));
  if (!tb || frame == nil || !fixnump(op)) return nil;
  uint64_t return_only = uint64_t(&break_on_exit_return_only);
  uint64_t or_throw = uint64_t(&break_on_exit_or_throw);
  if (return_only == 0 || or_throw == 0) return nil;
  walk_context cx{nil, block};
  clear_walk_error(cx);
  uint64_t k = next_frame(cx, frame, stack_base(tb), 0, nil, 0);
  bool bad = walk_error_pending(cx);
  clear_walk_error(cx);
  if (bad || k == 0) return nil;
  // The word below the caller's frame is the return address that leaves the given frame. Its real
  // value is kept in word 4 of the caller's frame, where next_frame looks too, so a walk can still
  // pass a planted stub.
  uint64_t& ret = word(k - 8);
  uint64_t& saved = word(k + FRAME_WORD4_OFFSET);
  bool installed = ret == return_only || ret == or_throw;
  lisp_obj t = nil - GC_T_SYMBOL_REF;
  switch (fixnum_value(op)) {
    case 0:
      // Setting twice must not save a stub's own address over the real return address; a repeat
      // only chooses which stub is planted.
      if (!installed) saved = ret;
      ret = arg_or_nil(f, 3, nil) != nil ? or_throw : return_only;
      return nil;
    case 1:
      if (installed) ret = saved;
      return nil;
    case 2:
      set_values(f, {installed ? t : nil, ret == or_throw ? t : nil}, nil);
      return installed ? t : nil;
    default:
      return nil;
  }
}

lisp_obj function_subsumes_pc_body(entry_frame* f, uint64_t, lisp_obj nil) {
  lisp_obj pc = arg_or_nil(f, 1, nil);
  uint64_t raw;
  if (fixnump(pc)) {
    raw = uint64_t(fixnum_value(pc));
  } else if (otherp(pc) && header_type(*object_words(pc)) == TYPE_BIGNUM) {
    uint64_t* w = object_words(pc);
    raw = w[1];
    // Word 1 holds the magnitude, so a negative bignum is turned into two's complement: magnitude
    // 1 becomes an address with all bits set.
    if (header_flags(w[0]) & BIGNUM_NEGATIVE) raw = uint64_t(-int64_t(raw));
  } else {
    return nil;
  }
  lisp_obj off = func_subsumes_pc(nil, arg_or_nil(f, 0, nil), raw);
  return off == nil ? nil : make_fixnum(int64_t(off));
}

}  // extern "C"
