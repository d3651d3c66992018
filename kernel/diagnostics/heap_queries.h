// Heap queries (development tools and a native debugger). Lisp callers pass
// the address of a result vector's element 0 (its length word just before).
// Calling context: a Lisp thread holding the heap, or a stopped process.
#pragma once
#include <cstdint>

#include "lisp_object.h"

extern "C" {
extern uint64_t* whocalls_targets;
extern uint64_t* function_hashcodes;
extern uint64_t* selected_functions;
extern int64_t f_f_hashcode;
extern lisp_obj f_f_function;
extern lisp_obj ref_value_to_find;
extern uint64_t last_found_ref;
extern uint64_t fra_saw_ref;
extern uint64_t* getreferences_result;
extern lisp_obj getreferences_target;

int64_t b_search(uint64_t value, const uint64_t* array, int64_t n);
uint64_t find_ref_after(lisp_obj value, uint64_t start);
uint64_t find_first_ref(lisp_obj value);
uint64_t find_next_ref(void);
int64_t getobjects(uint64_t* result, int64_t type, int64_t old, int64_t fresh);
int64_t getreferences(uint64_t* result, lisp_obj target, lisp_obj mode);
int64_t getstackonly(void);
int64_t whocalls(uint64_t* targets);
int64_t collect_selected_functions(uint64_t* codes, uint64_t* result);
lisp_obj find_function(int64_t code);
}
