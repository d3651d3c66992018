// The terminal view. See terminal_view.h for the invariants.
#include "launcher/terminal_view.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>

#include "launcher/console_window.h"

namespace {

// The main thread's batch goes to the writer once it is longer than this,
// and at every flush.
constexpr size_t kHandOverAbove = 1 << 14;
// Bytes handed over and not yet taken by the writer beyond which the main
// thread waits, as it would in a blocked write(2): a stalled standard output
// holds at most this much (plus what the writer is writing).
constexpr size_t kBacklog = 1 << 20;

// A batch shorter than this, with the writer idle, is written by the main
// thread itself (a prompt, a line typed back).
constexpr size_t kWriteHere = 1 << 12;
// The most one write(2) is given: a pipe's capacity.
constexpr size_t kWritePiece = 1 << 16;

std::string pending_output;  // main thread only

// The hand-over between the main thread and the writer thread.
struct output_writer {
  std::mutex lock;
  std::condition_variable work;  // the writer waits for bytes
  std::condition_variable room;  // the main thread waits for the writer
  std::string inbox;             // handed over, not yet taken (under lock)
  bool writing = false;          // the writer holds bytes it took (under lock)
  bool running = false;          // the writer thread exists (under lock)
  std::atomic<bool> failed{false};
};
output_writer& writer = *new output_writer();  // lives past static destruction

std::atomic<HWND> view_frame{nullptr};
std::atomic<HWND> view_edit{nullptr};
std::atomic<bool> lisp_ended{false};

void block_sigpipe() {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
}

// Standard output's first failure (a closed pipe) drops all later output.
// A long text goes in pieces no larger than a pipe holds, so that its reader
// takes one while the next is written.
void write_all(const char* bytes, size_t n) {
  size_t done = 0;
  while (!writer.failed.load(std::memory_order_relaxed) && done < n) {
    ssize_t r = ::write(1, bytes + done, std::min(n - done, kWritePiece));
    if (r > 0) done += static_cast<size_t>(r);
    else if (r < 0 && errno == EINTR) continue;
    else writer.failed.store(true, std::memory_order_relaxed);
  }
}

// Takes whatever was handed over, all at once, and writes it; the storage
// cycles between inbox, this thread and the main thread's batch.
DWORD write_standard_output(LPVOID) {
  // A closed reader gives EPIPE here, never a SIGPIPE that would end the
  // process.
  block_sigpipe();
  std::string out;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(writer.lock);
      writer.writing = false;
      writer.room.notify_all();
      writer.work.wait(hold, [] { return !writer.inbox.empty(); });
      out.clear();
      out.swap(writer.inbox);
      writer.writing = true;
    }
    writer.room.notify_all();  // the inbox has room again
    write_all(out.data(), out.size());
  }
}

// Under writer.lock: starts the writer on the first hand-over. Without a
// thread the bytes are written here, in order, as before it.
bool writer_running(std::unique_lock<std::mutex>& hold) {
  if (writer.running) return true;
  HANDLE thread = CreateThread(nullptr, 0, write_standard_output, nullptr, 0, nullptr);
  if (thread == nullptr) {
    hold.unlock();
    write_all(pending_output.data(), pending_output.size());
    pending_output.clear();
    return false;
  }
  CloseHandle(thread);
  writer.running = true;
  return true;
}

// Passes the main thread's batch to the writer (by exchanging storage when
// the writer has taken everything before it).
void hand_over() {
  if (pending_output.empty()) return;
  std::unique_lock<std::mutex> hold(writer.lock);
  if (pending_output.size() < kWriteHere && writer.inbox.empty() && !writer.writing) {
    // Nothing is outstanding, so writing here keeps the order; the writer
    // (idle, and kept so by the lock) is not woken for a few bytes.
    write_all(pending_output.data(), pending_output.size());
    pending_output.clear();
    return;
  }
  if (!writer_running(hold)) return;
  writer.room.wait(hold, [] {
    return writer.inbox.size() < kBacklog || writer.failed.load(std::memory_order_relaxed);
  });
  if (writer.inbox.empty()) writer.inbox.swap(pending_output);
  else writer.inbox.append(pending_output);
  pending_output.clear();
  hold.unlock();
  writer.work.notify_one();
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
  block_sigpipe();  // the fallback writes on this thread
  SetConsoleCtrlHandler(on_console_event, TRUE);
  if (read_input) {
    HANDLE reader = CreateThread(nullptr, 0, read_standard_input, nullptr, 0, nullptr);
    if (reader != nullptr) CloseHandle(reader);
    else PostMessageA(frame, CONSOLE_INPUT_ENDED_MESSAGE, 0, 0);
  }
}

void terminal_view_write(const char* bytes, size_t n) {
  if (writer.failed.load(std::memory_order_relaxed) || n == 0) return;
  pending_output.append(bytes, n);
  if (pending_output.size() > kHandOverAbove) hand_over();
}

void terminal_view_flush() { hand_over(); }

void terminal_view_finish() {
  hand_over();
  std::unique_lock<std::mutex> hold(writer.lock);
  writer.room.wait(hold, [] { return writer.inbox.empty() && !writer.writing; });
}

void terminal_view_lisp_ended() { lisp_ended.store(true); }
