// Structure locks (structure_locks.cpp): codes 29, 30 and 41 of
// thread_operation. s is the structure, me the calling thread's object.
#pragma once
#include <cstdint>

#include "lisp_object.h"

// What a waiting thread does beside the chain: sleep on its wake-up event
// with the heap released (true when a window message ended the sleep), read
// its interrupt word, look at the message queue, pass a safepoint.
struct structure_lock_waiting {
  bool (*sleep)(lisp_obj s, lisp_obj me);
  uint64_t (*interrupt_word)(lisp_obj me);
  void (*look_at_messages)(void);
  void (*safepoint)(lisp_obj me);
};

extern "C" {
lisp_obj structure_lock_try(lisp_obj s, lisp_obj me);
lisp_obj structure_lock_wait(lisp_obj s, lisp_obj me, const structure_lock_waiting& how);
lisp_obj structure_unlock(lisp_obj s, lisp_obj me, void (*wake)(lisp_obj thread));
lisp_obj structure_locker(lisp_obj s, lisp_obj me);
}
