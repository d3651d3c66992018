// The terminal view of the console window: what the console shows goes to
// standard output, lines read from standard input are typed into the edit
// child, Ctrl-C interrupts the Lisp and SIGTERM asks the console to close.
//
// Invariants:
// - Output is written only by the main thread, in order: short pieces are
//   batched, a long piece is written at once after the batch; the batch is
//   flushed before the main loop waits and before the process ends; the Lisp's bytes reach
//   standard output unchanged (the CRs the window adds are not written). A
//   standard output that fails (a closed pipe) drops further output and
//   never raises SIGPIPE.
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
void terminal_view_flush();
// From now on Ctrl-C closes the console.
void terminal_view_lisp_ended();
