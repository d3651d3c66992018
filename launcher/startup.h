// The launcher's start-up sequence: argument vector, home directory, options,
// kernel binding, image resolution and the hand-over to `lisp_init`.
//
// Invariants:
// - Runs once per process, on one thread, before any other launcher thread.
// - Every failure before the hand-over is reported with the system's message
//   and ends the launcher with status 1; after the hand-over the kernel owns
//   the session and ends it through the exit hook.
// - Without a console window (no console-window layer in this build, or +c)
//   the kernel runs on the starting thread and descriptors 0-2 are the
//   process's own standard descriptors.
#pragma once
#include <string>

#include "launcher/command_line.h"
#include "launcher_contract.h"
#include "platform/win32.h"

// The start-up from a command line (split into words as the host's command
// line is). Does not return.
extern "C" [[noreturn]] void StartLisp(char* line, int show_command, int hosted);

// The start-up from already separated words; words[0] is replaced by the
// launcher's own path. Does not return.
[[noreturn]] void start_lisp_from_words(word_list words, int show_command, int hosted);

extern "C" DWORD TlsAllocHighKey(void);
extern "C" int ZYL_ID_lisp_build(void);
extern "C" void ZYLID_lisp_build_4922(void);

// The system library list handed to the kernel.
system_dll_list launcher_system_dlls();
