// Entries of subsystems that are built after the kernel's front door. Each is
// defined in pending_entries.cpp as a weak stand-in that says plainly that the
// facility is not available yet; the subsystem's real definition replaces it
// at link time. Nothing here pretends to do the work.
#pragma once
#include <cstdint>

#include "launcher_contract.h"

extern "C" {

// Start-up roads.
void restore_image_file(const char* path, int argc, char** argv, char* envp);
void lisp_main_build(int argc, char** argv, char* envp);

// Collector, image data stream.
int64_t GsWorstCasePagesize(void);
void gsbp(void);
void marsh(void* stream, void* address, uint64_t length);
void disable_gc(void);

// The commit mutex (kernel/threads): serialises every commit and reservation
// change of either heap.
void initialize_zylcommit_mutex(void);
void grab_zylcommit_mutex(void);
void release_zylcommit_mutex(void);

// Threads and exit.
void lock_lisp_exit(void);
void initfunctable(void);
void smpgotsig14(int signal, int code, void* context);

// Operating-system services.
void determine_host_os(void);
void ipc_pre_init(void);
void c_mpalarmoff(void);

}  // extern "C"
