// CreateProcessA over posix_spawnp, the pidfd reaper thread and process
// handles.
//
// Invariants:
// - A process handle is a platform object (signalled for good once the child
//   ended) whose payload holds the pid and the exit code; the reaper holds a
//   duplicate of it until it has stored the code and signalled it.
// - The reaper thread waits on an epoll set of pidfds plus one eventfd that
//   new children ring; it reaps each child with waitid(P_PIDFD) only.
// - Spawning blocks no lock that a child would need: posix_spawn does the
//   fork/exec; descriptors pass only through the dup2 file actions.
#include "platform/win32_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/win32_sync.h"
#include "platform/win32_threads.h"

// Starts child programs from a Windows-style command line and reports their end through waitable
// handles. CreateProcessA splits the line, spawns the child, opens a pidfd and passes it with a
// second handle to watch, which starts one background thread on first use. That thread sleeps in
// epoll until a child ends; reap then stores the exit code, signals the object and drops the
// thread's reference. The query calls reach the same record through the caller's handle. The
// environment functions stand apart, but the block they build has the layout CreateProcessA
// accepts.
extern char** environ;

namespace {

struct process_record {
  pid_t pid;
  std::atomic<DWORD> exit_code{STILL_ACTIVE};
};

// Besides freeing the record, this function's address marks a handle as a process:
// platform_object_payload returns null for a custom object created with another close function.
void close_process(void* payload) { delete static_cast<process_record*>(payload); }

struct reaping {
  int pidfd;
  HANDLE handle;  // our own reference, closed once signalled
  // Owned by the object behind handle, so it may be used only until that handle is closed.
  process_record* record;
};

struct reaper_state {
  // Guards pending and the one-time start. The reaper thread reads epoll and bell without it,
  // which works because both are set before the thread is created.
  std::mutex lock;
  int epoll = -1;
  int bell = -1;
  std::vector<reaping> pending;  // handed to the reaper under lock
  bool started = false;
};

reaper_state& reaper() {
  static reaper_state* s = new reaper_state;  // never destroyed: threads may outlive exit
  return *s;
}

// The order matters: the code is stored before the signal, so a thread woken by the handle reads
// the final code, and the handle is closed last because it keeps the record alive.
void reap(const reaping& r) {
  siginfo_t info{};
  if (syscall(SYS_waitid, P_PIDFD, r.pidfd, &info, WEXITED, nullptr) == 0) {
    // A normal exit keeps its status, so exit(3) gives 3. A child ended by a signal gives 128 plus
    // the signal number, so SIGKILL (9) gives 137.
    DWORD code = info.si_code == CLD_EXITED ? static_cast<DWORD>(info.si_status)
                                            : 128u + static_cast<DWORD>(info.si_status);
    r.record->exit_code.store(code, std::memory_order_release);
  } else {
    // Even when the wait fails a code is stored and the handle signalled, so no waiter hangs.
    r.record->exit_code.store(1, std::memory_order_release);
  }
  close(r.pidfd);
  platform_object_signal(r.handle);
  CloseHandle(r.handle);
}

DWORD reaper_thread(LPVOID) {
  reaper_state& s = reaper();
  epoll_event events[16];
  for (;;) {
    int n = epoll_wait(s.epoll, events, 16, -1);
    if (n < 0) continue;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        // One read clears the counter however often it was rung, so the whole pending list is
        // taken below. Reading before the swap matters: a child added after the swap rings again
        // and wakes the next epoll_wait, while the opposite order could swallow its ring.
        uint64_t rings;
        (void)!read(s.bell, &rings, sizeof rings);
        std::vector<reaping> fresh;
        {
          std::lock_guard<std::mutex> hold(s.lock);
          fresh.swap(s.pending);
        }
        for (reaping& r : fresh) {
          // epoll hands back only this pointer, so the entry needs an address that outlives the
          // local vector.
          auto* kept = new reaping(r);
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.ptr = kept;
          if (epoll_ctl(s.epoll, EPOLL_CTL_ADD, r.pidfd, &ev) != 0) {
            reap(*kept);  // blocks until that child ends; only when epoll is out of room
            delete kept;
          }
        }
        continue;
      }
      auto* r = static_cast<reaping*>(events[i].data.ptr);
      // Removed before reap closes the descriptor and the entry is freed, so no later event can
      // carry the dead pointer.
      epoll_ctl(s.epoll, EPOLL_CTL_DEL, r->pidfd, nullptr);
      reap(*r);
      delete r;
    }
  }
  return 0;
}

// On true the reaper owns the pidfd and the handle; on false both stay with the caller, who must
// release them. The lock is held through the start, so racing first callers create one thread.
bool watch(const reaping& r) {
  reaper_state& s = reaper();
  std::lock_guard<std::mutex> hold(s.lock);
  if (!s.started) {
    s.epoll = epoll_create1(EPOLL_CLOEXEC);
    s.bell = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.epoll < 0 || s.bell < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    // A null pointer tells the bell apart from children, whose events carry a reaping entry.
    ev.data.ptr = nullptr;
    if (epoll_ctl(s.epoll, EPOLL_CTL_ADD, s.bell, &ev) != 0) return false;
    HANDLE t = CreateThread(nullptr, 0, reaper_thread, nullptr, 0, nullptr);
    if (t == nullptr) return false;
    CloseHandle(t);
    s.started = true;
  }
  s.pending.push_back(r);
  uint64_t one = 1;
  (void)!write(s.bell, &one, sizeof one);
  return true;
}

int handle_fd(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return -1;
  return platform_file_descriptor(h);
}

// Splits a block such as "A=1\0B=2\0\0" into two pointers and a closing null. They point into the
// block itself, which must outlive the result.
std::vector<char*> block_entries(const char* block) {
  std::vector<char*> out;
  for (const char* p = block; *p; p += strlen(p) + 1) out.push_back(const_cast<char*>(p));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> platform_split_command_line(const char* line) {
  std::vector<std::string> args;
  if (line == nullptr) return args;
  const char* p = line;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == 0) return args;
  // The program name: quotes group, no escapes.
  std::string first;
  bool quoted = false;
  for (; *p && (quoted || (*p != ' ' && *p != '\t')); ++p) {
    if (*p == '"')
      quoted = !quoted;
    else
      first += *p;
  }
  // Pushed even when empty, as for a line starting with a bare pair of quotes; CreateProcessA
  // turns such a name down.
  args.push_back(first);
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == 0) break;
    std::string arg;
    quoted = false;
    while (*p && (quoted || (*p != ' ' && *p != '\t'))) {
      size_t slashes = 0;
      while (*p == '\\') ++slashes, ++p;
      if (*p == '"') {
        // Backslashes are special only before a quote: each pair yields one, and an odd one left
        // over makes the quote literal. For a\\"b c" the two become one and the quote opens a
        // group, giving the single argument a\b c.
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg += '"';
          ++p;
        } else if (quoted && p[1] == '"') {
          // A doubled quote inside a group adds one quote character and leaves the group open.
          arg += '"';
          p += 2;
        } else {
          quoted = !quoted;
          ++p;
        }
      } else {
        arg.append(slashes, '\\');
        // The run of backslashes may have ended at a separator or the end of the line, so this is
        // checked again before taking a character.
        if (*p && (quoted || (*p != ' ' && *p != '\t'))) arg += *p++;
      }
    }
    args.push_back(arg);
  }
  return args;
}

ZYL_PLATFORM_API BOOL CreateProcessA(LPCSTR application, LPSTR command_line, LPSECURITY_ATTRIBUTES,
                                     LPSECURITY_ATTRIBUTES, BOOL, DWORD flags, LPVOID environment,
                                     LPCSTR directory, LPSTARTUPINFOA startup, LPPROCESS_INFORMATION information) {
  if (application != nullptr || command_line == nullptr || information == nullptr)
    return platform_fail(ERROR_INVALID_PARAMETER);
  std::vector<std::string> args = platform_split_command_line(command_line);
  if (args.empty() || args[0].empty()) return platform_fail(ERROR_FILE_NOT_FOUND);
  std::vector<char*> argv;
  // These pointers refer to the strings in args, which must stay unchanged until the spawn
  // returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child would otherwise inherit this thread's blocked signals and the process's ignored
  // ones.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short attr_flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (flags & CREATE_NEW_PROCESS_GROUP) {
    attr_flags |= POSIX_SPAWN_SETPGROUP;
    // Zero makes the child the leader of a new group whose id is its own pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, attr_flags);
  if (startup != nullptr && (startup->dwFlags & STARTF_USESTDHANDLES)) {
    HANDLE std_handles[3] = {startup->hStdInput, startup->hStdOutput, startup->hStdError};
    for (int i = 0; i < 3; ++i) {
      int fd = handle_fd(std_handles[i]);
      if (fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, fd, i);  // dup2 clears close-on-exec on the copy
      else
        posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (directory != nullptr) posix_spawn_file_actions_addchdir_np(&actions, directory);
  std::vector<char*> envp;
  if (environment != nullptr) envp = block_entries(static_cast<const char*>(environment));
  pid_t pid = 0;
  // The error comes back as the return value, not in errno. Without a given environment the child
  // gets this process's own.
  int err = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return platform_fail_errno(err);

  auto* record = new process_record;
  record->pid = pid;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  HANDLE handle = platform_object_create(record, close_process);
  HANDLE reaper_copy = nullptr;
  // watch comes last because its success gives the pidfd and the duplicate to the reaper, after
  // which this function could no longer undo them.
  if (handle == nullptr || pidfd < 0 ||
      !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &reaper_copy, 0, FALSE, 2) ||
      !watch(reaping{pidfd, reaper_copy, record})) {
    // The child runs, but it cannot be watched: kill and reap it here.
    kill(pid, SIGKILL);
    siginfo_t info;
    if (pidfd >= 0) {
      syscall(SYS_waitid, P_PIDFD, pidfd, &info, WEXITED, nullptr);
      close(pidfd);
    } else {
      waitid(P_PID, pid, &info, WEXITED);
    }
    if (reaper_copy) CloseHandle(reaper_copy);
    if (handle)
      CloseHandle(handle);
    else
      delete record;
    return platform_fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  information->hProcess = handle;
  information->hThread = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  information->dwProcessId = static_cast<DWORD>(pid);
  // On Linux a process's first thread has the same id as the process.
  information->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

// Until the reaper has stored a code this yields STILL_ACTIVE.
ZYL_PLATFORM_API BOOL GetExitCodeProcess(HANDLE process, LPDWORD code) {
  auto* r = static_cast<process_record*>(platform_object_payload(process, close_process));
  if (r == nullptr || code == nullptr) return platform_fail(ERROR_INVALID_HANDLE);
  *code = r->exit_code.load(std::memory_order_acquire);
  return TRUE;
}

ZYL_PLATFORM_API DWORD GetProcessId(HANDLE process) {
  auto* r = static_cast<process_record*>(platform_object_payload(process, close_process));
  if (r == nullptr) {
    platform_fail(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<DWORD>(r->pid);
}

ZYL_PLATFORM_API LPSTR GetEnvironmentStringsA(void) {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  std::sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
    // By name: '=' ends a name, so it sorts before every other byte.
    std::string_view na(a.data(), a.find('=') == std::string::npos ? a.size() : a.find('='));
    std::string_view nb(b.data(), b.find('=') == std::string::npos ? b.size() : b.find('='));
    // Comparing names alone puts "A=1" before "A-B=1"; comparing whole strings would reverse them,
    // since '-' sorts below '='.
    return na < nb;
  });
  // The initial 1 is the block's closing NUL. "A=1" and "B=22" need 1 + 4 + 5 = 10 bytes.
  size_t size = 1;
  for (const std::string& e : entries) size += e.size() + 1;
  char* block = static_cast<char*>(malloc(size));
  if (block == nullptr) {
    platform_fail(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  char* p = block;
  for (const std::string& e : entries) {
    memcpy(p, e.c_str(), e.size() + 1);
    p += e.size() + 1;
  }
  *p = 0;
  return block;
}

ZYL_PLATFORM_API BOOL FreeEnvironmentStringsA(LPSTR block) {
  free(block);
  return TRUE;
}
