// The kernel's object printer and dbg_print (debugger commands, reached by
// name). Calling context: a stopped process or thread; nothing allocates.
#pragma once
#include <cstdint>
#include <cstdio>

#include "lisp_object.h"

extern "C" {
// C linkage keeps these names unmangled, so a debugger can read or set them by bare name.
extern int32_t lisp_print_level;
extern int32_t lisp_print_length;
extern const char* dbg_filename;
extern int32_t dbg_print_thread;

void lisp_output_object_int(lisp_obj value, FILE* stream, int depth, int pass);
void lisp_output_object_aux(lisp_obj value, FILE* stream);
// Takes no stream, so it can be called from a debugger prompt without a FILE pointer at hand.
void lisp_output_object(lisp_obj value);
void loo(lisp_obj value);
void lisp_output_list(lisp_obj list, FILE* stream, int depth, int pass);
void lisp_output_string(lisp_obj string, FILE* stream, int quote);
// The stream comes first here; the other printers that take one have it second.
void lisp_output_unicode_string(FILE* stream, lisp_obj string);
void lisp_output_symbol(lisp_obj object, FILE* stream);
// This exact spelling is the symbol that by-name callers look up, so renaming it breaks them.
void lisp_output_functon(lisp_obj function, FILE* stream);
void lisp_output_standard_instance(lisp_obj object, FILE* stream);
void lisp_output_struct(lisp_obj structure, FILE* stream, int depth, int pass);
void lisp_output_cstruct(lisp_obj vector, FILE* stream, int depth);
// The format is argument 1 and the checked values start at argument 2, so the compiler can warn
// when, say, %d is given a 64-bit value.
void dbg_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
}
