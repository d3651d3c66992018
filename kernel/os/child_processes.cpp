// Child processes and the process table.
//
// Invariants:
// - The process table (rows in start order: handle, pid, seen-ended byte) is
//   guarded by one mutex, held for table edits and copies only, never across
//   a wait or a spawn; waits work on duplicated handles, so a row reaped by
//   another thread never leaves a waiter on a closed handle.
// - Every handle and pipe made for a start that fails is closed; a pipe whose
//   pseudofd cannot be had is handed back to its thread, which closes it.
// - The child's ends of its pipes are closed in the parent right after the
//   spawn, so end of file reaches the reader when the child ends.
#include "kernel/os/child_processes.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "kernel/os/pipe_io.h"
#include "kernel/os/pseudofd_table.h"
#include "platform/win32_crt.h"
#include "platform/win32_file_io.h"
#include "platform/win32_process.h"
#include "platform/win32_sync.h"
#include "platform/win32_threads.h"

namespace {

struct process_row {
  HANDLE handle;
  DWORD pid;
  bool signalled;
};

std::mutex process_table_lock;
std::vector<process_row> process_table;  // under process_table_lock

// Closes what it holds unless released.
struct owned_handle {
  HANDLE h = nullptr;
  ~owned_handle() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
  HANDLE release() {
    HANDLE r = h;
    h = nullptr;
    return r;
  }
};

// The child's handle for a spec that is not a pipe; false when it names no
// runtime descriptor.
bool plain_handle(int spec, int standard, owned_handle* out) {
  if (spec == kSpecNone) return true;
  int fd;
  if (spec == kSpecInherit) {
    fd = standard;
  } else if (spec >= 0) {
    int64_t d = pseudofd_to_fd(spec, pseudofd_crt);
    if (d < 0) return false;
    fd = static_cast<int>(d);
  } else {
    return false;
  }
  HANDLE h = platform_crt_handle(fd);
  if (h == INVALID_HANDLE_VALUE) return spec == kSpecInherit;  // a missing standard stream: none
  out->h = h;
  return true;
}

struct env_entry {
  std::string_view text;
  std::string_view name() const { return text.substr(0, text.find('=')); }
};

std::vector<env_entry> entries_of(const char* p, const char* end) {
  std::vector<env_entry> out;
  while (p < end && *p) {
    const char* stop = static_cast<const char*>(memchr(p, 0, static_cast<size_t>(end - p)));
    if (stop == nullptr) break;  // an unterminated entry ends the block
    out.push_back({std::string_view(p, static_cast<size_t>(stop - p))});
    p = stop + 1;
  }
  std::stable_sort(out.begin(), out.end(), [](const env_entry& a, const env_entry& b) { return a.name() < b.name(); });
  return out;
}

DWORD reap_row(size_t row) {
  // Under process_table_lock.
  DWORD code = 0;
  if (!GetExitCodeProcess(process_table[row].handle, &code)) code = 0xFFFFFFFFu;
  CloseHandle(process_table[row].handle);
  process_table.erase(process_table.begin() + static_cast<long>(row));
  return code;
}

}  // namespace

std::string merge_environment(const char* block, size_t length) {
  // The block's 16-bit count is not trusted: the entries are walked.
  const char* given_start = length >= 2 ? block + 2 : block + length;
  std::vector<env_entry> given = entries_of(given_start, block + length);
  char* process_block = GetEnvironmentStringsA();
  const char* pe = process_block;
  if (pe) {
    while (*pe) pe += strlen(pe) + 1;
  }
  std::vector<env_entry> own = process_block ? entries_of(process_block, pe) : std::vector<env_entry>{};
  std::string out;
  size_t i = 0, j = 0;
  while (i < given.size() || j < own.size()) {
    int pick;
    if (i == given.size())
      pick = 2;
    else if (j == own.size())
      pick = 1;
    else
      pick = given[i].name() < own[j].name() ? 1 : given[i].name() == own[j].name() ? 0 : 2;
    if (pick == 2) {
      out.append(own[j++].text);
    } else {
      out.append(given[i++].text);
      if (pick == 0) ++j;
    }
    out.push_back(0);
  }
  out.push_back(0);
  if (process_block) FreeEnvironmentStringsA(process_block);
  return out;
}

int run_child(const char* command, size_t command_length, bool wait, int stdin_spec, int stdout_spec,
              int stderr_spec, const char* environment, size_t environment_length, const char* directory,
              run_child_result* out) {
  *out = run_child_result{};
  if (command == nullptr || strnlen(command, command_length) != command_length) return kRunCreateFailed;
  if (wait && (stdin_spec == kSpecPipe || stdout_spec == kSpecPipe || stderr_spec == kSpecPipe))
    return kRunSetupFailed;
  if (stdin_spec == kSpecSameAsOutput || stdout_spec == kSpecSameAsOutput) return kRunSetupFailed;

  owned_handle child_end[3];
  owned_handle parent_end[3];
  const int specs[3] = {stdin_spec, stdout_spec, stderr_spec};
  for (int i = 0; i < 3; ++i) {
    if (specs[i] == kSpecPipe) {
      HANDLE r, w;
      if (!CreatePipe(&r, &w, nullptr, 0)) return kRunSetupFailed;
      child_end[i].h = i == 0 ? r : w;
      parent_end[i].h = i == 0 ? w : r;
    } else if (specs[i] == kSpecSameAsOutput) {
      HANDLE same = child_end[1].h;
      if (same != nullptr &&
          !DuplicateHandle(GetCurrentProcess(), same, GetCurrentProcess(), &child_end[2].h, 0, FALSE, 2))
        return kRunSetupFailed;
    } else if (!plain_handle(specs[i], i, &child_end[i])) {
      return kRunSetupFailed;
    }
  }

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child_end[0].h;
  startup.hStdOutput = child_end[1].h;
  startup.hStdError = child_end[2].h;
  std::string merged;
  if (environment != nullptr) merged = merge_environment(environment, environment_length);
  std::string line(command, command_length);
  PROCESS_INFORMATION info{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP,
                      environment ? merged.data() : nullptr, directory, &startup, &info))
    return kRunCreateFailed;
  CloseHandle(info.hThread);
  for (owned_handle& h : child_end) h.reset();

  if (wait) {
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    out->pid_or_code = code;
    return kRunStarted;
  }
  {
    std::lock_guard<std::mutex> hold(process_table_lock);
    process_table.push_back({info.hProcess, info.dwProcessId, false});
  }
  out->pid_or_code = info.dwProcessId;
  for (int i = 0; i < 3; ++i) {
    if (parent_end[i].h == nullptr) continue;
    HANDLE end = parent_end[i].release();
    // The entry first: a full table closes the pipe at once, before any
    // thread could hold it open in a read.
    int p = allocate_pseudofd(reinterpret_cast<uint64_t>(end), pseudofd_pipe);
    if (p < 0) {
      CloseHandle(end);
      continue;
    }
    pipe_thread_record* record = i == 0 ? pipe_start_writer(end) : pipe_start_reader(end);
    if (record == nullptr) {  // the pipe is closed; the entry reads as ended
      pseudofd_entry_at(p)->flags = kPipeEnded;
      out->pipes[i] = p;
      continue;
    }
    record->process = info.hProcess;
    pipe_attach(record, *pseudofd_entry_at(p), i == 0 ? kPipeToChild : kPipeFromChild);
    out->pipes[i] = p;
  }
  return kRunStarted;
}

int child_count() {
  std::lock_guard<std::mutex> hold(process_table_lock);
  return static_cast<int>(process_table.size());
}

int child_wait(int64_t pid, bool nohang, int64_t* code, int64_t* reaped_pid) {
  std::vector<HANDLE> copies;
  std::vector<DWORD> pids;
  {
    std::lock_guard<std::mutex> hold(process_table_lock);
    for (const process_row& row : process_table) {
      if (pid != 0 && pid != -1 && row.pid != static_cast<DWORD>(pid)) continue;
      HANDLE copy;
      if (!DuplicateHandle(GetCurrentProcess(), row.handle, GetCurrentProcess(), &copy, 0, FALSE, 2)) continue;
      copies.push_back(copy);
      pids.push_back(row.pid);
      if (pid != 0 && pid != -1) break;
    }
  }
  if (copies.empty()) return -1;
  DWORD r = WaitForMultipleObjects(static_cast<DWORD>(copies.size()), copies.data(), FALSE, nohang ? 0 : INFINITE);
  for (HANDLE h : copies) CloseHandle(h);
  if (r == WAIT_TIMEOUT) {
    *reaped_pid = pid;
    return 0;
  }
  if (r >= WAIT_OBJECT_0 + copies.size()) return -1;
  DWORD which = pids[r - WAIT_OBJECT_0];
  std::lock_guard<std::mutex> hold(process_table_lock);
  for (size_t row = 0; row < process_table.size(); ++row) {
    if (process_table[row].pid != which) continue;
    *code = static_cast<int32_t>(reap_row(row));
    *reaped_pid = which;
    return 1;
  }
  return -1;  // another thread reaped it first
}

extern "C" int add_waiting_proc_handles(HANDLE* array, int count, int limit) {
  std::lock_guard<std::mutex> hold(process_table_lock);
  for (const process_row& row : process_table) {
    if (count >= limit) break;
    if (!row.signalled) array[count++] = row.handle;
  }
  return count;
}

extern "C" void note_signalled_procs(HANDLE* array, int first, int end, int length, DWORD result) {
  DWORD index;
  if (result < WAIT_OBJECT_0 + static_cast<DWORD>(length))
    index = result - WAIT_OBJECT_0;
  else if (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + static_cast<DWORD>(length))
    index = result - WAIT_ABANDONED_0;
  else
    return;
  if (static_cast<int>(index) < first || static_cast<int>(index) >= end) return;
  std::lock_guard<std::mutex> hold(process_table_lock);
  for (process_row& row : process_table)
    if (row.handle == array[index]) row.signalled = true;
}
