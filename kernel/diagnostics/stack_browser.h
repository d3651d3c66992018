// The stack browser's commands and state (debugger commands, by name).
#pragma once
#include <cstdint>
#include <cstdio>

#include "lisp_object.h"
#include "threadctl.h"

extern "C" {
extern threadctl* lisp_current_thread;
// Holds 4096 entries, as does lisp_retaddr_cache, so an index into either must stay within 0 to
// 4095; the declared sizes must match the definitions.
extern uint64_t lisp_frame_cache[4096];
extern uint64_t lisp_retaddr_cache[4096];
// Signed, unlike the cached values, so a comparison with an unsigned count would turn a negative
// index into a huge one.
extern int64_t lisp_frame_current_index;
extern int64_t lisp_frame_highest_index;
extern int64_t lisp_stack_offset;

uint64_t lisp_focus_aux(uint64_t designator, FILE* stream);
void lisp_zo_aux(uint64_t start, int64_t count, FILE* stream);
void lisp_cur_aux(FILE* stream);
void lisp_up_aux(int64_t n, FILE* stream);
void lisp_dn_aux(int64_t n, FILE* stream);
// The forms without _aux take no stream, so a caller who needs the output in a particular FILE
// must use the _aux form. C linkage rules out overloading the two under one name.
uint64_t lisp_focus(uint64_t designator);
void lisp_zo(uint64_t start, int64_t count);
void lisp_cur(void);
void lisp_up(int64_t n);
void lisp_dn(int64_t n);
uint64_t c_frame_p(threadctl* thread, uint64_t frame);
uint64_t find_next_frame(threadctl* thread, uint64_t frame, FILE* stream);
int64_t count_given_p(threadctl* thread, uint64_t frame);
void lisp_output_unknown_expression(lisp_obj function, lisp_obj lambda_list, FILE* stream, int ignored);
}
