// The event log's readers and its one in-place writer: the debugger command
// lisp_mplog and its line formatting, and the fold of consecutive scavenges.
//
// Invariants:
// - Printing reads the ring without a lock and writes only through
//   zylfprintf to the stream given (standard output for the command).
// - lisp_mplog clears mp_logging while it prints and restores the previous
//   word afterwards; it never prints more than the ring holds, and never
//   reads outside the ring however mplog_sequence and the last-entry word
//   disagree.
// - mp_log_scavenge touches only the newest entry; it runs with the world
//   stopped, so no other writer claims a slot meanwhile.
// - Every event code has one row of texts below; a code without a row prints
//   " ?".
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "gcthread_registry.h"
#include "kernel/diagnostics/event_log.h"
#include "kernel/os/clocks.h"
#include "kernel/os/kernel_messages.h"
#include "kernel/threads/thread_registry.h"

// The unmangled name, default visibility and used attribute keep each function in the symbol table
// even with no caller, so a debugger can find it by name. noinline keeps a real body to call or
// stop in.
#define ZYL_DEBUG_NAME extern "C" __attribute__((visibility("default"), used, noinline))

namespace {

// How an argument continues a text: nothing, a thread id with its label, or
// a registry index.
enum class tail : uint8_t { none, thread_label, registry };

// A row's text and its closing each hold at most one conversion, because print_text passes a
// single value. A row that shows its argument twice splits the text: code 517 with argument 16
// prints "mssg=16" from text and "(0x10)" from closing.
struct event_text {
  uint32_t code;
  const char* text;
  tail after = tail::none;
  // Printed after the tail, and also put through print_text, so it may carry a conversion of its
  // own. Null means nothing follows.
  const char* closing = nullptr;
};

// The plain rows: one text printed with the argument, then the tail.
constexpr event_text kTexts[] = {
    {0, " <New Thread> index=%d"},
    {2, " <Gets Heap>"},
    {4, " <Sleep> clocks/sec = %d"},
    {5, " <free_waiting_thread> check_sockets=%d"},
    {6, " <Kill Thread> target= ", tail::registry},
    {7, " <Record environment> for ", tail::registry},
    {8, " <Establish environment> for ", tail::registry},
    {9, " <Sudden Death>"},
    {10, " <Exit>"},
    {11, " <New Immigrant> ", tail::registry},
    {12, " <Tick Item> freeing ", tail::registry},
    {13, " <Immigrant rejected> reason=%d"},
    {14, " <Profile heap owner> target= ", tail::registry},
    {15, " <Profile Busy Bee> target= ", tail::registry},
    {16, " <Heapselect> target= ", tail::registry},
    {17, " <sigalrm releases> ", tail::registry},
    {18, " <Message Release> mssg=%lx"},
    {19, " <Opens lock> lockid=%lx"},
    {21, " <switch to thread> new thread = ", tail::registry},
    {23, " <allocate tcb> at 0x%lx>"},
    {24, " <free tcb> at 0x%lx>"},
    {25, " <breakpoint>"},
    {26, " <remote command string>"},
    {29, " <check remote command queue>"},
    {30, " <remote command found>"},
    {31, " <wake lisp thread>", tail::thread_label},
    {32, " <%d gc's>"},
    {33, " <resume-time-accounting>"},
    {34, " <suspend-time-accounting>"},
    {35, " <debug event %d>"},
    {36, " <gotsig found no thread to handle signal>"},
    {37, " <gotsig passed signal> to", tail::thread_label},
    {38, " <runs signal handler>"},
    {39, " <smp sigalrm caught> posting 0x%lx"},
    {40, " <smp clock queue handler wakes> timer-debug=0x%lx>"},
    {41, " <smp clock queue handler sleeps>"},
    {42, " <smp clock queue handler scans queue> qh=0x%lx>"},
    {43, " <smp clock queue handler now sec=%d>"},
    {44, " <smp clock queue handler now msec=%d>"},
    {45, " <smp clock queue handler activates event for"},
    {46, " <smp clock queue handler scanned %d requests"},
    {47, " <smp clock queue handler saw request from"},
    {48, " <trace-process-events thread-start>"},
    {49, " <trace-process-events thread-end>"},
    {50, " <trace-process-events process-end>"},
    {56, " <smp clock queue handler request state = 0x%lx"},
    {64, " <Waits on gate> gate=%lx"},
    {65, " <Opens gate> gate=%lx"},
    {66, " <Adds to ready queue: ", tail::thread_label},
    {67, " <Adds to wait queue: ", tail::thread_label},
    {68, " <semaphore-put> gate=%lx"},
    {69, " <[C] adds to ready queue: ", tail::thread_label},
    {80, " <SMP Profile: virtual sleep finishes>"},
    {81, " <SMP Profile: OK-to-profile>"},
    {82, " <SMP Profile: SIGPROF sent> to=", tail::registry},
    {83, " <SMP Profile: thread will sample>"},
    {85, " <SMP Profile: %d threads were examined for profiling>"},
    {86, " <SMP Profile: skipped dead thread-id> ix = %d"},
    {87, " <SMP Profile:", tail::thread_label, " is busy>"},
    {128, " <Run process-pending-thread-interrupts>"},
    {129, " <ppti requests sequence break>"},
    {130, " <arm-clock-queue found events triggered>"},
    {131, " <arm-clock-queue found sequence break> target = ", tail::thread_label},
    {132, " <Schedule interrupt for ", tail::registry},
    {256, " <mpalarmon> %d milliseconds"},
    {257, " <mpalarmoff>"},
    {258, " <timer interrupt> ignore_timer_hits=%d"},
    {259, " <setsig #x%lx> "},
    {260, " <getsignal => #x%lx"},
    {261, " <timerset> timerid = #x%lx"},
    {263, " <process-sig calling handle-pending-signal>"},
    {264, " <mpalarmon(huge) kills timer>"},
    {265, " <gotsig(0x%lx)>"},
    {266, " <gotsig buffer overflow; overwriting 0x%lx>"},
    {267, " <mpalarmon> gated-thread-index = %d>"},
    {268, " <gotsig on non-lisp thread>"},
    {269, " <syncsig(0x%lx, ...) >"},
    {270, " <mpsetupalarm>"},
    {271, " <smpgotsig14> smp_sigalrm_handler = 0x%lx"},
    {288, " <ensure_live_thread sees ready thread>"},
    {289, " <ensure_live_thread forces thread> target = ", tail::thread_label},
    {290, " <ensure_live_thread_for_interrupt finds no thread>"},
    {291, " <calls zyl_analyze_exception, code=0x%lx"},
    {293, " <gc waiting on thread> ", tail::thread_label},
    {512, " <breakable_lock_wait select return> ret=%d"},
    {513, " <breakable_lock_wait calls MsgWait...> timeout = %d ms"},
    {514, " <breakable_lock_wait MsgWait... returns %d"},
    {515, " <post thread message to socketwait thread> target = ", tail::thread_label},
    {516, " <socketwait>"},
    {517, " <socket_notify_wndproc> mssg=%d", tail::none, "(0x%lx)"},
    {518, " <breakable_lock_wait> nfds=%d"},
    {519, " <socket connection> sock=0x%lx"},
    {520, " <socket event notification> event=%d", tail::none, "(0x%lx)"},
    {521, " <socket: 0x%lx>:  "},
    {528, " <socket: reset read event for 0x%lx>"},
    {529, " <socket: set read event for 0x%lx>"},
    {530, " <socket: reset write event for 0x%lx>"},
    {531, " <socket: set write event for 0x%lx>"},
    {532, " <socket: accept() on 0x%lx>"},
    {533, " <socket: doing write operation on 0x%lx>"},
    {534, " <socket: doing read operation on 0x%lx>"},
    {535, "   <socket: no hang on output check.  wait=%d>"},
    {536, "   <socket: no hang on input check.  wait=%d>"},
    {537, "   <socket: no hang check result: %d>"},
    {538, " <socket: read result = %d>"},
    {539, " <socket: read error req>"},
    {540, " <socket: read error = %d>"},
    {541, " <socket: peer closed>"},
    {544, " <socket: created passive socket 0x%lx>"},
    {545, " <socket: accepted new socket 0x%lx>"},
    {546, " <socket: setting close event for 0x%lx>"},
    {547, " <socket: created dgram socket 0x%lx>"},
    {548, " <socket: created active socket 0x%lx>"},
    {549, " <socket: socket watch add/del for socket 0x%lx>"},
    {550, "          Added to index %d"},
    {551, "          Cleared index %d"},
    {552, " <socket: watcher res: %d>"},
    {553, "  <socket: watcher event flags: %d>"},
    {560, "  <socket: watcher sock: 0x%lx>"},
    {561, " <socket: watcher started>"},
    {562, " <socket: error result: 0x%lx"},
    {640, " <smp ssl lock request lock[%d]>"},
    {641, " <smp ssl mutex acquired lock[%d]>"},
    {642, " <smp ssl unlock request lock[%d]>"},
    {770, " <general wait returns>"},
    {771, " <wait function called> client = ", tail::registry},
    {896, " <GetExitCodeProcess, index=%d>"},
    {897, " <GetExitCodeProcess failed, error = 0x%lx"},
    {898, " <GetExitCodeProcess succeeded, code=0x%lx"},
    {899, " <Starting new asynch process index=%d"},
    {900, " <New asynch process handle=0x%lx"},
    {901, " <GetExitCodeProcess, handle=0x%lx"},
    {4097, " <general-wait-handler sees wait complete> target = ", tail::thread_label},
    {4098, " <general-wait-handler ready to wait> target = ", tail::thread_label},
    {13107, " <test suite log entry %d>"},
};

// Prints one text with the argument as its value, converted as its one
// conversion asks (none, %d, %x or %lx).
void print_text(FILE* stream, const char* text, uint64_t argument) {
  // The first percent sign decides the type passed, since a variadic argument must match its
  // conversion in width. The two narrow forms keep only the low 32 bits: 0x100000001 prints as 1
  // through %d but in full through %lx, and an argument of all ones prints as -1 through %d.
  const char* c = std::strchr(text, '%');
  if (c == nullptr) {
    // Text without a conversion goes out as data through "%s", so the argument is simply ignored
    // and callers can pass it for every text.
    zylfprintf(stream, "%s", text);
    return;
  }
  std::string_view rest(c + 1);
  if (rest.starts_with("l"))
    zylfprintf(stream, text, static_cast<unsigned long>(argument));
  else if (rest.starts_with("x"))
    zylfprintf(stream, text, static_cast<unsigned>(argument));
  else
    zylfprintf(stream, text, static_cast<int>(argument));
}

// The braces show the low 32 bits of the id, while the lookup that follows compares all 64. An
// argument of 0x1a2c held by registry index 3 prints "{id=0x1a2c}=[3]=".
void thread_label_of(FILE* stream, uint64_t argument) {
  zylfprintf(stream, "{id=0x%x}", static_cast<unsigned>(argument));
  mplog_format_threadname_id(argument, stream);
}

// The rows whose text depends on the argument.
bool special_text(uint32_t code, uint64_t a, FILE* s) {
  // The signed view lets a recorded -1 be compared directly. The unsigned original serves the
  // table bounds and bit tests below.
  int64_t v = static_cast<int64_t>(a);
  // None of these codes has a row in kTexts. Returning true ends the search in event_text_of, so a
  // code handled here must return true on every path or " ?" would be printed after its text.
  switch (code) {
    case 1:
      // Both -1 and 0 are states rather than thread ids, so they are tested before the argument is
      // labelled as a thread.
      if (v == -1) {
        print_text(s, " <Requests Heap for socket op>", a);
      } else if (v == 0) {
        print_text(s, " <Requests Heap> (It's unowned)", a);
      } else {
        print_text(s, " <Requests Heap> ", a);
        thread_label_of(s, a);
        print_text(s, " first in line", a);
      }
      return true;
    case 3:
      // This one value is matched whole and tested first; any other argument, zero included, is
      // labelled as a thread id.
      if (a == 0x12345678) {
        print_text(s, " <socket operation drops heap>", a);
      } else {
        print_text(s, " <Drops Heap>; ", a);
        thread_label_of(s, a);
        print_text(s, " waiting", a);
      }
      return true;
    case 20:
      print_text(s, v == -1  ? " <Test C thread (gate_test_1) exit.>"
               : v == 1 ? " <Test C thread (gate_test_1) entry.>"
                        : " <Test C thread action> mod=0x%lx",
            a);
      return true;
    case 22:
      if (v == -1) {
        print_text(s, " <general-wait-handler release check> no ready thread", a);
      } else {
        print_text(s, " <general-wait-handler release check> ready = ", a);
        print_text(s, "{registry[%d]}", a);
      }
      return true;
    case 27:
      print_text(s, " <simple remote command> %d ", a);
      // The word after the number is a separate call because the first text has already used its
      // one conversion. Numbers other than 0 and 1 print "(?)".
      print_text(s, v == 0 ? "(mp-safe-exit)" : v == 1 ? "(start-customs)" : "(?)", a);
      return true;
    case 28: {
      static constexpr const char* kNames[] = {"(mp-safe-exit)",
                                               "(start-customs)",
                                               "(dll-get-class-object)",
                                               "(dll-registration/register)",
                                               "(dll-registration/unregister)",
                                               "(console-close)"};
      print_text(s, " <remote command> %d with data", a);
      // The bound must equal the number of names. The comparison is unsigned, so a recorded -1
      // becomes a huge value and prints "(?)" instead of indexing before the array: 5 gives
      // "(console-close)", 6 gives "(?)".
      print_text(s, a < 6 ? kNames[a] : "(?)", a);
      return true;
    }
    case 84: {
      static constexpr const char* kReasons[] = {"no prof_thread",
                                                 "siglongjmp",
                                                 "profile_thread_p is nil",
                                                 "can't allocate profiler thread data",
                                                 "no stackbase",
                                                 "gc active"};
      print_text(s, " <SMP Profile: time_record_stack aborted at %d: ", a);
      // The same unsigned bound as for code 28. The number was printed just before, so a reason
      // outside the list can still be read from the line.
      print_text(s, a < 6 ? kReasons[a] : "?", a);
      return true;
    }
    case 262:
      print_text(s, v == 0 ? " <zyl_wrap_release_heap>" : " <zyl_wrap_reacquire_heap>", a);
      return true;
    case 292:
      print_text(s, " <syncsig trap-signal-hit>", a);
      // Zero is the non-NIL case here, the opposite sense to code 768, where zero stands for nil.
      print_text(s, v == 0 ? " *without-interrupts* non-NIL" : " *without-interrupts* is NIL", a);
      return true;
    case 768:
      print_text(s, " <wait function called> returns ", a);
      print_text(s, v == 0 ? "[nil" : "non-nil", a);
      return true;
    case 769:
      print_text(s, " <no wait function, ", a);
      print_text(s, "arrest-reasons ", a);
      // Two independent flags share the argument: bit 0 for arrest reasons and bit 1 for run
      // reasons. Argument 2 prints "arrest-reasons nil, run-reasons non-nil".
      print_text(s, (a & 1) ? "non-nil" : "nil", a);
      print_text(s, ", run-reasons ", a);
      print_text(s, (a & 2) ? "non-nil" : "nil", a);
      print_text(s, ">", a);
      return true;
    default:
      return false;
  }
}

// The argument-dependent codes are tried first, then the table is scanned in order. The first
// matching row wins, so the rows need no sorting, but a second row for the same code would never
// print.
void event_text_of(uint32_t code, uint64_t argument, FILE* stream) {
  if (special_text(code, argument, stream)) return;
  for (const event_text& t : kTexts) {
    if (t.code != code) continue;
    print_text(stream, t.text, argument);
    // The tail goes between text and closing. For code 87 with argument 0x1a2c at registry index
    // 3, the pieces join as " <SMP Profile:{id=0x1a2c}=[3]= is busy>".
    if (t.after == tail::thread_label) thread_label_of(stream, argument);
    if (t.after == tail::registry) print_text(stream, "{registry[%d]}", argument);
    if (t.closing) print_text(stream, t.closing, argument);
    return;
  }
  zylfprintf(stream, " ?");
}

}  // namespace

// Turns an OS thread id into a short label by searching the registries as they are at printing
// time, without the registry mutex. The label therefore describes the present holder of the id,
// which need not be the thread that logged the event if the id has been reused.
ZYL_DEBUG_NAME void mplog_format_threadname_id(uint64_t id, FILE* stream) {
  // Zero is excluded so that it cannot match a gc registry entry whose id is still zero. Only
  // entry 0 of that registry is compared.
  if (id != 0 && id == gcthread_registry[0].os_thread_id) {
    zylfprintf(stream, "=gc thread=");
    return;
  }
  for (int i = 0; i < 8000 && i < THREADCTL_MAX_THREADS; ++i) {
    threadctl* t = zyl_thread_control.table[i];
    // The first null slot ends the search, which relies on the table being filled from index 0
    // without gaps; a record beyond a null slot would print as unknown.
    if (t == nullptr) break;
    if (t->os_thread_id == id) {
      zylfprintf(stream, "=[%d]=", i);
      return;
    }
  }
  zylfprintf(stream, "=?%c?=", '?');
}

// Prints one entry as a single line: ticks since base, thread id, raw code and argument, thread
// label, then the event text. With base 5000, an entry of time 5250, thread 0x1a2c at index 3,
// code 5 and argument 1 gives "   250: [0000000000001a2c] (0x5 0x1) =[3]= <free_waiting_thread>
// check_sockets=1". The raw pair stays readable even when the code has no text.
ZYL_DEBUG_NAME void mplog_format_line(const mp_log_entry* entry, int64_t base, FILE* stream) {
  zylfprintf(stream, "%6d: [%16.16x] (0x%lx 0x%lx) ", static_cast<int>(entry->time - base),
             static_cast<unsigned>(entry->thread_id), static_cast<unsigned long>(entry->code),
             static_cast<unsigned long>(entry->argument));
  mplog_format_threadname_id(entry->thread_id, stream);
  event_text_of(entry->code, entry->argument, stream);
  zylfprintf(stream, "\n");
}

// Prints the entries from first up to but not including end. A non-zero flag makes the first
// entry's time the base, so its line shows 0. The base is returned so that a second call can
// continue the same time scale across the ring's wrap; an empty range returns it unchanged.
ZYL_DEBUG_NAME int64_t lisp_mplog_items(const mp_log_entry* first, const mp_log_entry* end, int flag,
                                        int64_t base) {
  for (const mp_log_entry* e = first; e < end; ++e) {
    if (flag && e == first) base = e->time;
    mplog_format_line(e, base, stdout);
  }
  return base;
}

ZYL_DEBUG_NAME void lisp_mplog(int64_t n) {
  uint64_t sequence = std::atomic_ref<uint64_t>(mplog_sequence).load();
  // This exit comes before mp_logging is cleared, so it has nothing to restore.
  if (sequence == 0) {
    zylfprintf(stdout, "Log has no entries\n");
    fflush(stdout);
    return;
  }
  std::atomic_ref<int64_t> logging(mp_logging);
  // The exchange reads the old word and clears it in one step. A thread that passed the test in
  // mp_log_event just before may still store its entry while the lines are printed.
  int64_t saved = logging.exchange(0);
  // Must come before the unsigned comparison below, where -1 would count as a huge request and
  // print everything held. A negative count prints the headings and no entries.
  if (n < 0) n = 0;
  // Both limits can apply in turn. With 5000 asked, 3000 events logged and mplog_size at its
  // initial 1024, this step reports 3000 and lowers n to it, then the next reports 1024 and lowers
  // n again.
  if (uint64_t(n) > sequence) {
    zylfprintf(stdout, "Log has only %d entries\n", static_cast<int>(sequence));
    n = int64_t(sequence);
  }
  if (n > mplog_size) {
    zylfprintf(stdout, "Log holds only the last %d entries\n", static_cast<int>(kMpLogSize));
    n = int64_t(kMpLogSize);
  }
  uint64_t held = sequence < kMpLogSize ? sequence : kMpLogSize;
  zylfprintf(stdout, "Printing the last %d entries of %d\n", static_cast<int>(n), static_cast<int>(held));
  // The last entry must lie in the ring; a word not yet written names the
  // slot of the newest claim instead.
  const mp_log_entry* last = std::atomic_ref<mp_log_entry*>(zyl_mplog_last_entry).load();
  // The newest claim has number sequence - 1: a sequence of 1025 means number 1024, which lies in
  // slot 0.
  if (last < zyl_mplog || last >= zyl_mplog + kMpLogSize) last = &zyl_mplog[(sequence - 1) & (kMpLogSize - 1)];
  if (n > 0) {
    const mp_log_entry* after = last + 1;
    // The requested run starts before slot 0, so its older part lies at the end of the ring. With
    // the newest entry in slot 9 and n = 20, after is slot 10 and the start is 10 - 20 + 1024 =
    // 1014: slots 1014 to 1023 print first, then 0 to 9, oldest to newest.
    if (after - n < zyl_mplog) {
      const mp_log_entry* tail_start = after - n + kMpLogSize;
      int64_t base = lisp_mplog_items(tail_start, zyl_mplog + kMpLogSize, 1, 0);
      // Flag 0 keeps the base taken from the oldest entry, so times go on rising across the wrap
      // instead of starting again at 0.
      lisp_mplog_items(zyl_mplog, after, 0, base);
    } else {
      lisp_mplog_items(after - n, after, 1, 0);
    }
  }
  zylfprintf(stdout, "**done\n");
  // Flushed explicitly because the process may stay stopped in the debugger after the call, with
  // the text still in the stdio buffer.
  fflush(stdout);
  // Stores the word saved at the start, replacing any value written to mp_logging during the
  // printing.
  logging.store(saved);
}

// Consecutive scavenges share one entry whose argument is their count: three with no other event
// between them print as " <3 gc's>". The entry keeps its sequence number and thread id, while its
// time moves to the latest scavenge.
ZYL_DEBUG_NAME int64_t mp_log_scavenge(void) {
  // The fold below bypasses mp_log_event and its own test of this word, so without this line the
  // count would keep growing while logging is off.
  if (std::atomic_ref<int64_t>(mp_logging).load(std::memory_order_relaxed) == 0) return 0;
  uint64_t sequence = std::atomic_ref<uint64_t>(mplog_sequence).load();
  // With no events yet, sequence - 1 wraps to all ones and the mask gives slot 1023. The address
  // is still inside the ring, and the sequence test below keeps that slot from being taken as an
  // event.
  mp_log_entry* newest = &zyl_mplog[(sequence - 1) & (kMpLogSize - 1)];
  if (sequence != 0 && newest->code == 32) {
    newest->argument += 1;
    newest->time = mpticks();
  } else {
    // Starts a new count at 1, subject to the usual filter. If code 32 is not selected, nothing is
    // stored and the next scavenge comes here again.
    mp_log_event(32, 1);
  }
  return 0;
}

// Places for a debugger's breakpoints; nothing calls them.
ZYL_DEBUG_NAME void mplog_bp(void) { asm volatile(""); }
// The empty volatile asm emits no instruction but counts as a side effect, so the compiler cannot
// discard a call to such a function as useless.
ZYL_DEBUG_NAME void mp_log_grab(void) { asm volatile(""); }
ZYL_DEBUG_NAME void mp_log_release(void) { asm volatile(""); }
ZYL_DEBUG_NAME void mplog_holdit(void) { asm volatile(""); }
