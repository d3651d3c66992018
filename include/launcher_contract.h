// The contract between the launcher `lisp` and the kernel library: the
// redirection record, the pseudofd table's entry and kinds, the start-up block,
// the system library list, the arguments of `lisp_init`, and the names and
// types of the 25 kernel exports the launcher binds.
//
// Invariants:
// - Every record here is standard-layout with asserted offsets: both
//   deliverables are built separately and meet only through these layouts.
// - The launcher owns every record (static data for the whole process); the
//   kernel keeps pointers to them and never frees them, apart from the splash
//   blobs, which the kernel may free and replace.
// - The kernel's global `redir` points at the launcher's one redirection
//   record from `setup_redir` on; before that it is null.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/win32_base.h"

// ---------------------------------------------------------------------------
// Interface version and sizes.

// `get_zyl_dll_version` must return this; the launcher refuses anything else.
inline constexpr int LISP_DLL_VERSION = 3;
// The launcher's own build number (`ZYL_ID_lisp_build`).
inline constexpr int LISP_LAUNCHER_BUILD = 4922;

inline constexpr int PSEUDOFD_TABLE_SIZE = 4096;
// Every I/O entry folds an index outside 0..4095 to this one; it is never
// handed out.
inline constexpr int PSEUDOFD_SINK = 4095;

// ---------------------------------------------------------------------------
// Pseudofd table entry. The format belongs to the kernel's file layer; the
// launcher sets the initial kinds and frees console entries on close.

enum pseudofd_kind_code : uint16_t {
  pseudofd_free = 0,
  pseudofd_crt = 1,  // runtime-library descriptor in `object`
  pseudofd_socket = 2,
  pseudofd_console = 3,  // `object` is the console pipe pair number
  pseudofd_null = 4,
  pseudofd_pipe = 5,
  pseudofd_handle = 6,
  pseudofd_fdsynch = 7,
  pseudofd_closing = 15,
};

struct pseudofd_entry {
  uint64_t object;
  uint16_t kind;  // pseudofd_kind_code
  uint16_t flags;
  uint32_t reserved;
  uint64_t result;
  uint64_t word3;
  uint64_t word4;
  uint64_t word5;
};
static_assert(std::is_standard_layout_v<pseudofd_entry>);
static_assert(offsetof(pseudofd_entry, object) == 0);
static_assert(offsetof(pseudofd_entry, kind) == 8);
static_assert(offsetof(pseudofd_entry, flags) == 10);
static_assert(offsetof(pseudofd_entry, result) == 16);
static_assert(offsetof(pseudofd_entry, word3) == 24);
static_assert(offsetof(pseudofd_entry, word4) == 32);
static_assert(offsetof(pseudofd_entry, word5) == 40);
static_assert(sizeof(pseudofd_entry) == 48);

// ---------------------------------------------------------------------------
// Redirection record.

// Descriptor I/O. Each stores an error number through `error` (after first
// storing 0 there when it is not null) and returns a count, or -1.
typedef int64_t (*redir_read_fn)(int fd, char* buffer, int64_t length, int* error);
typedef int64_t (*redir_write_fn)(int fd, const char* bytes, int64_t length, int* error);
typedef int64_t (*redir_close_fn)(int fd, int* error);
// fd >= 0 asks about reading; a write question passes ~fd.
typedef int64_t (*redir_no_hang_fn)(int fd, int* error, int wait);
// descriptor (-10000 empties the lists; ~d watches d for writing), thread object.
typedef intptr_t (*redir_watchfor_fn)(intptr_t descriptor, intptr_t thread);
// Returns its first argument after the hooks ran.
typedef intptr_t (*redir_waitsigio_fn)(intptr_t a, intptr_t b, intptr_t c, intptr_t d);
typedef void (*redir_exit_hook_fn)(unsigned status);
typedef intptr_t (*redir_message_peek_fn)(int how);
typedef intptr_t (*redir_single_event_fn)(void);

struct redir_record {
  // The launcher's entries; the kernel's file layer calls these for every
  // pseudofd operation.
  redir_read_fn read;
  redir_write_fn write;
  redir_close_fn close;
  redir_no_hang_fn no_hang;
  // The kernel's own entries, copied in after binding; the launcher forwards
  // every kind it does not serve to them.
  redir_read_fn win_read;
  redir_write_fn win_write;
  redir_close_fn win_close;
  redir_no_hang_fn win_no_hang;
  redir_watchfor_fn win_watchfor;
  redir_waitsigio_fn win_waitsigio;
  // Called by the kernel's `windows_lisp_exit`.
  redir_exit_hook_fn exit_hook;
  // One-shot launcher entries that replace themselves by the kernel's
  // `zyl_message_peek_loop` and `zyl_process_single_event`.
  redir_message_peek_fn message_peek_hook;
  redir_single_event_fn single_event_hook;
  // The first Lisp thread; the kernel posts WM_USER to it (0 = none).
  uint32_t lisp_thread_id;
  // When non-zero the launcher posts WM_USER to it after console output and
  // after closing a console descriptor. Sits in what would otherwise be
  // padding, so the table pointer is at the same offset either way.
  uint32_t wake_thread_id;
  pseudofd_entry* pseudofd_table;  // PSEUDOFD_TABLE_SIZE entries
  void** pump_windows;             // null-terminated window handles, or null
  void* splash_bitmap;             // packed device-independent bitmap
  uint32_t splash_bitmap_size;
  uint32_t reserved1;
  void* console_window;
  void* instance;
  void* splash_window;
  void* splash_title;
  uint32_t splash_title_size;
  uint32_t reserved2;
  // Auto-reset event, created signalled: wait to take the table lock, set it
  // to release.
  HANDLE pseudofd_lock;
};
static_assert(std::is_standard_layout_v<redir_record>);
static_assert(offsetof(redir_record, read) == 0x00);
static_assert(offsetof(redir_record, write) == 0x08);
static_assert(offsetof(redir_record, close) == 0x10);
static_assert(offsetof(redir_record, no_hang) == 0x18);
static_assert(offsetof(redir_record, win_read) == 0x20);
static_assert(offsetof(redir_record, win_write) == 0x28);
static_assert(offsetof(redir_record, win_close) == 0x30);
static_assert(offsetof(redir_record, win_no_hang) == 0x38);
static_assert(offsetof(redir_record, win_watchfor) == 0x40);
static_assert(offsetof(redir_record, win_waitsigio) == 0x48);
static_assert(offsetof(redir_record, exit_hook) == 0x50);
static_assert(offsetof(redir_record, message_peek_hook) == 0x58);
static_assert(offsetof(redir_record, single_event_hook) == 0x60);
static_assert(offsetof(redir_record, lisp_thread_id) == 0x68);
static_assert(offsetof(redir_record, wake_thread_id) == 0x6C);
static_assert(offsetof(redir_record, pseudofd_table) == 0x70);
static_assert(offsetof(redir_record, pump_windows) == 0x78);
static_assert(offsetof(redir_record, splash_bitmap) == 0x80);
static_assert(offsetof(redir_record, splash_bitmap_size) == 0x88);
static_assert(offsetof(redir_record, console_window) == 0x90);
static_assert(offsetof(redir_record, instance) == 0x98);
static_assert(offsetof(redir_record, splash_window) == 0xA0);
static_assert(offsetof(redir_record, splash_title) == 0xA8);
static_assert(offsetof(redir_record, splash_title_size) == 0xB0);
static_assert(offsetof(redir_record, pseudofd_lock) == 0xB8);
static_assert(sizeof(redir_record) == 0xC0);

// ---------------------------------------------------------------------------
// Start-up block: `lisp_init` argument 12, null without a console window. The
// kernel copies each word into the global named in the comment.

typedef void (*lisp_start_tray_icon_fn)(void* instance, void* window);
typedef void (*lisp_kill_tray_icon_fn)(void* window);

struct lisp_startup_block {
  void* console_window;                     // lisp_console_handle
  int64_t* disable_tray_exit;               // lisp_disable_tray_exit
  int* disable_close_button;                // lisp_disable_close_button
  void* instance;                           // lisp_ourhInstance
  lisp_start_tray_icon_fn start_tray_icon;  // start_lisp_tray_icon
  lisp_kill_tray_icon_fn kill_tray_icon;    // kill_lisp_tray_icon
  int* scriptfd;                            // lisp_scriptfd (-1 = none)
  int* minimize_state;                      // lisp_minimize_state
  int* console_max;                         // lisp_console_max
  int* console_shrink_slop;                 // lisp_console_shrink_slop
  int* running_on_win9x;                    // lisp_running_on_win9x
};
static_assert(std::is_standard_layout_v<lisp_startup_block>);
static_assert(offsetof(lisp_startup_block, console_window) == 0 * 8);
static_assert(offsetof(lisp_startup_block, disable_tray_exit) == 1 * 8);
static_assert(offsetof(lisp_startup_block, disable_close_button) == 2 * 8);
static_assert(offsetof(lisp_startup_block, instance) == 3 * 8);
static_assert(offsetof(lisp_startup_block, start_tray_icon) == 4 * 8);
static_assert(offsetof(lisp_startup_block, kill_tray_icon) == 5 * 8);
static_assert(offsetof(lisp_startup_block, scriptfd) == 6 * 8);
static_assert(offsetof(lisp_startup_block, minimize_state) == 7 * 8);
static_assert(offsetof(lisp_startup_block, console_max) == 8 * 8);
static_assert(offsetof(lisp_startup_block, console_shrink_slop) == 9 * 8);
static_assert(offsetof(lisp_startup_block, running_on_win9x) == 10 * 8);
static_assert(sizeof(lisp_startup_block) == 11 * 8);

// ---------------------------------------------------------------------------
// System library list: `lisp_init` argument 11, a null-terminated array of
// pointers to these entries. A name is a system library when it matches
// exactly (case-sensitive) and its flag is set.

struct system_dll_entry {
  const char* name;
  int system;
};
static_assert(std::is_standard_layout_v<system_dll_entry>);
static_assert(offsetof(system_dll_entry, name) == 0);
static_assert(offsetof(system_dll_entry, system) == 8);
static_assert(sizeof(system_dll_entry) == 16);

typedef const system_dll_entry* const* system_dll_list;

// ---------------------------------------------------------------------------
// The session object handed out by `get_ZylSession`: one word pointing at a
// one-slot method table; slot 0 (`ilisp_method_poke`) wakes the Lisp thread.

struct zyl_session;
typedef void (*zyl_session_method_fn)(zyl_session* self);
struct zyl_session_methods {
  zyl_session_method_fn poke;
};
struct zyl_session {
  const zyl_session_methods* methods;
};
static_assert(sizeof(zyl_session) == 8);

// ---------------------------------------------------------------------------
// `lisp_init` and the other kernel exports the launcher calls.

typedef void (*lisp_exit_fn)(unsigned status);
typedef DWORD (*lisp_tls_allocator_fn)(void);

// argc, argv (read by count), environment block, exit function, home
// directory, kernel library name as loaded, library handle, default image
// name (null: the executable's name), TLS index allocator, win32-application
// flag (1), system library list, start-up block (null without console).
typedef int (*lisp_init_fn)(int argc, char** argv, char* envp, lisp_exit_fn exit_function,
                            char* home, char* library_name, void* library_handle,
                            char* default_image_name, lisp_tls_allocator_fn tls_allocator,
                            int win32app, system_dll_list system_dlls,
                            lisp_startup_block* startup_block);
typedef int (*lisp_main_fn)(int argc, char** argv, char* envp);
typedef zyl_session* (*get_ZylSession_fn)(void);
typedef redir_record* (*setup_redir_fn)(redir_record* record);
typedef int (*get_zyl_dll_version_fn)(void);
typedef void (*signal_lisp_fn)(int signal);
typedef void (*free_heaps_fn)(int unmap_pll);
typedef int (*remote_command_fn)(int count, void* data);
typedef HANDLE (*remote_command_event_fn)(HANDLE event);
// out OS thread id or null -> handle, 0 (none) or -1 (duplication failed)
typedef HANDLE (*find_lisp_thread_handle_fn)(uint32_t* thread_id);
// status, out done flag or null, OS thread id to notify or 0; ends the thread
typedef void (*zyl_thread_exit_fn)(int status, int* done, uint32_t notify_thread_id);
typedef void (*ipc_shutdown_fn)(void);
// A chooser returns a path in its own buffer, or null.
typedef char* (*image_chooser_fn)(void);
typedef char* (*get_default_image_file_fn)(const char* directory, const char* executable_name,
                                           image_chooser_fn chooser, int debug);
// Returns a newly allocated path (free with free) or null.
typedef char* (*find_image_file_fn)(const char* name, const char* default_extension,
                                    const char* extra_directory, int debug);
typedef void (*mp_log_event_fn)(intptr_t code, intptr_t argument);

// The 25 exports, in binding order; every one is required and looked up under
// exactly this name.
enum kernel_export_index : int {
  kx_get_ZylSession,
  kx_win_read,
  kx_win_write,
  kx_win_close,
  kx_win_no_hang,
  kx_win_watchfor,
  kx_win_waitsigio,
  kx_lisp_main,
  kx_lisp_init,
  kx_windows_lisp_exit,
  kx_setup_redir,
  kx_zyl_message_peek_loop,
  kx_zyl_process_single_event,
  kx_signal_lisp,
  kx_mp_log_event,
  kx_free_heaps,
  kx_remote_command,
  kx_remote_command_event,
  kx_get_zyl_dll_version,
  kx_find_lisp_thread_handle,
  kx_zyl_thread_exit,
  kx_ipc_shutdown,
  kx_get_default_image_file,
  kx_find_image_file,
  kx_set_my_thread_watch_pointers,
  kernel_export_count
};

inline constexpr const char* kernel_export_names[kernel_export_count] = {
    "get_ZylSession",
    "win_read",
    "win_write",
    "win_close",
    "win_no_hang",
    "win_watchfor",
    "win_waitsigio",
    "lisp_main",
    "lisp_init",
    "windows_lisp_exit",
    "setup_redir",
    "zyl_message_peek_loop",
    "zyl_process_single_event",
    "signal_lisp",
    "mp_log_event",
    "free_heaps",
    "remote_command",
    "remote_command_event",
    "get_zyl_dll_version",
    "find_lisp_thread_handle",
    "zyl_thread_exit",
    "ipc_shutdown",
    "get_default_image_file",
    "find_image_file",
    "set_my_thread_watch_pointers",
};
static_assert(sizeof(kernel_export_names) / sizeof(kernel_export_names[0]) == 25);
