// A stand-in kernel library for the launcher's end-to-end tests. It exports
// the 25 names the launcher binds (less one, or with a null session or
// another version, in the variants built with STUB_* definitions), reports on
// its standard output what `lisp_init` received, and then does what
// STUB_ACTION asks:
//   exit:N      call the exit function with N (the default is exit:0)
//   return:N    return N from lisp_init
//   read:N      read descriptor 0 N times through the redirection record
//   interrupt   call the launcher's launcher_interrupt
//   waitsignal  print "ready", wait (up to 10 s) for signal_lisp, then print
//               how many signals came
//   stderr      write a line to descriptor 2 as well
//   echo        read descriptor 0 and write back "got:" and what came, and
//               "signals=N" when an interrupted read finds a new signal,
//               until the end of input
//               or a line "q"; then exit with the count of lines read
// Everything it prints goes through the record's write entry on descriptor 1,
// so the launcher's redirection is on the path.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher_contract.h"
#include "platform/win32.h"

#ifndef STUB_VERSION
#define STUB_VERSION 3
#endif

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

redir_record* g_redir = nullptr;
int g_signals = 0;
int g_last_signal = 0;
int g_pokes = 0;

// As the kernel's poke: counts, and wakes the Lisp thread with WM_USER.
void poke(zyl_session*) {
  ++g_pokes;
  if (g_redir && g_redir->lisp_thread_id) PostThreadMessageA(g_redir->lisp_thread_id, WM_USER, 0, 0);
}
const zyl_session_methods g_methods = {poke};
[[maybe_unused]] zyl_session g_session = {&g_methods};

void out(const std::string& s) {
  int error = 0;
  if (g_redir && g_redir->write)
    g_redir->write(1, s.data(), static_cast<int64_t>(s.size()), &error);
}

std::string escaped(const char* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '\n')
      s += "\\n";
    else
      s.push_back(p[i]);
  }
  return s;
}

}  // namespace

#ifndef STUB_NULL_SESSION
STUB_EXPORT zyl_session* get_ZylSession(void) { return &g_session; }
#else
STUB_EXPORT zyl_session* get_ZylSession(void) { return nullptr; }
#endif

STUB_EXPORT int64_t win_read(int fd, char* buffer, int64_t length, int* error) {
  if (error) *error = 0;
  pseudofd_entry& e = g_redir->pseudofd_table[fd];
  if (e.kind != pseudofd_crt) {
    if (error) *error = 9;
    return -1;
  }
  ssize_t n = ::read(static_cast<int>(e.object), buffer, static_cast<size_t>(length));
  if (n < 0 && error) *error = errno;
  return n;
}

STUB_EXPORT int64_t win_write(int fd, const char* bytes, int64_t length, int* error) {
  if (error) *error = 0;
  pseudofd_entry& e = g_redir->pseudofd_table[fd];
  if (e.kind != pseudofd_crt) {
    if (error) *error = 9;
    return -1;
  }
  ssize_t n = ::write(static_cast<int>(e.object), bytes, static_cast<size_t>(length));
  if (n < 0 && error) *error = errno;
  return n;
}

STUB_EXPORT int64_t win_close(int, int* error) {
  if (error) *error = 9;
  return -1;
}
STUB_EXPORT int64_t win_no_hang(int, int* error, int) {
  if (error) *error = 0;
  return 1;
}
STUB_EXPORT intptr_t win_watchfor(intptr_t, intptr_t) { return 0; }
STUB_EXPORT intptr_t win_waitsigio(intptr_t a, intptr_t, intptr_t, intptr_t) { return a; }
STUB_EXPORT int lisp_main(int, char**, char*) { return 0; }

STUB_EXPORT void windows_lisp_exit(unsigned status) {
  if (g_redir && g_redir->exit_hook) g_redir->exit_hook(status);
  std::fprintf(stderr, "the lisp dll is exiting...hmm\n");
  std::exit(static_cast<int>(status));
}

STUB_EXPORT redir_record* setup_redir(redir_record* record) {
  g_redir = record;
  return record;
}
// As the kernel's: the thread's messages are taken and dispatched.
STUB_EXPORT intptr_t zyl_message_peek_loop(int) {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  return 0;
}
STUB_EXPORT intptr_t zyl_process_single_event(void) { return 0; }
STUB_EXPORT void signal_lisp(int signal) {
  __atomic_add_fetch(&g_signals, 1, __ATOMIC_RELAXED);
  g_last_signal = signal;
}
STUB_EXPORT void mp_log_event(intptr_t, intptr_t) {}
STUB_EXPORT void free_heaps(int) {}
STUB_EXPORT int remote_command(int count, void* data) {
  uint64_t first = count > 0 && data ? *static_cast<uint64_t*>(data) : 0;
  out("remote_command=" + std::to_string(count) + "," + std::to_string(first) + "\n");
  return 1;
}
STUB_EXPORT HANDLE remote_command_event(HANDLE event) { return event; }
STUB_EXPORT int get_zyl_dll_version(void) { return STUB_VERSION; }
STUB_EXPORT HANDLE find_lisp_thread_handle(uint32_t*) { return nullptr; }
STUB_EXPORT void zyl_thread_exit(int status, int*, uint32_t) {
  ExitThread(static_cast<DWORD>(status));
}
STUB_EXPORT void ipc_shutdown(void) {}

// The kernel's image search, reduced to what the launcher relies on.
STUB_EXPORT char* find_image_file(const char* name, const char* ext, const char*, int) {
  std::string path = name;
  size_t slash = path.find_last_of("/\\");
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.find('.') == std::string::npos) path += ext;
  if (::access(path.c_str(), R_OK) != 0) return nullptr;
  return strdup(path.c_str());
}

STUB_EXPORT char* get_default_image_file(const char* directory, const char* executable_name,
                                         image_chooser_fn, int) {
  static std::string found;
  std::string name = executable_name;
  size_t dot = name.find_last_of('.');
  name = (dot == std::string::npos ? name : name.substr(0, dot)) + ".hpi";
  for (std::string path : {std::string(directory) + "/" + name, name}) {
    if (::access(path.c_str(), R_OK) == 0) {
      found = path;
      return found.data();
    }
  }
  return nullptr;
}

#ifndef STUB_MISSING_EXPORT
STUB_EXPORT void set_my_thread_watch_pointers(void*, void*) {}
#endif

STUB_EXPORT int lisp_init(int argc, char** argv, char* envp, lisp_exit_fn exit_function, char* home,
                          char* library_name, void* library_handle, char* default_image_name,
                          lisp_tls_allocator_fn tls_allocator, int win32app,
                          system_dll_list system_dlls, lisp_startup_block* startup_block) {
  std::string s;
  s += "argc=" + std::to_string(argc) + "\n";
  for (int i = 0; i < argc; ++i) s += "argv[" + std::to_string(i) + "]=" + argv[i] + "\n";
  s += "argv_room=" +
       std::string(argv[argc] == nullptr && argv[argc + 1] == nullptr && argv[argc + 2] == nullptr
                       ? "3"
                       : "bad") +
       "\n";
  if (const char* probe = std::getenv("STUB_ENV_PROBE")) {
    std::string found = "(none)";
    size_t want = std::strlen(probe);
    for (const char* e = envp; *e; e += std::strlen(e) + 1)
      if (std::strncmp(e, probe, want) == 0 && e[want] == '=') found = e + want + 1;
    s += "env[" + std::string(probe) + "]=" + found + "\n";
  }
  s += std::string("exit_function=") +
       (exit_function == windows_lisp_exit ? "windows_lisp_exit" : "other") + "\n";
  s += std::string("home=") + home + "\n";
  s += std::string("library_name=") + library_name + "\n";
  bool self = library_handle && reinterpret_cast<void*>(GetProcAddress(
                                    static_cast<HMODULE>(library_handle), "lisp_init")) ==
                                    reinterpret_cast<void*>(&lisp_init);
  s += std::string("library_handle=") + (self ? "self" : "other") + "\n";
  s += std::string("default_image_name=") + (default_image_name ? default_image_name : "(null)") +
       "\n";
  DWORD index = tls_allocator ? tls_allocator() : TLS_OUT_OF_INDEXES;
  s += "tls_index=" +
       std::string(index == TLS_OUT_OF_INDEXES ? "none"
                   : index >= 64               ? "high"
                                               : "low") +
       "\n";
  s += "win32app=" + std::to_string(win32app) + "\n";
  s += "system_dlls=";
  for (const system_dll_entry* const* d = system_dlls; *d; ++d)
    s += std::string((*d)->name) + ":" + std::to_string((*d)->system) + ",";
  s += "\n";
  s += std::string("startup_block=") + (startup_block ? "present" : "null") + "\n";
  s += std::string("redir_set=") + (g_redir ? "1" : "0") + "\n";
  if (g_redir) {
    s += "redir_thread=" +
         std::string(__atomic_load_n(&g_redir->lisp_thread_id, __ATOMIC_RELAXED) == GetCurrentThreadId()
                             ? "this"
                             : "other") + "\n";
    s += std::string("redir_kernel_entries=") +
         (g_redir->win_read == win_read && g_redir->win_write == win_write &&
                  g_redir->win_close == win_close && g_redir->win_no_hang == win_no_hang &&
                  g_redir->win_watchfor == win_watchfor && g_redir->win_waitsigio == win_waitsigio
              ? "bound"
              : "wrong") +
         "\n";
    s += std::string("pump_windows=") + (g_redir->pump_windows ? "list" : "null") + "\n";
    s += std::string("table_lock=") + (g_redir->pseudofd_lock ? "present" : "null") + "\n";
    s += "pseudofd=";
    for (int i : {0, 1, 2, 3, 4, 4095})
      s += std::to_string(i) + ":" + std::to_string(g_redir->pseudofd_table[i].kind) + "/" +
           std::to_string(g_redir->pseudofd_table[i].object) + ",";
    s += "\n";
  }
  // The launcher's own exports, as a kernel finds them in the process.
  s += "launcher_exports=";
  for (const char* name : {"StartLisp", "TlsAllocHighKey", "ZYL_ID_lisp_build",
                           "ZYLID_lisp_build_4922", "launcher_interrupt"})
    s += std::string(name) + ":" + (dlsym(RTLD_DEFAULT, name) ? "1" : "0") + ",";
  s += "\n";
  if (auto build = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "ZYL_ID_lisp_build")))
    s += "launcher_build=" + std::to_string(build()) + "\n";
  out(s);

  std::string action = std::getenv("STUB_ACTION") ? std::getenv("STUB_ACTION") : "exit:0";
  if (action.rfind("return:", 0) == 0) return std::atoi(action.c_str() + 7);
  if (action.rfind("read:", 0) == 0) {
    int times = std::atoi(action.c_str() + 5);
    for (int i = 0; i < times; ++i) {
      char buffer[64];
      int error = 0;
      int64_t n;
      // An interrupted read (a wake-up, error 4) is retried, as a Lisp does.
      while ((n = g_redir->read(0, buffer, sizeof buffer, &error)) < 0 && error == 4) {
      }
      out("read[" + std::to_string(i) + "]=" + std::to_string(n) + ":" +
          escaped(buffer, n > 0 ? static_cast<size_t>(n) : 0) + "\n");
    }
    action = "exit:0";
  }
  if (action == "waitsignal") {
    out("ready\n");
    for (int i = 0; i < 1000 && __atomic_load_n(&g_signals, __ATOMIC_RELAXED) == 0; ++i) Sleep(10);
    Sleep(300);  // room for a second, wrong, delivery
    out("signals=" + std::to_string(__atomic_load_n(&g_signals, __ATOMIC_RELAXED)) + "\n");
    action = "exit:0";
  }
  if (action == "echo") {
    int lines = 0, reported = 0;
    for (;;) {
      char buffer[256];
      int error = 0;
      int64_t n = g_redir->read(0, buffer, sizeof buffer, &error);
      if (n < 0 && error == 4) {  // woken: report a new signal, then read on
        int now = __atomic_load_n(&g_signals, __ATOMIC_RELAXED);
        if (now != reported) out("signals=" + std::to_string(reported = now) + "\n");
        continue;
      }
      if (n <= 0) break;
      std::string got(buffer, static_cast<size_t>(n));
      for (char c : got) lines += c == '\n';
      out("got:" + got);
      if (got == "q\n") break;
    }
    exit_function(static_cast<unsigned>(lines));
  }
  if (action == "stderr") {
    int error = 0;
    g_redir->write(2, "to descriptor 2\n", 16, &error);
    action = "exit:0";
  }
  if (action == "interrupt") {
    auto interrupt = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "launcher_interrupt"));
    if (interrupt) interrupt();
    out("interrupt=" + std::string(interrupt ? "found" : "missing") +
        " signals=" + std::to_string(g_signals) + " last=" + std::to_string(g_last_signal) +
        " pokes=" + std::to_string(g_pokes) + "\n");
    action = "exit:0";
  }
  if (action.rfind("exit:", 0) == 0)
    exit_function(static_cast<unsigned>(std::atoi(action.c_str() + 5)));
  return 0;
}
