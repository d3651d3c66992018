// The launcher's entries in the redirection record: console-kind descriptors
// are served from the console pipe pair, every other kind is handed to the
// kernel's own entry; plus the start-up file, the one-shot message hooks, the
// exit hooks and the interrupt.
//
// Invariants:
// - Every entry first clears *error (when error is not null); failures store
//   4 (interrupted), 9 (bad descriptor) or 72 (console closed) there and
//   return -1.
// - read, write and close fold an index outside 0..4095 to 4095 and never
//   index the table outside it.
// - A console read returns at least one byte, -1 with an error, or 0 only for
//   a zero-length request: an empty buffer after a wake-up is never taken for
//   the end of input.
#pragma once
#include <cstdint>

#include "launcher_contract.h"

// The pseudofd table's start: entries 0-2 console-kind on pair 0 (console
// form) or runtime-library descriptors 0-2 (without console), 3 the null
// device, the rest free; then the table lock is created.
void init_pseudofd_table(bool console_form);

int64_t redir_read(int fd, char* buffer, int64_t length, int* error);
int64_t redir_write(int fd, const char* bytes, int64_t length, int* error);
int64_t redir_write_no_console(int fd, const char* bytes, int64_t length, int* error);
int64_t redir_close(int fd, int* error);
int64_t redir_no_hang(int fd, int* error, int wait);

int64_t console_read(int fd, char* buffer, int64_t length, int* error);
int64_t console_write(int fd, const char* bytes, int64_t length, int* error);
int64_t console_no_hang(int fd, int* error, int wait);

intptr_t redir_peek_loop_once(int how);
intptr_t redir_single_event_once(void);

void console_exit_hook(unsigned status);
void plain_exit_hook(unsigned status);

// Closes the splash window at console I/O unless +Bt or +Bp keep it.
void close_splash_for_io();

// Interrupts the Lisp and wakes its thread (the console's Ctrl-Break and the
// tray menu's "Interrupt").
extern "C" void launcher_interrupt(void);
