// Console control: SIGINT and SIGTERM delivered as console-control events to
// the registered handlers, on a thread of their own.
//
// Invariants:
// - The signal handler only writes the event's number into a pipe (one
//   async-signal-safe write); the dispatch thread reads it and calls the
//   handlers, most recently added first, until one returns TRUE.
// - The pipe's write end is non-blocking: while a handler runs for long, a
//   burst of signals beyond the pipe's size is dropped and counted, never
//   blocking the interrupted thread inside its signal handler.
// - The signal handlers and the thread are set up by the first
//   SetConsoleCtrlHandler call and stay for the life of the process.
// - An event no handler takes ends the process as the signal would have:
//   the default disposition is restored and the signal raised again.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32_console.h"
#include "platform/win32_faults.h"

namespace {

std::mutex handlers_mutex;
// In the order added. Never destroyed: the dispatch thread may still read it
// while the process runs its exit handlers.
std::vector<PHANDLER_ROUTINE>& handlers = *new std::vector<PHANDLER_ROUTINE>();
bool ignore_ctrl_c = false;              // under handlers_mutex
std::once_flag started;
int event_pipe[2] = {-1, -1};
std::atomic<unsigned long> dropped{0};  // lock-free: written in the signal handler

void on_signal(int sig) {
  int saved = errno;
  char event = static_cast<char>(sig == SIGINT ? CTRL_C_EVENT : CTRL_CLOSE_EVENT);
  if (write(event_pipe[1], &event, 1) != 1) dropped.fetch_add(1, std::memory_order_relaxed);
  errno = saved;
}

void dispatch(DWORD event) {
  std::vector<PHANDLER_ROUTINE> snapshot;
  {
    std::lock_guard<std::mutex> lock(handlers_mutex);
    if (event == CTRL_C_EVENT && ignore_ctrl_c) return;
    snapshot.assign(handlers.rbegin(), handlers.rend());
  }
  for (PHANDLER_ROUTINE h : snapshot)
    if (h(event)) return;
  int sig = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
  signal(sig, SIG_DFL);
  kill(getpid(), sig);
}

void run_dispatcher() {
  platform_thread_attach();
  for (;;) {
    char event;
    ssize_t n = read(event_pipe[0], &event, 1);
    if (n == 1) dispatch(static_cast<DWORD>(event));
    else if (n < 0 && errno != EINTR) return;
  }
}

void start() {
  if (pipe2(event_pipe, O_CLOEXEC) != 0) return;
  fcntl(event_pipe[1], F_SETFL, O_NONBLOCK);
  std::thread(run_dispatcher).detach();
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

ZYL_PLATFORM_API BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  std::call_once(started, start);
  if (event_pipe[0] < 0) return platform_fail(ERROR_NOT_ENOUGH_MEMORY);
  std::lock_guard<std::mutex> lock(handlers_mutex);
  if (handler == nullptr) {
    ignore_ctrl_c = add != 0;
    return TRUE;
  }
  if (add) {
    handlers.push_back(handler);
    return TRUE;
  }
  auto it = std::find(handlers.rbegin(), handlers.rend(), handler);
  if (it == handlers.rend()) return platform_fail(ERROR_INVALID_PARAMETER);
  handlers.erase(std::next(it).base());
  return TRUE;
}

ZYL_PLATFORM_API unsigned long platform_console_events_dropped(void) {
  return dropped.load(std::memory_order_relaxed);
}
