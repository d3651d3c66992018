// lisp_init and lisp_main: the kernel takes over the launcher's state on the
// thread that is to become the first Lisp thread, then chooses a start road
// by the first argument. lisp_exit is the kernel's one way out.
//
// Invariants:
// - lisp_init runs once per process, single-threaded, in the thirteen steps
//   below; it does not return while the session lives.
// - lisp_main never hands a road an argument vector it does not own: the
//   launcher's vector is copied before words are removed or inserted.
// - Every start-up failure prints its message through zylfprintf and ends in
//   lisp_exit: 1 for bad arguments and a missing image, -1 for an image that
//   was named but could not be found or restored.
// - lisp_exit runs once: the first caller ends the process, any later caller
//   blocks for ever in lock_lisp_exit.
#include "kernel/startup/kernel_entry.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kernel/startup/host_entries.h"
#include "kernel/fasl/pure_library.h"
#include "kernel/startup/pending_entries.h"
#include "kernel/startup/startup_messages.h"
#include "kernel/threads/thread_registry.h"
#include "platform/win32_threads.h"

extern "C" {
int sv_argc;
char** sv_argv;
char* sv_envp;
int zyl_force_write_error;
uint64_t lisp_tls_index;
DWORD lisp_tls_slot;
int zyl_under_windows;
lisp_exit_fn lisp_exit_function;
char* lisp_shared_library_name;
void* lisp_shared_library_handle;
char* lisp_default_image_name;
const char* home_location = ".";
system_dll_list lisp_linked_shared_libraries;
void* lisp_executable_handle;
void* lisp_console_handle;
int64_t* lisp_disable_tray_exit;
int* lisp_disable_close_button;
void* lisp_ourhInstance;
lisp_start_tray_icon_fn start_lisp_tray_icon;
lisp_kill_tray_icon_fn kill_lisp_tray_icon;
int* lisp_scriptfd;
int* lisp_minimize_state;
int* lisp_console_max;
int* lisp_console_shrink_slop;
int* lisp_running_on_win9x;
int64_t lisp_heap_offset;
int64_t zylmalloc_heap_offset;
int64_t inhibitprof;
int64_t do_purify;
int verbose_startup;
int pass_on_unhandled_exceptions;
char* bundlename;
int library_debug;
const char* initialwd = "./";
int initialpwd_fail;
int pgmname_init;
int64_t reborn;
}

namespace {

// A string that lives for the rest of the process (globals point at it).
char* keep(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!copy) novm();
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

void initpgmname() {
  std::error_code error;
  std::filesystem::path here = std::filesystem::current_path(error);
  if (error) {
    initialwd = "./";
    initialpwd_fail = 1;
  } else {
    std::string text = here.lexically_normal().string();
    if (text.empty() || text.back() != '/') text += '/';
    initialwd = keep(text);
  }
  pgmname_init = 0;
}

const char* base_name(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

bool begins_with(const char* word, const char* prefix) {
  return std::strncmp(word, prefix, std::strlen(prefix)) == 0;
}

// Global cell that is non-zero while the pure-string file is open.
constexpr uint64_t string_file_open_cell = 0x9b1;

[[noreturn]] void startup_failure(int status) {
  fflush(stderr);
  lisp_exit(status);
}

}  // namespace

extern "C" [[noreturn]] void zyl_process_exit(int status) {
  fflush(nullptr);
  _exit(status);
}

namespace {
void runtime_exit(unsigned status) { zyl_process_exit(static_cast<int>(status)); }
}  // namespace

extern "C" void lisp_pre_exit(void) {}
extern "C" void profiler_at_exit(void);

extern "C" [[noreturn]] void lisp_exit(int status) {
  lock_lisp_exit();
  profiler_at_exit();
  disable_gc();
  lisp_exit_fn exit_function = lisp_exit_function ? lisp_exit_function : runtime_exit;
  exit_function(static_cast<unsigned>(status));
  zyl_process_exit(status);
}

extern "C" [[noreturn]] void novm(void) {
  static const char text[] = "There is insufficient swap space to run this program\n";
  ssize_t ignored = write(2, text, sizeof text - 1);
  (void)ignored;
  lisp_exit(1);
}

extern "C" int lisp_init(int argc, char** argv, char* envp, lisp_exit_fn exit_function,
                         char* home, char* library_name, void* library_handle,
                         char* default_image_name, lisp_tls_allocator_fn tls_allocator,
                         int win32app, system_dll_list system_dlls,
                         lisp_startup_block* startup_block) {
  // 1-2.
  sv_argc = argc;
  sv_argv = argv;
  sv_envp = envp;
  if (const char* forced = std::getenv("ZYL_FORCE_WRITE_ERROR"))
    zyl_force_write_error = std::atoi(forced);

  // 3-5. The TLS index under which every thread finds its thread block.
  DWORD index;
  if (tls_allocator != nullptr &&
      reinterpret_cast<uintptr_t>(tls_allocator) != 1) {
    index = tls_allocator();
  } else {
    index = std::getenv("ZYLTLSINDEXDEBUG") ? TlsAllocHighKey() : TlsAlloc();
    if (index != TLS_OUT_OF_INDEXES) TlsSetValue(index, nullptr);
  }
  if (index == TLS_OUT_OF_INDEXES) {
    zylfprintf(stderr, "Could not allocate a TLS index\n");
    startup_failure(1);
  }
  TlsSetValue(index, reinterpret_cast<void*>(no_thread_block_marker));
  lisp_tls_slot = index;
  lisp_tls_index = static_cast<uint64_t>(thread_block_tls_offset());

  // 6.
  if (win32app != 0 && win32app != 1) {
    zylfprintf(stderr,
               "\nBad win32app argument to lisp_init(); Most likely too few arguments\nwere "
               "passed to lisp_init().  See main.htm for current argument set.\n\n");
    startup_failure(1);
  }
  zyl_under_windows = win32app;

  // 7-8.
  if (exit_function) lisp_exit_function = exit_function;
  if (library_name) lisp_shared_library_name = library_name;
  if (library_handle) lisp_shared_library_handle = library_handle;
  if (default_image_name) lisp_default_image_name = default_image_name;
  if (home && home != home_location) home_location = keep(home);
  lisp_linked_shared_libraries = system_dlls;
  lisp_executable_handle = nullptr;

  // 9.
  lisp_startup_block block{};
  if (startup_block) block = *startup_block;
  lisp_console_handle = block.console_window;
  lisp_disable_tray_exit = block.disable_tray_exit;
  lisp_disable_close_button = block.disable_close_button;
  lisp_ourhInstance = block.instance;
  start_lisp_tray_icon = block.start_tray_icon;
  kill_lisp_tray_icon = block.kill_tray_icon;
  lisp_scriptfd = block.scriptfd;
  lisp_minimize_state = block.minimize_state;
  lisp_console_max = block.console_max;
  lisp_console_shrink_slop = block.console_shrink_slop;
  lisp_running_on_win9x = block.running_on_win9x;

  // 10-12.
  initpgmname();
  initfunctable();
  lisp_heap_offset = 0;
  zylmalloc_heap_offset = 0;
  inhibitprof = 0;
  do_purify = 0;

  // 13.
  return lisp_main(argc, argv, envp);
}

extern "C" int lisp_main(int argc, char** argv, char* envp) {
  int debug = std::getenv("ZYL_STARTUP_DEBUG") != nullptr;
  verbose_startup = std::getenv("ZYL_VERBOSE_STARTUP") != nullptr;
  determine_host_os();
  ipc_pre_init();
  bundlename = keep("files.bu");
  initialize_zylcommit_mutex();

  // The roads keep pointers into the vector for the whole session.
  auto* words = new std::vector<char*>(argv, argv + (argc > 0 ? argc : 0));
  auto remove_first_argument = [&] { words->erase(words->begin() + 1); };

  if (words->size() > 1 && begins_with((*words)[1], "-!")) {
    pass_on_unhandled_exceptions = 1;
    verbose_startup = 1;
    remove_first_argument();
  }

  bool default_image = false;
  if (words->size() < 2 ||
      (!begins_with((*words)[1], "-I") && std::strcmp((*words)[1], "-build") != 0)) {
    const char* program = words->empty() ? "" : (*words)[0];
    image_chooser_fn chooser =
        zyl_under_windows == 1 ? read_image_file_name : read_image_file_name_cmdline;
    char* image = get_default_image_file(home_location, base_name(program), chooser, debug);
    if (!image) {
      zylfprintf(stderr, "No lisp image to load.\n");
      startup_failure(1);
    }
    char* kept = keep(image);
    words->insert(words->begin() + (words->empty() ? 0 : 1), {const_cast<char*>("-I"), kept});
    if (words->size() == 2) words->insert(words->begin(), const_cast<char*>(""));
    default_image = true;
  } else if (std::strcmp((*words)[1], "-build") == 0) {
    remove_first_argument();
  }

  int count = static_cast<int>(words->size());
  words->push_back(nullptr);
  char** vector = words->data();

  if (count > 1 && begins_with(vector[1], "-I")) {
    if (count < 3) {
      // "-I" needs the image after it; without one there is nothing to load.
      zylfprintf(stderr, "No lisp image to load.\n");
      startup_failure(1);
    }
    char* path = default_image ? vector[2] : find_image_file(vector[2], ".hpi", nullptr, debug);
    if (path) {
      restore_image_file(path, count, vector, envp);
      zylfprintf(stderr, "Could not restore the image file:\n    %s.\n", path);
    } else {
      zylfprintf(stderr, "Could not find image file %s.\n", vector[2]);
    }
    startup_failure(-1);
  }
  lisp_main_build(count, vector, envp);
  return 0;
}

// The native end of the runtime entry lispexit (lispexit.S): the string file
// is closed when it is open (global cell nil - 0x9b1), then the process ends.
extern "C" [[noreturn]] void lispexit_native(uint64_t status, uint64_t nil) {
  int code = static_cast<int>(static_cast<int64_t>(status) >> 3);
  if (*reinterpret_cast<uint64_t*>(nil - string_file_open_cell) != 0) close_str_file();
  lisp_pre_exit();
  lisp_exit(code);
}
