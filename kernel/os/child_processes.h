// Child processes: starting a command with its standard streams, the process
// table that waits reap from, and the environment merge.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win32_base.h"

// Stream specs.
inline constexpr int kSpecNone = -4;         // /dev/null
inline constexpr int kSpecSameAsOutput = -3;  // standard error only
inline constexpr int kSpecPipe = -2;
inline constexpr int kSpecInherit = -1;

// Results of run_child.
inline constexpr int kRunStarted = 0;
inline constexpr int kRunNotRun = 1;
inline constexpr int kRunCreateFailed = 2;
inline constexpr int kRunSetupFailed = 5;

struct run_child_result {
  int64_t pid_or_code = -1;  // the pid (no wait) or the exit code (wait)
  int pipes[3] = {-1, -1, -1};  // pseudofds of the stdin, stdout, stderr pipes
};

// command: command_length bytes (a NUL inside is refused with 2). environment:
// null, or the Lisp block (16-bit count, NAME=VALUE entries, empty entry) of
// environment_length bytes. directory: null or a folder. With wait, a pipe
// spec is refused (5): nothing would ever read or write the pipe.
int run_child(const char* command, size_t command_length, bool wait, int stdin_spec, int stdout_spec,
              int stderr_spec, const char* environment, size_t environment_length, const char* directory,
              run_child_result* out);

// Reaping. pid 0 or -1: any child. Returns -1 when there is no such child (or
// the wait failed), 0 when nohang and it has not ended, 1 with its code.
int child_wait(int64_t pid, bool nohang, int64_t* code, int64_t* reaped_pid);
// Rows in the process table.
int child_count();

// The child's environment: the process's, with the given entries replacing
// those of the same name (names match exactly); both sorted by name first.
std::string merge_environment(const char* block, size_t length);

extern "C" {
// For the thread waits: handles of children not yet seen to end, appended at
// array[count..limit); the new count. The second marks the child a wait
// result names.
int add_waiting_proc_handles(HANDLE* array, int count, int limit);
void note_signalled_procs(HANDLE* array, int first, int end, int length, DWORD result);
}
