// The terminal view. See terminal_view.h for the invariants.
#include "launcher/terminal_view.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "launcher/console_window.h"

namespace {

constexpr size_t kFlushAbove = 1 << 16;
// A piece this long is a batch of its own: written at once, after what is
// pending, rather than copied into the batch.
constexpr size_t kWriteThrough = 1 << 12;

std::string pending_output;  // main thread only
bool output_failed = false;  // main thread only
std::atomic<HWND> view_frame{nullptr};
std::atomic<HWND> view_edit{nullptr};
std::atomic<bool> lisp_ended{false};

// Standard output's first failure (a closed pipe) drops all later output.
void write_all(const char* bytes, size_t n) {
  size_t done = 0;
  while (!output_failed && done < n) {
    ssize_t r = ::write(1, bytes + done, n - done);
    if (r > 0) done += static_cast<size_t>(r);
    else if (r < 0 && errno == EINTR) continue;
    else output_failed = true;
  }
}

void type_line(HWND edit, const std::string& line) {
  for (unsigned char c : line) PostMessageA(edit, WM_CHAR, c, 0);
  PostMessageA(edit, WM_CHAR, '\r', 0);
}

DWORD read_standard_input(LPVOID) {
  HWND edit = view_edit.load();
  std::string line;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        type_line(edit, line);
        line.clear();
      } else {
        line.push_back(buffer[i]);
      }
    }
  }
  if (!line.empty()) type_line(edit, line);
  PostMessageA(view_frame.load(), CONSOLE_INPUT_ENDED_MESSAGE, 0, 0);
  return 0;
}

BOOL on_console_event(DWORD event) {
  HWND frame = view_frame.load();
  if (frame == nullptr) return FALSE;
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    if (lisp_ended.load())
      PostMessageA(frame, WM_CLOSE, 1, 0);
    else
      PostMessageA(view_edit.load(), WM_KEYDOWN, VK_PAUSE, 0);
    return TRUE;
  }
  if (event == CTRL_CLOSE_EVENT) {
    PostMessageA(frame, WM_CLOSE, 1, 0);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

void terminal_view_start(HWND frame, HWND edit, bool read_input) {
  view_frame.store(frame);
  view_edit.store(edit);
  // Only this thread writes standard output: a closed reader gives EPIPE
  // here, never a SIGPIPE that would end the process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  SetConsoleCtrlHandler(on_console_event, TRUE);
  if (read_input) {
    HANDLE reader = CreateThread(nullptr, 0, read_standard_input, nullptr, 0, nullptr);
    if (reader != nullptr) CloseHandle(reader);
    else PostMessageA(frame, CONSOLE_INPUT_ENDED_MESSAGE, 0, 0);
  }
}

void terminal_view_write(const char* bytes, size_t n) {
  if (output_failed || n == 0) return;
  if (n >= kWriteThrough) {
    terminal_view_flush();
    write_all(bytes, n);
    return;
  }
  pending_output.append(bytes, n);
  if (pending_output.size() > kFlushAbove) terminal_view_flush();
}

void terminal_view_flush() {
  write_all(pending_output.data(), pending_output.size());
  pending_output.clear();
}

void terminal_view_lisp_ended() { lisp_ended.store(true); }
