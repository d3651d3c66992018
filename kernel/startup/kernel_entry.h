// The kernel's front door: lisp_init, lisp_main's first-argument dispatch,
// the image search and the one way out, lisp_exit. The globals below are the
// launcher's state as the kernel keeps it, read by every later subsystem.
#pragma once
#include <cstddef>
#include <cstdint>

#include "launcher_contract.h"

extern "C" {

// --- Globals set by lisp_init and lisp_main.
extern int sv_argc;
extern char** sv_argv;
extern char* sv_envp;
extern int zyl_force_write_error;
// The byte offset under which assembly finds the thread block: the
// fs-relative offset of the initial-exec block slot, the value of the global
// cell nil - 0x19. The host's slot index (lisp_tls_slot) stays allocated for
// the launcher's contract and holds the no-block marker.
extern uint64_t lisp_tls_index;
extern DWORD lisp_tls_slot;
extern int zyl_under_windows;
extern lisp_exit_fn lisp_exit_function;
extern char* lisp_shared_library_name;
extern void* lisp_shared_library_handle;
extern char* lisp_default_image_name;
// The Lisp home directory (no trailing separator), "." until lisp_init.
extern const char* home_location;
extern system_dll_list lisp_linked_shared_libraries;
extern void* lisp_executable_handle;
// Copies of the start-up block's words (all null without console).
extern void* lisp_console_handle;
extern int64_t* lisp_disable_tray_exit;
extern int* lisp_disable_close_button;
extern void* lisp_ourhInstance;
extern lisp_start_tray_icon_fn start_lisp_tray_icon;
extern lisp_kill_tray_icon_fn kill_lisp_tray_icon;
extern int* lisp_scriptfd;
extern int* lisp_minimize_state;
extern int* lisp_console_max;
extern int* lisp_console_shrink_slop;
extern int* lisp_running_on_win9x;
extern int64_t lisp_heap_offset;
extern int64_t zylmalloc_heap_offset;
extern int64_t inhibitprof;
extern int64_t do_purify;
extern int verbose_startup;
extern int pass_on_unhandled_exceptions;
// The fasl bundle file name, "files.bu" unless changed.
extern char* bundlename;
extern int library_debug;
extern const char* initialwd;
extern int initialpwd_fail;
extern int pgmname_init;
extern uint64_t system_stack_size;
// 1 in a restored image (set before an image is saved).
extern int64_t reborn;
// The launcher's redirection record, from setup_redir on.
extern redir_record* redir;

// TLS marker of a thread that has no thread block yet.
inline constexpr uint64_t no_thread_block_marker = 0xdeadbeef0badf00dull;

// --- Entries.
__attribute__((visibility("default"))) int lisp_init(
    int argc, char** argv, char* envp, lisp_exit_fn exit_function, char* home,
    char* library_name, void* library_handle, char* default_image_name,
    lisp_tls_allocator_fn tls_allocator, int win32app, system_dll_list system_dlls,
    lisp_startup_block* startup_block);
__attribute__((visibility("default"))) int lisp_main(int argc, char** argv, char* envp);
[[noreturn]] void lisp_exit(int status);
[[noreturn]] void novm(void);
void lisp_pre_exit(void);
// The exit the runtime library would do: flush the standard streams, end.
[[noreturn]] void zyl_process_exit(int status);

// Image search. find_image_file returns a malloc'd path (free with free).
__attribute__((visibility("default"))) char* find_image_file(const char* name,
                                                               const char* default_extension,
                                                               const char* extra_directory,
                                                               int debug);
// Returns a path in a buffer owned by the search (or by the chooser), valid
// until the next call.
__attribute__((visibility("default"))) char* get_default_image_file(const char* directory,
                                                                      const char* executable_name,
                                                                      image_chooser_fn chooser,
                                                                      int debug);
char* read_image_file_name(void);
char* read_image_file_name_cmdline(void);
int in_home_location_p(const char* directory);
// home_location, "/", and the path's last component, as a new malloc'd string.
char* home_file(const char* path);
void reborn_find_bundle_file(void);
void init_system_stack_size(void);
__attribute__((visibility("default"))) uint64_t get_system_stack_size(void);
// Returns when "lisp_init" is found in the kernel library or the program;
// else the process ends with the message for a missing entry point.
void check_lisp_main_addr(void);
// Presets every entry vector of the list in global cell nil - 0x751 from the
// kernel library or the program; a name found in neither ends the process.
void preset_early_entry_points(void);
void preset_entry_vec(uint64_t entry_vec);
// A Lisp string (either layout) as NUL-terminated UTF-8 in at most size
// bytes; the bytes written, without the NUL. strcattobufa appends.
size_t strtobufa(uint64_t string, char* buffer, size_t size);
size_t strcattobufa(uint64_t string, char* buffer, size_t size);

}  // extern "C"
