// Names and hooks of the fasl loader: the case-conversion rule, Lisp strings
// made from fasl UTF-8, and the test for a hook the Lisp world has defined.
#pragma once
#include <cstdint>
#include <span>

#include "lisp_object.h"

// The case-conversion mode (0 none, 1 lower case, 2 upper case) for world
// mode w, fasl mode f and override o; kind not 0 gives 0; -1 when w or f
// lies outside 0..3.
int fasl_strcvt_mode(int w, int f, int o, int kind);

// May allocate. A long string (type 0x75) of the UTF-8 bytes, converted by
// mode: the pure library's copy when it holds one, else a new one; not an
// other-tagged object when the bytes end inside a sequence or the
// allocation is refused. The bytes lie outside the heap. With the flag the
// characters are also recorded in the string file when one is open.
lisp_obj fasl_ustr_to_str(uint64_t thread_block, lisp_obj nil, std::span<const uint8_t> bytes, int mode,
                          bool to_string_file = false);

// Whether a hook names a defined function: a symbol whose function is not
// the undefined-function object, a function object or a closure.
bool hook_defined(lisp_obj nil, lisp_obj hook);
