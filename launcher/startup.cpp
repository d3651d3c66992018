// The launcher's start-up sequence and its exported entries. See startup.h
// for the invariants.
#include "launcher/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "launcher/console_main_loop.h"
#include "launcher/console_pipes.h"
#include "launcher/kernel_binding.h"
#include "launcher/launcher_state.h"
#include "launcher/redirection.h"
#include "launcher/splash_window.h"

extern char** environ;

launcher_settings launcher_config;
kernel_binding launcher_kernel;
pseudofd_entry launcher_pseudofd_table[PSEUDOFD_TABLE_SIZE];
int launcher_hosted = 0;
DWORD launcher_main_thread_id = 0;
HWND launcher_splash_window = nullptr;
unsigned launcher_lisp_exit_status = 0;
int launcher_lisp_done = 0;

// Starts out in the console form; run_lisp_on_main_thread changes write and exit_hook when there
// is no console. The win_ entries are null here, and while they are, the redirection functions
// answer with error 9 for descriptors that are not console-kind.
redir_record launcher_redir = {
    .read = redir_read,
    .write = redir_write,
    .close = redir_close,
    .no_hang = redir_no_hang,
    .win_read = nullptr,
    .win_write = nullptr,
    .win_close = nullptr,
    .win_no_hang = nullptr,
    .win_watchfor = nullptr,
    .win_waitsigio = nullptr,
    .exit_hook = console_exit_hook,
    .message_peek_hook = redir_peek_loop_once,
    .single_event_hook = redir_single_event_once,
    .lisp_thread_id = 0,
    .wake_thread_id = 0,
    .pseudofd_table = launcher_pseudofd_table,
    .pump_windows = nullptr,
    .splash_bitmap = nullptr,
    .splash_bitmap_size = 0,
    .reserved1 = 0,
    .console_window = nullptr,
    .instance = nullptr,
    .splash_window = nullptr,
    .splash_title = nullptr,
    .splash_title_size = 0,
    .reserved2 = 0,
    .pseudofd_lock = nullptr,
};

namespace {

// Everything handed to lisp_init lives here for the whole process.
struct handover {
  // argv points into these strings, so the list must not change once build_argv has run.
  word_list words;
  std::vector<char*> argv;  // words, then room for three more entries
  std::string environment;  // NUL-separated name=value strings, then an empty one
  std::string home;
  std::string library_name;
  std::string executable_path;
  std::string executable_base;
  // Empty when no image was found; then no splash is started.
  std::string image_path;
  bool debug = false;
  int show_command = 0;
};
handover g_handover;

constexpr system_dll_entry kSystemDlls[] = {
    {"user32.dll", 1},   {"gdi32.dll", 1},    {"kernel32.dll", 1},     {"winmm.dll", 1},
    {"comctl32.dll", 1}, {"comdlg32.dll", 1}, {"advapi32.dll", 1},     {"shell32.dll", 1},
    {"ws2_32.dll", 1},   {"version.dll", 1},  {"iphlpapi.dll", 1},     {"psapi.dll", 0},
    {"ucrtbase.dll", 0}, {"msvcrt.dll", 0},   {"vcruntime140.dll", 0},
};
constexpr size_t kSystemDllCount = sizeof(kSystemDlls) / sizeof(kSystemDlls[0]);
// One slot more than there are entries, for the null that ends the list.
const system_dll_entry* g_system_dll_list[kSystemDllCount + 1];

[[noreturn]] void fatal(const std::string& text, const char* caption) {
  launcher_message_box(text, caption);
  end_launcher(1);
}

std::string module_file_name() {
  std::vector<char> buffer(260);
  for (;;) {
    DWORD n = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::string();
    // A result that fills the buffer may have been cut off, so the buffer is doubled, from 260 to
    // 520 and so on, until there is room to spare. Zero means failure and gives an empty name.
    if (n < buffer.size() - 1) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

word_list read_command_resource() {
  HRSRC found = FindResourceA(nullptr, "RZYLCMD", RT_RCDATA);
  // A missing resource is normal and adds no words.
  if (found == nullptr) return {};
  HGLOBAL loaded = LoadResource(nullptr, found);
  const char* block = static_cast<const char*>(LockResource(loaded));
  return command_resource_words(block, SizeofResource(nullptr, found));
}

// The host's environment block. The platform layer has no
// GetEnvironmentStrings, so it is built here from the process environment.
std::string environment_block() {
  // Two variables A=1 and B=2 become "A=1", NUL, "B=2", NUL, NUL.
  std::string block;
  for (char** e = environ; e && *e; ++e) {
    block += *e;
    block.push_back('\0');
  }
  // The extra NUL is the empty string that ends the block. Without it a reader would run past the
  // last variable.
  block.push_back('\0');
  return block;
}

// A variable that is set but empty counts as set.
bool env_set(const char* name) { return std::getenv(name) != nullptr; }

// Handed to lisp_init as a function, so the environment is looked at on each call and not once at
// start-up.
DWORD tls_index_allocator() { return env_set("ZYLTLSINDEXDEBUG") ? TlsAllocHighKey() : TlsAlloc(); }

void set_home_directory(handover& h) {
  std::optional<std::string> dir = executable_directory(h.executable_path);
  std::optional<std::string> base = executable_base_name(h.executable_path);
  // Home directory and base name both come from the executable's path, so a path that cannot be
  // split ends the launcher before anything is loaded.
  if (!dir || !base) fatal("internal error: " + h.executable_path + " has no \\", "lisp");
  std::optional<std::string> from_args = find_home_location_argument(h.words, h.debug);
  // A home location among the words wins over the executable's own directory. It is settled before
  // bind_kernel, which needs it to load the library.
  h.home = from_args ? *from_args : *dir;
  h.executable_base = *base;
}

// Returns only when the kernel is bound; any other result ends the launcher with a message. Later
// steps therefore call kernel entries without testing them for null.
void bind_kernel(handover& h) {
  kernel_load_result r = load_kernel_library(h.library_name, h.home, launcher_kernel);
  if (r.status == kernel_load_status::ok) return;
  close_splash_window();
  fatal(kernel_load_message(r, h.library_name), kernel_load_caption(r));
}

void resolve_image_argument(handover& h) {
  image_lookup lookup;
  lookup.find_named = [](const std::string& name) -> std::optional<std::string> {
    auto find = launcher_kernel.entry<find_image_file_fn>(kx_find_image_file);
    char* path = find(name.c_str(), ".hpi", nullptr, 0);
    if (path == nullptr) return std::nullopt;
    std::string copy(path);
    // The kernel's string belongs to this caller, so it is copied first and then freed.
    std::free(path);
    return copy;
  };
  lookup.find_default = [&h]() -> std::optional<std::string> {
    auto find = launcher_kernel.entry<get_default_image_file_fn>(kx_get_default_image_file);
    char* path = find(h.home.c_str(), h.executable_base.c_str(), nullptr, h.debug ? 1 : 0);
    if (path == nullptr) return std::nullopt;
    return std::string(path);
  };
  // Asks whether this process may read the file, without opening it.
  lookup.readable = [](const std::string& path) { return ::access(path.c_str(), R_OK) == 0; };
  image_resolution r = resolve_image(h.words, lookup);
  if (r.image_path) h.image_path = *r.image_path;
}

void build_argv(handover& h) {
  // The three spare slots are null: two words make five slots, and the count given to lisp_init is
  // still 2.
  h.argv.assign(h.words.size() + 3, nullptr);
  // These are pointers into the words' own buffers and not copies, which is why this runs just
  // before the hand-over.
  for (size_t i = 0; i < h.words.size(); ++i) h.argv[i] = h.words[i].data();
}

int call_lisp_init(handover& h, lisp_startup_block* block) {
  build_argv(h);
  auto setup = launcher_kernel.entry<setup_redir_fn>(kx_setup_redir);
  auto init = launcher_kernel.entry<lisp_init_fn>(kx_lisp_init);
  auto exit_function = launcher_kernel.entry<lisp_exit_fn>(kx_windows_lisp_exit);
  // The kernel gets the record before lisp_init runs, so the write and exit hooks must have their
  // final values by then.
  setup(&launcher_redir);
  // All strings passed here belong to g_handover and stay valid while the kernel keeps pointers to
  // them.
  return init(static_cast<int>(h.words.size()), h.argv.data(), h.environment.data(),
              exit_function, h.home.data(), h.library_name.data(), launcher_kernel.module,
              nullptr, tls_index_allocator, 1, launcher_system_dlls(), block);
}

// The kernel runs on this thread; descriptors 0-2 are the process's own, and
// the pipe pair serves any console-kind descriptor the kernel may open.
[[noreturn]] void run_lisp_on_main_thread(handover& h) {
  console_pipe_pairs[0].create(CreateMutexA(nullptr, FALSE, nullptr));
  // These fields are changed before call_lisp_init hands over the record. With no console loop to
  // wait for a status, the plain exit hook ends the launcher directly.
  launcher_redir.write = redir_write_no_console;
  launcher_redir.exit_hook = plain_exit_hook;
  launcher_redir.pump_windows = nullptr;
  launcher_redir.lisp_thread_id = GetCurrentThreadId();
  // The kernel ends the session through the exit hook; a return ends it too.
  end_launcher(call_lisp_init(h, nullptr));
}

[[noreturn]] void finish_startup(handover& h) {
  launcher_config.win9x = 0;
  // The form of the table must match the branch taken below: console entries for the console loop,
  // the process's own descriptors for the Lisp on this thread.
  init_pseudofd_table(launcher_config.console_mode != 0);
  launcher_redir.instance = GetModuleHandleA(nullptr);
  // The splash thread may store its window at the same time.
  if (HWND splash = __atomic_load_n(&launcher_splash_window, __ATOMIC_ACQUIRE))
    __atomic_store_n(&launcher_redir.splash_window, splash, __ATOMIC_RELAXED);
  // If the file cannot be opened the descriptor is -1, and reading from descriptor 0 begins with
  // the console as if no file had been named.
  if (launcher_config.startup_file_name)
    launcher_config.startup_fd = ::open(launcher_config.startup_file_name->c_str(), O_RDONLY);
  // The console loop gets this thread when there is a console; otherwise the Lisp itself runs on
  // it.
  if (launcher_config.console_mode) console_main_loop(launcher_redir.instance, h.image_path);
  run_lisp_on_main_thread(h);
}

}  // namespace

// Lets code outside this file start the kernel with its own start-up block, using the words and
// strings gathered here.
int launcher_call_lisp_init(lisp_startup_block* block) { return call_lisp_init(g_handover, block); }

int launcher_winmain_show_command() { return g_handover.show_command; }

void launcher_message_box(const std::string& text, const char* caption) {
  std::fprintf(stderr, "%s: %s\n", caption, text.c_str());
  std::fflush(stderr);
}

void end_launcher(int status) {
  // Needed because _exit drops whatever is still buffered in the standard streams.
  std::fflush(nullptr);
  // A host program has to survive the Lisp, so only the calling thread ends when hosted.
  if (launcher_hosted) ExitThread(static_cast<DWORD>(status));
  ::_exit(status);
}

// Fills static storage with the same pointers on each call, so the returned list stays valid for
// the whole process.
system_dll_list launcher_system_dlls() {
  for (size_t i = 0; i < kSystemDllCount; ++i) g_system_dll_list[i] = &kSystemDlls[i];
  g_system_dll_list[kSystemDllCount] = nullptr;
  return g_system_dll_list;
}

void start_lisp_from_words(word_list command, int show_command, int hosted) {
  handover& h = g_handover;
  launcher_hosted = hosted;
  h.show_command = show_command;
  // Recorded first, since console_exit_hook posts its wake-up to this thread.
  launcher_main_thread_id = GetCurrentThreadId();

  const char* shlib = std::getenv("ZYL_SHLIB_NAME");
  // Unlike the variables tested with env_set, an empty value is ignored here and leaves the
  // library's name as it was.
  if (shlib && *shlib) launcher_config.kernel_library_name = shlib;
  if (env_set("ZYL_NOACTIVATE_CONSOLE") || env_set("MAKEFILE_MODE"))
    launcher_config.show_no_activate = 1;
  if (env_set("MAKEFILE_MODE")) launcher_config.makefile_mode = 1;
  h.debug = env_set("ZYL_STARTUP_DEBUG");
  h.executable_path = module_file_name();

  // Makes sure that there is a first word to replace; without one, command.begin() + 1 below would
  // lie past the end.
  if (command.empty()) command.emplace_back();
  // Whatever name the program was called by, the first word becomes the full path of the
  // executable.
  command[0] = h.executable_path;
  word_list resource = read_command_resource();
  h.words =
      merge_arguments(h.executable_path, resource, word_list(command.begin() + 1, command.end()));
  h.environment = environment_block();
  // Works on the merged words, so a home location given in the command resource counts as well as
  // one given by the user.
  set_home_directory(h);
  parse_launcher_options(h.words, launcher_config);
  // Copied only after both the environment and the options have been applied to the settings.
  h.library_name = launcher_config.kernel_library_name;
  bind_kernel(h);
  // Must follow bind_kernel, because the searches for an image call kernel entries.
  resolve_image_argument(h);
  if (!h.image_path.empty()) {
    // The image's splash blocks are always carried to the next save; the
    // window shows only beside a console.
    bool show = launcher_config.splash && launcher_config.console_mode &&
                !env_set("ZYL_NOACTIVATE_CONSOLE") && !env_set("MAKEFILE_MODE");
    start_splash(GetModuleHandleA(nullptr), h.image_path, show);
  }
  finish_startup(h);
}

extern "C" __attribute__((visibility("default"))) void StartLisp(char* line, int show_command,
                                                                 int hosted) {
  // The full line begins with the launcher's own quoted path, as the host's
  // command line does; its words are split like the host splits them.
  std::string full = "\"" + module_file_name() + "\" " + (line ? line : "");
  start_lisp_from_words(split_command_line(full), show_command, hosted);
}

extern "C" __attribute__((visibility("default"))) DWORD TlsAllocHighKey(void) {
  std::vector<DWORD> low;
  DWORD index;
  for (;;) {
    index = TlsAlloc();
    // Indexes below 64 are held, not freed at once, because TlsAlloc could hand the same one out
    // again. If 61, 62 and 63 are free, they are taken first and the next call may give 64.
    if (index == TLS_OUT_OF_INDEXES || index >= 64) break;
    low.push_back(index);
  }
  // The held indexes are given back on both ways out of the loop. When the system has run out, the
  // caller gets TLS_OUT_OF_INDEXES.
  for (DWORD l : low) TlsFree(l);
  return index;
}

extern "C" __attribute__((visibility("default"))) int ZYL_ID_lisp_build(void) {
  return LISP_LAUNCHER_BUILD;
}

extern "C" __attribute__((visibility("default"))) void ZYLID_lisp_build_4922(void) {}
