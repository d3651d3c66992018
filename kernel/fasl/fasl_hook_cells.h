/* Global cells through which the fasl loader reaches the Lisp world (k: the
 * cell is at nil - k). Defines only, for C++ and assembly alike.
 *
 * Invariants:
 * - The cells that hold Lisp objects are root cells that a cold build sets
 *   to nil: a hook cell holding nil (or a symbol whose function is the
 *   undefined-function object) is undefined, and the loader then takes its
 *   kernel-side road or refuses the item.
 * - The raw cells hold plain words (never scanned).
 * - A symchk bracket's k names the cell nil - (0x19 + 8k). */
#ifndef ZYL_FASL_HOOK_CELLS_H
#define ZYL_FASL_HOOK_CELLS_H

/* Lisp objects (root cells). */
#define GC_FASL_CURRENT_PACKAGE_SYMBOL 0xa61 /* its value: package number 0 */
#define GC_FASL_FIXED_PACKAGES 0xa69         /* vector: packages 1, 2, 5, 7, 9 */
#define GC_FASL_INTERN_FUNCTION 0xa71        /* (name length package) -> symbol */
#define GC_FASL_KEEP_CASE_PREDICATE 0xa79    /* (package) -> true: no case conversion */
#define GC_FASL_FIND_PACKAGE_FUNCTION 0xa81  /* (name) -> package */
#define GC_FASL_CASE_MODE 0xa89              /* vector: variable, 3 values, setter, switch */
#define GC_FASL_DEFINE_FUNCTION 0xa91        /* (symbol function flag) */
#define GC_FASL_POST_DEFINE_FUNCTION 0xa99   /* (symbol) */
#define GC_FASL_FUNCTION_LOOKUP 0xaa1        /* (symbol) -> function */
#define GC_FASL_FORMALS_CONVERTER 0xaa9      /* (formals) -> formals */
#define GC_FASL_RESTRUCT_FUNCTION 0xab1      /* (item) */
#define GC_FASL_EVAL_SYMBOL 0xab9            /* (form) -> value */
#define GC_FASL_FUNCTION_GROUP_FUNCTIONS 0xad1 /* vector of the four fix-up functions */
#define GC_FASL_FEATURE_RELAX 0xac1          /* nil or 0: feature bits are checked */
#define GC_FF_PATCH_HOOK 0xac9               /* the lister's ff_patch hook symbol */
#define GC_LISP_APPLY_FUNCTION 0xc41         /* the runtime's own lisp_apply function */

/* The kernel's function-group fix-ups and name fixing (symbols). */
#define GC_FUNCTION_NAME_FIXER 0x179
#define GC_FUNCTION_SPEC_MARKER 0x501
#define GC_PARTIAL_FIXUP_FUNCTION 0x519
#define GC_PARTIAL_FIXUP_MARKER 0x631
#define GC_ENCAPSULATED_FUNCTION 0x869
#define GC_FWRAP_FIXUP_FUNCTION 0x8c1
#define GC_NAME_HOOK_TEST 0xbf9
#define GC_NAME_HOOK_ACTION 0xbf1

/* Plain words. */
#define GC_FASL_VERBOSE_LOAD_FLAG 0xe71      /* bit 0: verbose loading */
#define GC_FASL_FUNCTION_GROUP_SWITCH 0xe79  /* 0: function groups are only popped */

#endif
