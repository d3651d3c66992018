// Console mode's main thread: the console window, the Lisp thread and the
// one loop that waits for window messages, console output and the Lisp's
// end, then reports the exit status and ends the launcher.
//
// Invariants:
// - Output the Lisp wrote is always drained into the window (and the
//   terminal) before the exit report: nothing written before the end is
//   lost, whether the end came by the done flag, the thread's end or a
//   closed console descriptor.
// - Output stays watched until the pair is closed and empty; an empty drain
//   alone never stops it.
// - The window closing while the Lisp still runs ends the process with
//   status 1; after the Lisp ended, with the Lisp's status.
// - Keeping the window open never waits on input that cannot come: once
//   standard input has ended the launcher ends at once.
#pragma once
#include <string>

#include "launcher_contract.h"
#include "platform/win32.h"
#include "platform/win32_windows.h"

[[noreturn]] void console_main_loop(HINSTANCE instance, const std::string& image_path);

// One message the loop took from the queue, other than WM_QUIT: Ctrl-A
// (WM_KEYDOWN of 'A' with Ctrl held) selects all text of the window it was
// sent to; SC_CLOSE is dropped in close-button mode 1 and minimizes in
// mode 2; everything else is translated and dispatched.
void console_loop_message(MSG& msg);

// The start-up block handed to lisp_init on the Lisp thread.
lisp_startup_block console_startup_block();

// Provided by the start-up code: lisp_init with the launcher's arguments and
// the given block; its result.
int launcher_call_lisp_init(lisp_startup_block* block);
