// Lisp threads from allocation to release, immigrant threads, the exit lock
// (thread_lifecycle.cpp). Thread objects are Lisp values; records never move.
#pragma once
#include <cstdint>

#include "lisp_object.h"
#include "platform/win32_base.h"
#include "threadctl.h"

extern "C" {
extern uint64_t scheduler_started;
lisp_obj allocate_lisp_thread(void);
lisp_obj allocate_zyl_thread(void);           // code 11; may allocate
void mark_thread_as_started1(lisp_obj thread);  // code 42
// Code 0: nil, -2 or an error number. Takes the record, not the object: it
// runs with the heap released, when the object may move.
lisp_obj start_zyl_thread(threadctl* r);
lisp_obj free_zyl_thread(lisp_obj thread);    // code 13
void kill_os_thread(lisp_obj thread);         // code 12 on another thread
void check_for_thread_exit(threadctl* record);  // owner
[[noreturn]] void lisp_thread_exit(void);
int create_os_thread(uint32_t (*start)(void*), void* argument, uint64_t stack_bytes, uint64_t* out_id,
                     HANDLE* out_handle);
int create_worker_thread(uint32_t (*start)(void*));
uint32_t lisp_thread_init_c_entry(void* index);
void setupstack_xhandler(int64_t index);
void second_lisp_thread_c_init(int64_t index);
lisp_obj lisp_thread_init_synch(threadctl* record);
lisp_obj lisp_thread_init_rs(lisp_obj thread);
lisp_obj initiate_sg(lisp_obj thread);
void zyl_thread_exit(int status, int* done, uint32_t notify);
void initialize_exit_lock(void);
void lock_lisp_exit(void);
HANDLE find_lisp_thread_handle(uint32_t* out_id);
int zyl_register_thread(void);                 // registry mutex
threadctl* register_immigrant_thread(void);
lisp_obj smp_immigrant_callback(threadctl* record, uint64_t block, int64_t index);
lisp_obj smp_immigrant_callback_x(lisp_obj thread, uint64_t block, int64_t index);
int64_t zyl_thread_registered_p(void* ignored);
}
