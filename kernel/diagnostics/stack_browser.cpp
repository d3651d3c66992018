// The stack browser: debugger commands that list the Lisp and native frames
// of a thread, remember them, and move up and down among them, printing each
// frame as a call form through the object printer.
//
// Invariants:
// - Every stack word is read through sword, which adds lisp_stack_offset
//   and reads only inside the focus thread's stack (below its base, at most
//   kStackReach below it) from a readable page; an unreadable word reads as
//   0 and ends the walk there.
// - The caches hold 4096 frames; a longer listing goes on printing but
//   caches no further. The call-record chain is followed at most
//   kMaxRecords records; a walk stops when a frame does not move outward.
// - Moves up and down are clamped to the cached frames (negative moves do
//   nothing).
// Calling context: a stopped process (or a thread that is not running); the
// state is global, one debugger user at a time.
#include <cstdint>
#include <cstdio>

#include "global_table.h"
#include "kernel/calls/frames.h"
#include "kernel/diagnostics/debug_reads.h"
#include "kernel/diagnostics/object_printer.h"
#include "kernel/diagnostics/profiler.h"
#include "kernel/os/kernel_messages.h"
#include "kernel/threads/thread_registry.h"
#include "lisp_object.h"
#include "threadctl.h"

#define ZYL_BROWSER_ENTRY extern "C" __attribute__((visibility("default"), used, noinline))
#define ZYL_BROWSER_DATA __attribute__((visibility("default"), used))

using namespace lisp;

namespace {
constexpr int kCacheFrames = 4096;
constexpr int64_t kMaxRecords = 100000;
constexpr uint64_t kStackReach = uint64_t(1) << 30;
// The word of a function object that holds its lambda list.
constexpr unsigned kLambdaListWord = 5;
}  // namespace

extern "C" {
ZYL_BROWSER_DATA threadctl* lisp_current_thread = nullptr;
ZYL_BROWSER_DATA uint64_t lisp_frame_cache[kCacheFrames];
ZYL_BROWSER_DATA uint64_t lisp_retaddr_cache[kCacheFrames];
ZYL_BROWSER_DATA int64_t lisp_frame_current_index = 0;
ZYL_BROWSER_DATA int64_t lisp_frame_highest_index = 0;
ZYL_BROWSER_DATA int64_t lisp_stack_offset = 0;
ZYL_BROWSER_DATA const char* (*lisp_demangle_hook)(const char*, uint64_t, uint64_t, uint64_t) = nullptr;
ZYL_BROWSER_DATA void (*lisp_demangle_deallocate_hook)(const char*, uint64_t, uint64_t, uint64_t) = nullptr;
ZYL_BROWSER_DATA int32_t lisp_demangled = 0;
}

namespace {

threadctl* browsed() { return lisp_current_thread ? lisp_current_thread : my_thread(0); }

// A word of the browsed thread's stack.
uint64_t sword(threadctl* t, uint64_t address) {
  uint64_t base = t ? t->stack_base : 0, w = 0;
  if (base == 0 || address >= base || base - address > kStackReach) return 0;
  return debug_peek(address + uint64_t(lisp_stack_offset), &w) ? w : 0;
}

// A word of a call record (records live on the thread's stack too).
uint64_t rword(threadctl* t, uint64_t record, unsigned k) { return sword(t, record + 8 * k); }

int64_t newest_record(threadctl* t) { return t ? t->clink : -1; }

uint64_t newest_lisp_frame(threadctl* t) {
  int64_t r = newest_record(t);
  return (r == 0 || r == -1) ? 0 : rword(t, uint64_t(r), 2);
}

lisp_obj heap_word(lisp_obj object, unsigned k) {
  uint64_t w = 0;
  return debug_peek(object_start(object) + 8 * k, &w) ? w : 0;
}

// Whether the thread's call records lead outward to the chain's end within
// the stack; the kernel's frame stepper follows them without such checks.
bool chain_sound(threadctl* t) {
  int64_t r = newest_record(t);
  for (int64_t n = 0; n < kMaxRecords; ++n) {
    if (r == -1) return true;
    if (r == 0 || t == nullptr || uint64_t(r) >= t->stack_base) return false;
    int64_t older = int64_t(rword(t, uint64_t(r), 0));
    if (older != -1 && older <= r) return false;
    r = older;
  }
  return false;
}

}  // namespace

// 0 for a Lisp frame; a native frame gives the call record below which it
// lies, or 1 when the chain ends first.
ZYL_BROWSER_ENTRY uint64_t c_frame_p(threadctl* t, uint64_t frame) {
  int64_t r = newest_record(t);
  for (int64_t n = 0; r != -1 && r != 0 && n < kMaxRecords; ++n) {
    uint64_t lisp_frame = rword(t, uint64_t(r), 2);
    uint64_t closed = rword(t, uint64_t(r), 1);
    if (lisp_frame >= frame) {
      if (lisp_frame == frame || (closed != 0 && closed >= frame)) return 0;
      return uint64_t(r);
    }
    // The outermost record of a thread that entered Lisp from native code
    // names no Lisp frame; while the call runs, its frames lie below the
    // entry's link.
    if (lisp_frame == 0 && closed != 0 && closed >= frame) return 0;
    int64_t older = int64_t(rword(t, uint64_t(r), 0));
    if (older != -1 && older <= r) break;  // a chain must lead outward
    r = older;
  }
  return 1;
}

// find_next_frame without its messages (for the caller of a frame).
uint64_t caller_of(threadctl* t, uint64_t frame);

ZYL_BROWSER_ENTRY uint64_t find_next_frame(threadctl* t, uint64_t frame, FILE* stream) {
  uint64_t r = c_frame_p(t, frame);
  if (r > 1) {
    uint64_t next = rword(t, r, 2);
    if (next != frame) return next;
  }
  uint64_t link = sword(t, frame), function = sword(t, frame + 8);
  if (tag_of(function) == TAG_IMMEDIATE) {
    if (link != 0 && link < frame) {
      if (stream) zylfprintf(stream, "\nTerminating frame early for direction: 0x%lx\n", static_cast<unsigned long>(link));
      return 0;
    }
    return link;
  }
  if (lisp_stack_offset == 0 && t != nullptr && chain_sound(t)) {
    uint64_t next = grab_next_frame(frame, thread_object_of(t), function, sword(t, frame - 8));
    if (next > frame) return next;
  }
  if (!valid_function_object(function) || !(header_flags(heap_word(function, 0)) & 0x20)) {
    if (stream)
      zylfprintf(stream, "\nTerminating frame 0x%lx: can't find valid next frame\n", static_cast<unsigned long>(frame));
    return 0;
  }
  if (link != 0 && link < frame) {
    if (stream)
      zylfprintf(stream, "\nTerminating frame 0x%lx early for direction: 0x%lx\n", static_cast<unsigned long>(frame),
                 static_cast<unsigned long>(link));
    return 0;
  }
  return link;
}

uint64_t caller_of(threadctl* t, uint64_t frame) { return find_next_frame(t, frame, nullptr); }

// The caller's word 3: 0 or a negative fixnum, the count negated.
ZYL_BROWSER_ENTRY int64_t count_given_p(threadctl* t, uint64_t frame) {
  uint64_t caller = caller_of(t, frame);
  if (caller <= frame) return -1;
  lisp_obj count = sword(t, caller + 24);
  if (!fixnump(count) || fixnum_value(count) > 0) return -1;
  return -fixnum_value(count);
}

ZYL_BROWSER_ENTRY lisp_obj frame_argument(threadctl* t, uint64_t frame, int64_t j) {
  uint64_t caller = caller_of(t, frame);
  return caller > frame ? sword(t, caller + 8 * uint64_t(6 + j)) : 0;
}

namespace {

// "(" and the name, or "(funcall " and the function; the position after it.
int open_call(lisp_obj function, FILE* stream) {
  lisp_obj name = heap_word(function, 3);
  if (tag_of(name) == TAG_SYMBOL) {
    zylfprintf(stream, "(");
    lisp_output_symbol(name, stream);
    return 1;
  }
  zylfprintf(stream, "(funcall ");
  lisp_output_object_int(function, stream, 0, 0);
  return 2;
}

}  // namespace

ZYL_BROWSER_ENTRY void lisp_output_unknown_expression(lisp_obj function, lisp_obj lambda_list, FILE* stream, int) {
  int position = open_call(function, stream);
  lisp_obj rest = lambda_list;
  for (; rest != nilval && position < lisp_print_length; ++position) {
    if (tag_of(rest) == TAG_CONS) {
      zylfprintf(stream, " :unknown");
      rest = heap_word(rest, 1);
    } else {
      zylfprintf(stream, " . :unknown");
      rest = nilval;
    }
  }
  if (rest != nilval) zylfprintf(stream, tag_of(rest) == TAG_CONS ? " ..." : " . :unknown");
  zylfprintf(stream, ")");
}

ZYL_BROWSER_ENTRY void print_lisp_frame_expression(threadctl* t, uint64_t frame, FILE* stream, lisp_obj function,
                                                   int64_t count) {
  int position = open_call(function, stream);
  int64_t j = 0;
  for (; j < count && position < lisp_print_length; ++j, ++position) {
    zylfprintf(stream, " ");
    lisp_output_object_int(frame_argument(t, frame, j), stream, 1, 0);
  }
  if (j < count) zylfprintf(stream, " ...");
  zylfprintf(stream, ")");
}

ZYL_BROWSER_ENTRY void print_c_frame(threadctl*, uint64_t, FILE* stream, uint64_t) {
  zylfprintf(stream, "<unknown C name>\n");
}

ZYL_BROWSER_ENTRY void print_lisp_frame(threadctl* t, uint64_t frame, FILE* stream, uint64_t retaddr, int64_t given) {
  lisp_obj function = sword(t, frame + 8);
  if (valid_function_object(function)) {
    if (given >= 0) {
      print_lisp_frame_expression(t, frame, stream, function, given);
    } else {
      lisp_obj lambda_list = heap_word(function, kLambdaListWord);
      if (tag_of(lambda_list) == TAG_CONS)
        lisp_output_unknown_expression(function, lambda_list, stream, 0);
      else
        lisp_output_object_int(function, stream, 0, 0);
    }
    zylfprintf(stream, "\n");
    return;
  }
  zylfprintf(stream, tag_of(function) == TAG_IMMEDIATE ? "rs: " : "incomplete: ");
  print_c_frame(t, frame, stream, retaddr);
}

namespace {

void print_frame(threadctl* t, uint64_t frame, uint64_t retaddr, FILE* stream) {
  zylfprintf(stream, "0x%lx: ", static_cast<unsigned long>(frame));
  if (c_frame_p(t, frame) != 0)
    print_c_frame(t, frame, stream, (frame & 8) ? sword(t, frame) : retaddr);
  else
    print_lisp_frame(t, frame, stream, retaddr, count_given_p(t, frame));
}

}  // namespace

ZYL_BROWSER_ENTRY threadctl* get_thread_with_offset(void) { return browsed(); }

ZYL_BROWSER_ENTRY uint64_t lisp_focus_aux(uint64_t designator, FILE* stream) {
  lisp_frame_current_index = 0;
  lisp_frame_highest_index = 0;
  threadctl* t = designator ? get_thread(designator) : nullptr;
  if (t == nullptr) {
    if (designator != 0)
      zylfprintf(stream, "Invalid thread descriptor: 0x%lx. No focus set\n", static_cast<unsigned long>(designator));
    lisp_frame_cache[0] = 0;
    lisp_current_thread = nullptr;
    fflush(stream);
    return 0;
  }
  zylfprintf(stream, "focussing on thread at 0x%lx\n", reinterpret_cast<unsigned long>(t));
  lisp_current_thread = t;
  if (thread_subsumes_fp(t, designator)) {
    lisp_frame_cache[0] = designator;
  } else {
    zylfprintf(stream, "Using clink for stack\n");
    lisp_frame_cache[0] = newest_lisp_frame(t);
  }
  lisp_retaddr_cache[0] = 0;
  fflush(stream);
  return lisp_frame_cache[0];
}

ZYL_BROWSER_ENTRY void lisp_zo_aux(uint64_t start, int64_t count, FILE* stream) {
  threadctl* t = browsed();
  int64_t index = 0;
  uint64_t kept = 0;
  if (start == 0) {
    index = lisp_frame_current_index;
    start = lisp_frame_cache[index];
    kept = lisp_retaddr_cache[index];
    if (start == 0) {
      start = newest_lisp_frame(t);
      index = 0;
      kept = 0;
    }
  }
  if (index == 0) {
    lisp_frame_cache[0] = start;
    lisp_retaddr_cache[0] = kept;
    lisp_frame_highest_index = 0;
  }
  zylfprintf(stream, "\nThread: 0x%lx\n", reinterpret_cast<unsigned long>(t));
  int64_t printed = 0;
  for (uint64_t frame = start; frame != 0;) {
    print_frame(t, frame, kept, stream);
    if (c_frame_p(t, frame) == 0) kept = sword(t, frame - 8);
    ++printed;
    uint64_t next = find_next_frame(t, frame, stream);
    if (next == 0 && (frame & 8)) next = frame + 8;
    if (next != 0 && next <= frame) next = 0;  // a walk only moves outward
    if (next != 0 && index + 1 < kCacheFrames) {
      ++index;
      lisp_frame_cache[index] = next;
      lisp_retaddr_cache[index] = kept;
      lisp_frame_highest_index = index;
    }
    if (count > 0 && printed >= count) break;
    frame = next;
  }
  zylfprintf(stream, "=========\n");
  fflush(stream);
}

ZYL_BROWSER_ENTRY void lisp_cur_aux(FILE* stream) {
  int64_t i = lisp_frame_current_index;
  if (i < 0 || i >= kCacheFrames) i = 0;
  print_frame(browsed(), lisp_frame_cache[i], lisp_retaddr_cache[i], stream);
  fflush(stream);
}

ZYL_BROWSER_ENTRY void lisp_up_aux(int64_t n, FILE* stream) {
  if (n < 0) n = 0;
  if (n > lisp_frame_current_index) {
    zylfprintf(stream, "Can't go up %d - going up %d\n", int(n), int(lisp_frame_current_index));
    n = lisp_frame_current_index;
  }
  lisp_frame_current_index -= n;
  lisp_cur_aux(stream);
}

ZYL_BROWSER_ENTRY void lisp_dn_aux(int64_t n, FILE* stream) {
  if (n < 0) n = 0;
  int64_t room = lisp_frame_highest_index - lisp_frame_current_index;
  if (n > room) {
    zylfprintf(stream, "Can't go down %d - going down %d\n", int(n), int(room));
    n = room;
  }
  lisp_frame_current_index += n;
  lisp_cur_aux(stream);
}

ZYL_BROWSER_ENTRY uint64_t lisp_focus(uint64_t designator) { return lisp_focus_aux(designator, stdout); }
ZYL_BROWSER_ENTRY uint64_t lfoc(uint64_t designator) { return lisp_focus_aux(designator, stdout); }
ZYL_BROWSER_ENTRY void lisp_zo(uint64_t start, int64_t count) { lisp_zo_aux(start, count, stdout); }
ZYL_BROWSER_ENTRY void lzo(uint64_t start, int64_t count) { lisp_zo_aux(start, count, stdout); }
ZYL_BROWSER_ENTRY void lisp_cur(void) { lisp_cur_aux(stdout); }
ZYL_BROWSER_ENTRY void lcur(void) { lisp_cur_aux(stdout); }
ZYL_BROWSER_ENTRY void lisp_up(int64_t n) { lisp_up_aux(n, stdout); }
ZYL_BROWSER_ENTRY void lup(int64_t n) { lisp_up_aux(n, stdout); }
ZYL_BROWSER_ENTRY void lisp_dn(int64_t n) { lisp_dn_aux(n, stdout); }
ZYL_BROWSER_ENTRY void ldn(int64_t n) { lisp_dn_aux(n, stdout); }

ZYL_BROWSER_ENTRY FILE* lisp_zo_file_from_name(const char* path) { return std::fopen(path, "a"); }
ZYL_BROWSER_ENTRY FILE* lisp_zo_file_from_fd(int fd) { return fdopen(fd, "a"); }

ZYL_BROWSER_ENTRY const char* lisp_demangle_name(const char* name, uint64_t a, uint64_t b, uint64_t c) {
  lisp_demangled = 0;
  if (lisp_demangle_hook == nullptr) return name;
  const char* d = lisp_demangle_hook(name, a, b, c);
  lisp_demangled = d != nullptr;
  return d ? d : name;
}

ZYL_BROWSER_ENTRY void lisp_deallocate_demangled_name(const char* name, uint64_t a, uint64_t b, uint64_t c) {
  if (lisp_demangled && lisp_demangle_deallocate_hook) lisp_demangle_deallocate_hook(name, a, b, c);
}
