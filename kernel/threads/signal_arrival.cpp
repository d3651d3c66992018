// Where asynchronous events enter the Lisp signal queue: gotsig (the one
// arrival point), setsig and its kernel callers, the alarm's wake-up, the
// console interrupt, the urgent warning, and runtime-library handlers for
// Unix-style signals.
//
// Invariants:
// - No kernel code runs inside a POSIX signal handler except the trap path:
//   the console interrupt arrives on the platform's console-control thread,
//   and a signal given to lisp_sigio_setupsig is only written into a pipe by
//   its handler and passed to gotsig by a thread of its own.
// - lisp_sigio_setupsig refuses the signals the platform lives on (the fault
//   signals of the trap path, the suspension signal, the console-control
//   signals) and numbers outside 1 to 22, which are no Lisp signal.
// - gotsig and smpgotsig14 keep errno: they run beside interrupted code.
// - urgentwarn writes with write(2): the thread it warns about may be frozen
//   inside stdio holding its lock.
#include "kernel/threads/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "kernel/startup/kernel_entry.h"
#include "kernel/threads/thread_registry.h"
#include "platform/win32_console.h"
#include "platform/win32_threads.h"

extern "C" {
extern int64_t mp_logging;
void mp_log_event(int64_t code, uint64_t argument);
void init_signals(void);
}

namespace {

bool logging() { return std::atomic_ref<int64_t>(mp_logging).load(std::memory_order_relaxed) != 0; }

threadctl* me() {
  uint64_t block = get_tls_thread();
  return block ? threadctl_from_block(block) : nullptr;
}

struct errno_keeper {
  int saved = errno;
  ~errno_keeper() { errno = saved; }
};

// ---- Unix-style signals, delivered on a thread of their own ----------------

int sigio_pipe[2] = {-1, -1};
std::once_flag sigio_once;

void on_sigio_signal(int sig) {
  int saved = errno;
  char n = char(sig);
  ssize_t ignored = write(sigio_pipe[1], &n, 1);  // a full pipe drops it
  (void)ignored;
  errno = saved;
}

void run_sigio_thread() {
  platform_thread_attach();
  for (;;) {
    char n;
    ssize_t got = read(sigio_pipe[0], &n, 1);
    if (got == 1) gotsig(n, nullptr, nullptr);
    else if (got < 0 && errno != EINTR) return;
  }
}

bool refused_signal(int sig) {
  if (sig < 1 || sig > 22) return true;
  switch (sig) {
    case SIGSEGV: case SIGBUS: case SIGILL: case SIGFPE: case SIGTRAP:
    case SIGINT: case SIGTERM: case SIGKILL: case SIGSTOP:
      return true;
    default:
      return sig == PLATFORM_SUSPEND_SIGNAL;
  }
}

BOOL console_interrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  // A console window takes Ctrl-C itself and interrupts through its own
  // path: one Ctrl-C, one signal.
  if (lisp_console_handle != nullptr) return FALSE;
  signal_lisp(2);
  return TRUE;
}

}  // namespace

extern "C" {

threadctl* smp_sigalrm_handler;

void gotsig(int signal, void* /*info*/, CONTEXT* context) {
  errno_keeper keep;
  threadctl* r = me();
  if (signal == 0) return;
  if (signal == -2) {
    lsignal_enqueue(-2);
    if (r) {
      std::atomic_ref<uint64_t>(r->interrupt_word).store(1, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    return;
  }
  if (context && gotsigkicker(signal, context)) {
    if (logging()) mp_log_event(38, uint64_t(int64_t(signal)));
    return;
  }
  if (logging()) mp_log_event(37, reinterpret_cast<uint64_t>(r));
  lsignal_enqueue(signal);
}

void gotsig_helper(int signal, void* info, CONTEXT* context) { gotsig(signal, info, context); }

void ensure_live_thread_for_interrupt(void) {
  if (logging()) mp_log_event(288, 0);
}

void setsig(int n) {
  lsignal_enqueue(n);
  ensure_live_thread_for_interrupt();
}

void schedule_post_gc(void) { lsignal_enqueue(-1); }

void threads_note_sigalrm(int n) {
  if (n == 14) setsig(14);
}

void smpgotsig14(int, int, void* context) {
  errno_keeper keep;
  threadctl* handler = std::atomic_ref<threadctl*>(smp_sigalrm_handler).load();
  if (logging()) mp_log_event(39, reinterpret_cast<uint64_t>(handler));
  if (handler && handler->lockid) SetEvent(handler->lockid);
  maybe_handle_urgent_interrupt(static_cast<CONTEXT*>(context));
}

void urgentwarnaux(int n) {
  char text[200];
  int len = std::snprintf(text, sizeof text,
                          "Warning: lisp has received %d interrupts to which it cannot yet respond.\n"
                          "Receipt of %d more interrupt%s will cause a non-continuable error.\n",
                          n, 5 - n, n == 4 ? "" : "s");
  if (len > 0 && write(2, text, size_t(len)) < 0) return;
}

void urgentwarn(int n) { urgentwarnaux(n); }

// The runtime library's signal: on this platform sigaction.
void* lisp_signal(int sig, void* handler) {
  return reinterpret_cast<void*>(signal(sig, reinterpret_cast<void (*)(int)>(handler)));
}
void sigcopyset(uint32_t* dst, const uint32_t* src) { *dst = *src; }
void block_all_signals_1(void) {}
void block_asynch_signals_1(void) {}
void unblock_all_signals_1(void) {}

int lisp_sigio_setupsig(int sig) {
  if (refused_signal(sig)) {
    std::fprintf(stderr, "lisp_sigio_setupsig: signal %d is not available to Lisp.\n", sig);
    std::fflush(stderr);
    return -1;
  }
  std::call_once(sigio_once, [] {
    if (pipe2(sigio_pipe, O_CLOEXEC) != 0) return;
    fcntl(sigio_pipe[1], F_SETFL, O_NONBLOCK);
    std::thread(run_sigio_thread).detach();
  });
  if (sigio_pipe[0] < 0) return -1;
  struct sigaction action {};
  action.sa_handler = on_sigio_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(sig, &action, nullptr) != 0) return -1;
  return sig;
}

// The signal set-up of start-up: the queue, and the console interrupt on
// the console-control thread. A console window that takes Ctrl-C itself
// registers its handler later, which is asked first: one Ctrl-C, one signal.
void setupsigs(void) {
  init_signals();
  SetConsoleCtrlHandler(console_interrupt, TRUE);
}

}  // extern "C"
