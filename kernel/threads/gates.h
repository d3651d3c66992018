// Gates, semaphores and the thread wake-up event (gates.cpp). A gate body is
// the gate object's address - 0xa. Sleeping calls are made with the heap
// released by their caller; the others keep it and never block for long.
#pragma once
#include <cstdint>

#include "lisp_object.h"
#include "threadctl.h"

extern "C" {
int wait_zyl_gate_base(uint64_t* body, lisp_obj thread, int message_flag);  // 1, or 0 for a message
int wait_zyl_gate(uint64_t* body, lisp_obj thread);
int wait_zyl_gate_mssg(uint64_t* body, lisp_obj thread);
int open_zyl_gate_ctl(uint64_t* body, int semaphore);
void open_zyl_gate(uint64_t* body);
void put_zyl_semaphore(uint64_t* body);
void close_zyl_semaphore(uint64_t* body);
void init_zyl_gate(uint64_t* body, int open);
void smp_thread_post_ul(threadctl* record);  // registry mutex
void smp_thread_post(lisp_obj thread);
void smp_thread_signal_ul(threadctl* record, int flag);  // registry mutex
void smp_thread_get(lisp_obj thread);
int smp_thread_get_chkmssg(lisp_obj thread);
int smp_thread_get_chkmssg_nopeek(lisp_obj thread);
}

inline uint64_t* gate_body(lisp_obj gate) { return reinterpret_cast<uint64_t*>(gate - 0xa); }
