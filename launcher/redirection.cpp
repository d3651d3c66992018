// Redirection-record entries of the launcher. See redirection.h for the
// invariants.
#include "launcher/redirection.h"

#include <unistd.h>

#include "launcher/console_pipes.h"
#include "launcher/launcher_state.h"
#include "launcher/splash_window.h"

namespace {

constexpr int kErrInterrupted = 4;
constexpr int kErrBadDescriptor = 9;
constexpr int kErrConsoleClosed = 72;

// One test covers both ends, so -1 and 4096 alike land on 4095. Callers can then index the table
// without a check of their own.
int fold_index(int fd) { return fd < 0 || fd >= PSEUDOFD_TABLE_SIZE ? PSEUDOFD_SINK : fd; }

void clear_error(int* error) {
  if (error) *error = 0;
}
int64_t fail(int* error, int code) {
  if (error) *error = code;
  return -1;
}

// The pair a console-kind entry names, or null for a number we do not have.
console_pipe_pair* pair_of(const pseudofd_entry& e) {
  // The object number is unsigned, so a negative number stored there becomes huge and fails the
  // same single comparison.
  return e.object < static_cast<uint64_t>(CONSOLE_PIPE_PAIR_COUNT) ? &console_pipe_pairs[e.object]
                                                                   : nullptr;
}

// The message carries no data; it only makes the console thread look at the pipes again. While
// wake_thread_id is 0 there is nobody to wake and the call does nothing.
void wake_console_thread() {
  if (launcher_redir.wake_thread_id != 0)
    PostThreadMessageA(launcher_redir.wake_thread_id, WM_USER, 0, 0);
}

// The lock is an auto-reset event, so a successful wait takes it and the SetEvent in
// release_table_lock lets one waiter through. It has no owner and does not nest: a thread that
// takes it twice waits for itself.
void take_table_lock() {
  if (launcher_redir.pseudofd_lock) WaitForSingleObject(launcher_redir.pseudofd_lock, INFINITE);
}
void release_table_lock() {
  if (launcher_redir.pseudofd_lock) SetEvent(launcher_redir.pseudofd_lock);
}

// One line (or n bytes) of the start-up file, read a byte at a time so that
// nothing past the line is taken from the file.
int64_t read_startup_line(int fd, char* buffer, int64_t n) {
  // With "(a)", newline, "(b)" in the file and n = 80, the first call returns 4 bytes, newline
  // included, and leaves the file at "(b)". A line longer than n is handed out in pieces over
  // several calls.
  int64_t count = 0;
  while (count < n) {
    ssize_t r = ::read(fd, buffer + count, 1);
    // End of file and a read error both stop here. Bytes already gathered are still returned; the
    // caller meets the end on its next call, as a count of 0.
    if (r != 1) break;
    if (buffer[count++] == '\n') break;
  }
  return count;
}

// Compares the current offset with the file's end, then puts the offset back, since the next
// read_startup_line goes on from there. A descriptor that cannot seek, such as a pipe, answers
// false.
bool startup_file_has_more(int fd) {
  off_t here = ::lseek(fd, 0, SEEK_CUR);
  if (here < 0) return false;
  off_t end = ::lseek(fd, 0, SEEK_END);
  ::lseek(fd, here, SEEK_SET);
  return end >= 0 && here != end;
}

}  // namespace

void init_pseudofd_table(bool console_form) {
  for (int i = 0; i < PSEUDOFD_TABLE_SIZE; ++i) launcher_pseudofd_table[i] = pseudofd_entry{};
  for (int i = 0; i < 3; ++i) {
    pseudofd_entry& e = launcher_pseudofd_table[i];
    e.kind = console_form ? pseudofd_console : pseudofd_crt;
    // In the console form all three standard entries name pair 0, so they share one pair. In the
    // other form each entry keeps its own descriptor number.
    e.object = console_form ? 0 : static_cast<uint64_t>(i);
  }
  launcher_pseudofd_table[3].kind = pseudofd_null;
  launcher_redir.pseudofd_table = launcher_pseudofd_table;
  // Created signalled, so the first taker does not wait. A lock that already exists is kept,
  // because another thread may be holding it.
  if (launcher_redir.pseudofd_lock == nullptr)
    launcher_redir.pseudofd_lock = CreateEventA(nullptr, FALSE, TRUE, nullptr);
}

// Cheap enough to call at each request: once the window handle has been taken, later calls find
// null and do nothing.
void close_splash_for_io() {
  if (launcher_config.splash_keep_at_io || launcher_config.splash_persistent) return;
  close_splash_window();
}

int64_t console_read(int fd, char* buffer, int64_t length, int* error) {
  clear_error(error);
  int index = fold_index(fd);
  const pseudofd_entry& e = launcher_pseudofd_table[index];
  if (e.kind != pseudofd_console) {
    if (!launcher_redir.win_read) return fail(error, kErrBadDescriptor);
    // The folded index is passed on, not the caller's number, so the kernel's entry also gets a
    // value inside the table.
    return launcher_redir.win_read(index, buffer, length, error);
  }
  console_pipe_pair* pair = pair_of(e);
  // A zero-length request never waits. It still reports 72 when the pair is gone, so it can serve
  // as a test for a closed console.
  if (length <= 0) return pair && pair->exists() ? 0 : fail(error, kErrConsoleClosed);
  for (;;) {
    // Tested again on each turn, because redir_close on another thread can free the pair while
    // this one waits.
    if (!pair || !pair->exists()) return fail(error, kErrConsoleClosed);
    int r = pair->wait_input(true);
    // Runs before the wait's result is looked at, so messages get their turn even when the read is
    // about to end as interrupted.
    if (launcher_redir.message_peek_hook) launcher_redir.message_peek_hook(0);
    if (r == 2) return fail(error, kErrInterrupted);
    int64_t got = pair->read(buffer, static_cast<size_t>(length));
    if (got > 0) return got;
    if (got < 0) return fail(error, kErrConsoleClosed);
    // Zero bytes count as the end only when the pair itself says that its input has ended.
    if (pair->input_ended()) return 0;  // everything entered is read
    // Another read took what woke us: wait again rather than report an end.
  }
}

int64_t console_write(int fd, const char* bytes, int64_t length, int* error) {
  clear_error(error);
  int index = fold_index(fd);
  const pseudofd_entry& e = launcher_pseudofd_table[index];
  if (e.kind != pseudofd_console) {
    if (!launcher_redir.win_write) return fail(error, kErrBadDescriptor);
    return launcher_redir.win_write(index, bytes, length, error);
  }
  console_pipe_pair* pair = pair_of(e);
  if (length < 0) return fail(error, kErrBadDescriptor);
  // A missing pair and a refused write both give 9 here, whereas console_read gives 72 for a
  // missing pair.
  if (!pair || pair->put_output(bytes, static_cast<size_t>(length)) < 0)
    return fail(error, kErrBadDescriptor);
  // Posted after the bytes are in the pipe, so the woken thread finds them there.
  wake_console_thread();
  return length;
}

int64_t console_no_hang(int fd, int* error, int wait) {
  clear_error(error);
  bool write_question = fd < 0;
  // A negative number asks about writing and holds the complement of the descriptor: -1 asks about
  // 0, -2 about 1. The complement of a negative number is never negative, so only the upper end
  // needs folding.
  int index = write_question ? ~fd : fd;
  if (index >= PSEUDOFD_TABLE_SIZE) index = PSEUDOFD_SINK;
  const pseudofd_entry& e = launcher_pseudofd_table[index];
  if (e.kind == pseudofd_crt) return 1;
  if (e.kind != pseudofd_console) {
    if (!launcher_redir.win_no_hang) return fail(error, kErrBadDescriptor);
    // The original fd goes on, not the index, since its sign tells the kernel's entry which
    // question is asked.
    return launcher_redir.win_no_hang(fd, error, wait);
  }
  console_pipe_pair* pair = pair_of(e);
  if (!pair || !pair->exists()) return fail(error, kErrBadDescriptor);
  if (write_question) return 1;
  return pair->input_ready() ? 1 : 0;
}

int64_t redir_read(int fd, char* buffer, int64_t length, int* error) {
  clear_error(error);
  if (fd == 0 && launcher_config.startup_fd >= 0) {
    close_splash_for_io();
    int64_t got = length > 0 ? read_startup_line(launcher_config.startup_fd, buffer, length) : 0;
    if (got > 0) {
      // Echoes the line so that the console shows it as if it had been typed. The echo has its own
      // error variable, so a failed echo does not turn a good read into an error.
      if (launcher_config.console_mode && launcher_redir.write) {
        int ignored;
        launcher_redir.write(1, buffer, got, &ignored);
      }
      return got;
    }
    // End of the file, or an error: from now on descriptor 0 reads the console.
    ::close(launcher_config.startup_fd);
    // With -1 stored, later reads and redir_no_hang skip the file branch and go straight to the
    // console.
    launcher_config.startup_fd = -1;
  }
  if (fd == 0) close_splash_for_io();
  return console_read(fd, buffer, length, error);
}

int64_t redir_no_hang(int fd, int* error, int wait) {
  clear_error(error);
  if (fd == 0) {
    close_splash_for_io();
    // At the exact end of the file this is false and the question passes to the console, although
    // the file stays open until the next read.
    if (launcher_config.startup_fd >= 0 && startup_file_has_more(launcher_config.startup_fd))
      return 1;
  }
  return console_no_hang(fd, error, wait);
}

int64_t redir_write(int fd, const char* bytes, int64_t length, int* error) {
  clear_error(error);
  if (fd == 1 && launcher_pseudofd_table[1].kind == pseudofd_console) {
    // Console output survives a closed console as a successful no-op.
    console_pipe_pair* pair = pair_of(launcher_pseudofd_table[1]);
    if (pair && length > 0 && pair->put_output(bytes, static_cast<size_t>(length)) >= 0)
      wake_console_thread();
    return length;
  }
  return console_write(fd, bytes, length, error);
}

// run_lisp_on_main_thread puts this in the record in place of redir_write.
int64_t redir_write_no_console(int fd, const char* bytes, int64_t length, int* error) {
  clear_error(error);
  // Without a window a console-kind descriptor 1 has no reader. Descriptors
  // 0-2 normally are the process's own here, and reach the kernel.
  if (fd == 1 && launcher_pseudofd_table[1].kind == pseudofd_console) return length;
  return console_write(fd, bytes, length, error);
}

int64_t redir_close(int fd, int* error) {
  clear_error(error);
  int index = fold_index(fd);
  pseudofd_entry& e = launcher_pseudofd_table[index];
  if (e.kind != pseudofd_console) {
    if (!launcher_redir.win_close) return fail(error, kErrBadDescriptor);
    return launcher_redir.win_close(index, error);
  }
  // Descriptors 0 to 2 start on the same pair, so closing one of them ends the pair for all three.
  // The exists test lets the others be closed afterwards without freeing it twice.
  if (console_pipe_pair* pair = pair_of(e); pair && pair->exists()) pair->free();
  wake_console_thread();
  take_table_lock();
  e.kind = pseudofd_free;
  release_table_lock();
  return 0;
}

intptr_t redir_peek_loop_once(int how) {
  close_splash_for_io();
  auto loop = launcher_kernel.entry<redir_message_peek_fn>(kx_zyl_message_peek_loop);
  // Replaces itself in the record, so later calls go directly to the kernel's loop and the splash
  // is closed just this once. If the entry is not bound the hook becomes null, which console_read
  // checks for.
  launcher_redir.message_peek_hook = loop;
  return loop ? loop(how) : 0;
}

intptr_t redir_single_event_once(void) {
  close_splash_for_io();
  auto single = launcher_kernel.entry<redir_single_event_fn>(kx_zyl_process_single_event);
  // The same one-shot replacement as in redir_peek_loop_once, for the single-event hook.
  launcher_redir.single_event_hook = single;
  return single ? single() : 0;
}

void console_exit_hook(unsigned status) {
  // Stored before the main thread is woken, so that its loop can find the status when the message
  // arrives.
  __atomic_store_n(&launcher_lisp_exit_status, status, __ATOMIC_RELAXED);
  if (launcher_main_thread_id != 0) PostThreadMessageA(launcher_main_thread_id, WM_USER, 0, 0);
  auto thread_exit = launcher_kernel.entry<zyl_thread_exit_fn>(kx_zyl_thread_exit);
  if (thread_exit)
    thread_exit(static_cast<int>(status), &launcher_lisp_done, launcher_main_thread_id);
}

void plain_exit_hook(unsigned status) { end_launcher(static_cast<int>(status)); }

extern "C" __attribute__((visibility("default"))) void launcher_interrupt(void) {
  if (auto signal = launcher_kernel.entry<signal_lisp_fn>(kx_signal_lisp)) signal(2);
  // Gives up the rest of the time slice, so the Lisp's thread may run before it is poked.
  Sleep(0);
  // The session is null until it has been created, so an interrupt that comes early skips the
  // poke.
  if (zyl_session* s = launcher_kernel.session; s && s->methods && s->methods->poke)
    s->methods->poke(s);
}
