// The terminal view of the console window: what the console shows goes to
// standard output, lines read from standard input are typed into the edit
// child, Ctrl-C interrupts the Lisp and SIGTERM asks the console to close.
//
// Invariants:
// - Output keeps the main thread's order: it batches short pieces and hands
//   each batch (at a size, and whenever it flushes) to one writer thread,
//   which takes everything handed over so far and writes it in pieces while
//   the main thread goes on (a short batch with nothing outstanding the main
//   thread writes itself); a flush before the main loop waits makes the bytes
//   reach standard output without a further flush, and terminal_view_finish
//   returns once all of them are written (before the process ends). The
//   Lisp's bytes reach standard output unchanged (the CRs the window adds are
//   not written). When the writer is a bounded amount behind, the main
//   thread waits for it, as it would in a blocked write(2). A standard
//   output that fails (a closed pipe) drops further output and never raises
//   SIGPIPE.
// - The reader thread only posts messages: each line's characters as
//   WM_CHAR to the edit child, then '\r'; at the end of input (end of file,
//   an error, no descriptor 0) one CONSOLE_INPUT_ENDED_MESSAGE to the frame,
//   after every line it typed. The terminal stays cooked (its own echo and
//   erase).
// - One Ctrl-C posts one VK_PAUSE key to the edit child while the Lisp runs,
//   and a close of the frame once it has ended.
#pragma once
#include <cstddef>

#include "platform/win32.h"
#include "platform/win32_windows.h"

// Starts the reader thread (with read_input) and takes Ctrl-C and SIGTERM.
void terminal_view_start(HWND frame, HWND edit, bool read_input);
void terminal_view_write(const char* bytes, size_t n);
// Hands the batch to the writer thread.
void terminal_view_flush();
// Flushes, then waits until everything is written.
void terminal_view_finish();
// From now on Ctrl-C closes the console.
void terminal_view_lisp_ended();
