// Delivering a Lisp signal to one thread: queue it, and either ask the
// thread (interrupt word and wake-up) or, for a safepoint request or a fifth
// console interrupt, redirect the thread to an urgent entry. signal_lisp
// ties it together for the console interrupt on a thread it holds frozen.
//
// Invariants:
// - A context is redirected only while its thread is stopped: frozen by
//   signal_lisp (suspension, under the registry mutex), or its own fault
//   context in the trap path.
// - A thread is redirected only where nothing of the kernel's is in flight:
//   in Lisp code of the heap or the pure library (the plain entries, on the
//   interrupt frame, resuming at the very instruction), or in native code
//   outside the kernel, its runtime range and the platform (the _from_c
//   forms, below the red zone). Stopped anywhere else (a gate or lock wait,
//   a platform wait with its waiter linked, wherever in the C library that
//   wait sleeps, or a kernel lock) it is asked
//   instead: the urgent interrupt is owed and raised at its next safepoint
//   (process_sig), after its wait has left every list by its own steps.
// - While the target is frozen the deliverer takes the queue lock and the
//   target's interrupt-state lock; a thread never holds either while it can
//   be suspended (both are suspension-deferring regions), and the warning is
//   written with write(2), not stdio.
#include "kernel/threads/signals.h"

#include <atomic>

#include "global_table.h"
#include "kernel/threads/gates.h"
#include "kernel/threads/native_redirect.h"
#include "kernel/threads/stop_the_world.h"
#include "kernel/threads/thread_registry.h"
#include "kernel/threads/trap_analysis.h"
#include "kernel/threads/trap_words.h"
#include "platform/win32_threads.h"

extern "C" {
extern int64_t mp_logging;
void mp_log_event(int64_t code, uint64_t argument);
void urgent_interrupt(void);
void urgent_interrupt_from_c(void);
void urgent_interrupt_from_c_leaf(void);
void urgent_safepoint(void);
void urgent_safepoint_from_c(void);
void urgent_safepoint_from_c_leaf(void);
}

namespace {

bool logging() { return std::atomic_ref<int64_t>(mp_logging).load(std::memory_order_relaxed) != 0; }

// The urgent action owed by each thread index (urgent_kind).
std::atomic<uint8_t> pending_urgent[THREADCTL_MAX_THREADS];

using entry_fn = void (*)(void);
// By kind (interrupt, safepoint) and place (Lisp, native, leaf).
constexpr entry_fn kEntries[2][3] = {
    {urgent_interrupt, urgent_interrupt_from_c, urgent_interrupt_from_c_leaf},
    {urgent_safepoint, urgent_safepoint_from_c, urgent_safepoint_from_c_leaf},
};

bool redirect(threadctl* r, CONTEXT* c, urgent_kind k) {
  int64_t clink = r->clink;
  if (clink == 0 || clink == -1) return false;
  const uint64_t pc = c->Rip;
  const uint64_t block = thread_block_of(r);
  const bool leaf = r->c_leaf != nilval;
  const bool native = leaf || reinterpret_cast<uint64_t*>(clink)[1] == 0;
  const entry_fn* row = kEntries[k == urgent_kind::interrupt ? 0 : 1];
  if (trap::in_runtime_range(pc)) return false;
  if (native) {
    if (trap::in_kernel_text(pc) || trap::in_platform_text(pc)) return false;
    if (r->thread_handle && platform_suspended_in_wait(r->thread_handle)) return false;
    redirect_native(c, row[leaf ? 2 : 1]);
    return true;
  }
  if (!trap::in_lisp_code(pc, block)) return false;
  // As the poll trap leaves them, but resuming at the instruction itself.
  trap_words& tw = trap_words_of(r);
  const uint64_t R = c->Rsp;
  tw.resume = pc;
  tw.skip = 0;
  tw.resume_sp = R;
  tw.frame_flag = trap::frame_flag(c);
  if (tw.frame_flag != nilval && (R & 15) != 0) c->Rsp = R - 8;
  c->Rip = reinterpret_cast<DWORD64>(row[0]);
  return true;
}

void clear_signal_poll(threadctl* r) {
  uint64_t* w = r->signal_poll_address ? r->signal_poll_address : &r->signal_poll_word;
  std::atomic_ref<uint64_t>(*w).store(0, std::memory_order_relaxed);
}

}  // namespace

extern "C" {

urgent_kind take_pending_urgent(threadctl* r) {
  int64_t i = r->thread_index;
  if (i < 0 || i >= THREADCTL_MAX_THREADS) return urgent_kind::none;
  if (pending_urgent[i].load(std::memory_order_relaxed) == 0) return urgent_kind::none;
  return urgent_kind(pending_urgent[i].exchange(0));
}

int gotsig_processor(int signal, CONTEXT* context, uint64_t block) {
  threadctl* r = block ? threadctl_from_block(block) : nullptr;
  if (!r || r->process == nilval) {
    if (logging()) mp_log_event(265, 0);
    return 0;
  }
  clear_signal_poll(r);
  if (signal != -2) lsignal_enqueue(signal);
  urgent_kind k = urgent_kind::none;
  if (signal == 14) {
    threads_note_sigalrm(14);
  } else if (signal == 2) {
    int n = lsignal_get_signal_count(2);
    if (n == 3 || n == 4) urgentwarn(n);
    else if (n >= 5) k = urgent_kind::interrupt;
  } else if (signal == -2) {
    k = urgent_kind::safepoint;
  }
  if (k != urgent_kind::none) {
    if (signal == 2) lsignal_empty();
    if (context && redirect(r, context, k)) return 1;
    if (k == urgent_kind::interrupt && r->thread_index >= 0 && r->thread_index < THREADCTL_MAX_THREADS)
      pending_urgent[r->thread_index].store(uint8_t(k));
  }
  lisp_obj thread = thread_object_of(r);
  smp_interrupt_thread(thread, 0);
  smp_thread_post(thread);
  return 1;
}

int gotsigkicker(int signal, CONTEXT* context) { return gotsig_processor(signal, context, get_tls_thread()); }

int gotsig_agent(int signal, threadctl* r, CONTEXT* context) {
  return gotsig_processor(signal, context, r ? thread_block_of(r) : 0);
}

void maybe_handle_urgent_interrupt(CONTEXT* context) {
  uint64_t block = get_tls_thread();
  if (!block || !context) return;
  if (threadctl_from_block(block)->urgent_interrupt_queue != nilval) gotsigkicker(-2, context);
}

// Suspends the first active thread with a Lisp process (not the caller) and
// reads its registers; the registry mutex stays held until
// release_to_interrupt, so the thread cannot end meanwhile.
threadctl* freeze_for_interrupt(CONTEXT* context) {
  uint64_t mine = get_tls_thread();
  grab_registry_mutex();
  for (threadctl* r = threadctl_active; r; r = r->registry_link) {
    if (r->process == nilval || !lisp::fixnump(r->lisp_os_id) || !r->thread_handle) continue;
    if (mine && threadctl_from_block(mine) == r) continue;
    if (SuspendThread(r->thread_handle) == DWORD(-1)) continue;
    // The integer registers too: the frame test reads r14.
    context->ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    if (GetThreadContext(r->thread_handle, context)) return r;
    ResumeThread(r->thread_handle);
  }
  release_registry_mutex();
  return nullptr;
}

void release_to_interrupt(CONTEXT* context, threadctl* r) {
  SetThreadContext(r->thread_handle, context);
  ResumeThread(r->thread_handle);
  release_registry_mutex();
}

void signal_lisp(int signal) {
  CONTEXT context{};
  threadctl* r = freeze_for_interrupt(&context);
  if (!r) {
    gotsig(signal, nullptr, nullptr);
    return;
  }
  gotsig_agent(signal, r, &context);
  release_to_interrupt(&context, r);
}

}  // extern "C"
