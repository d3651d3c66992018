/* Positions in the global table around nil, for C, C++ and assembly alike.
 * Defines only: .S files include this. include/global_table.h builds the C++
 * view on these same numbers and asserts what they imply.
 *
 * A global cell GC_xxx is named by k: the cell is the 64-bit word at nil - k,
 * reached from Lisp code as -k(%r15). Runtime-entry slot k is the word at
 * nil + 7 + 8k, called as *RUNTIME_ENTRY_SLOT_OFFSET(k)(%r15). */
#ifndef ZYL_GLOBAL_TABLE_OFFSETS_H
#define ZYL_GLOBAL_TABLE_OFFSETS_H

/* Placement of nil in the block handed to setupglobs. */
#define GLOBAL_TABLE_NIL_FROM_BLOCK 0xfc9
#define GLOBAL_CELL_COUNT 504
#define GLOBAL_CELL_LOWEST_K 0xfb9

/* Runtime-entry table. */
#define RUNTIME_ENTRY_COUNT 254
#define RUNTIME_ENTRY_TABLE_OFFSET 0x7
#define RUNTIME_ENTRY_SLOT_OFFSET(k) (0x7 + 8 * (k))

/* Trampoline area and unbound marker, as offsets from nil. */
#define TRAMPOLINE_AREA_OFFSET 0x7f7
#define TRAMPOLINE_AREA_SIZE 48
#define TRAMPOLINE_CLOSURE_ENTRY 0
#define TRAMPOLINE_UNDEFFUNC 13
#define TRAMPOLINE_ILLEG_MACRO_OR_SPEC_CALL 20
#define TRAMPOLINE_COMP_TO_INTERP 27
#define TRAMPOLINE_COMP_TO_BYTE 34
#define TRAMPOLINE_FWRAP_START 41
#define UNBOUND_MARKER_OFFSET 0x827
#define UNBOUND_MARKER_CONS_REF_OFFSET 0x838
#define UNBOUND_MARKER_STRING_REF_OFFSET 0x849
#define GLOBAL_TABLE_FIRST_FREE_OFFSET 0x867

/* Global cells (k values: the cell is at nil - k). */
#define GC_SAVED_MXCSR 0x1
#define GC_NIL_CDR 0x9
#define GC_NIL_CAR 0x11
#define GC_TLS_OFFSET 0x19          /* fs-relative offset of the thread-block pointer */
#define GC_T 0x29
#define GC_UNBOUND_MARKER 0x41
#define GC_ANNOTATING_CONSING_COUNT 0x51
#define GC_T_SYMBOL_HEADER 0x99     /* the symbol t: words at nil - 0x99 .. nil - 0x61 */
#define GC_T_SYMBOL_REF 0x7e        /* t itself is nil - 0x7e */
#define GC_FASL_FIXNUM_1 0x101
#define GC_FASL_FIXNUM_2 0x109
#define GC_NIL_SYMBOL 0x121
#define GC_GSGC_CONTROL_VECTOR 0x189
#define GC_EMPTY_MARKER 0x191
#define GC_DELETED_MARKER 0x199
#define GC_COMPILER_VERSION 0x1f1
#define GC_CALLBACK_VECTOR 0x211
#define GC_GC_TICK 0x219
#define GC_FRAME_RETURN_TAG 0x229
#define GC_FORMAT_ERROR_FUNCTION 0x281
#define GC_STRUCT_TYPE_SWITCH 0x1f9
#define GC_CASE_CONVERSION 0x239
#define GC_DEFAULT_GC_INFO 0x241
#define GC_ARRAY_SERIAL 0x269
#define GC_NEW_SPACE_FENCE 0x2e1
#define GC_GLOBS_ADDRESS 0x2e9
#define GC_CARD_BASE_PAGE 0x311
#define GC_INSTANCE_SERIAL 0x331
#define GC_COUNT_CALL_HOOK 0x339
#define GC_CALL_COUNTING_STATE 0x341
#define GC_CLOSURE_TRAMPOLINE 0x361
#define GC_CLOSURE_HEADER_WORD 0x369
#define GC_TRAMPOLINE_AREA_START 0x371
#define GC_CLOSURE_ENTRY_COPY 0x379
#define GC_UNDEFFUNC_TRAMPOLINE 0x389
#define GC_SPECIAL_CALL_TRAMPOLINE 0x399
#define GC_INTERPRETED_TRAMPOLINE 0x3a1
#define GC_TRAMPOLINE_AREA_END 0x3a9
#define GC_UNDEFFUNC 0x3b9
#define GC_ILLEG_MACRO_OR_SPEC_CALL 0x3c9
#define GC_COMP_TO_INTERP 0x3d1
#define GC_LOAD_XREF_INFO 0x3d9
#define GC_LOAD_SOURCE_FILE_INFO 0x3e1
#define GC_LOAD_LOCAL_NAMES_INFO 0x3f1
#define GC_LOAD_SOURCE_DEBUG_INFO 0x3f9
#define GC_STORAGE_ERROR_FUNCTION 0x419
#define GC_COMP_TO_BYTE 0x4f9
#define GC_SINGLE_SIGN_MASK 0x559
#define GC_DOUBLE_SIGN_MASK 0x5d9
#define GC_FLOAT_CONSTANTS_BASE 0x5e9
#define GC_REMOTE_SERIAL 0x5f9
#define GC_TRAMP_KIND 0x601
#define GC_NEW_SPACE_BUDGET 0x691
#define GC_STRUCT_TYPE_INDICATOR 0x6a9
#define GC_NEW_SPACE_BUMP 0x6c9
#define GC_GENERATION_STAMP 0x6d1
#define GC_STATIC_FUNCTION_VECTOR 0x811
#define GC_RUNSYS 0x819
#define GC_LISP_WORLD_VECTOR 0x829
#define GC_FIXNUM_LIMIT_BIGNUM 0x839
#define GC_ENCAPSULATION_COUNT 0x861
#define GC_FWRAP_START 0x8e1
#define GC_FWRAP_TRAMPOLINE 0x8e9
#define GC_BYTE_CODE_TRAMPOLINE 0x981
#define GC_OBLIST_VECTOR 0x991
#define GC_UNDEFINED_FUNCTION_OBJECT 0x9a9
#define GC_STRING_FILE 0x9b1
#define GC_UNWIND_MARKER_TAG 0x9c1
#define GC_FUNCTION_SERIAL 0x9c9
#define GC_BEFORE_GC_HOOKS 0x9d1
#define GC_AFTER_GC_HOOKS 0x9d9
#define GC_THREAD_SYMBOL 0x9f9
#define GC_LOAD_REAL_ARGS 0xa49
#define GC_BOOT_MODE 0xaf9
#define GC_FASL_RELEASE_HIGH 0xb09
#define GC_FASL_RELEASE_LOW 0xb11
#define GC_RUNTIME_RELEASE_HIGH 0xb19
#define GC_RUNTIME_RELEASE_LOW 0xb21
#define GC_COLLECTOR_COPIES_LOW 0xb29    /* .. 0xba1: copies of collector globals */
#define GC_COLLECTOR_COPIES_HIGH 0xba1
#define GC_RSGC_MONITOR 0xbd1
#define GC_GLOBAL_GC_CELL 0xc09
#define GC_ISOLATED_CODE_VECTOR_MODE 0xfb9

/* The record globs: 32 words of kernel data; word 1 holds nil. */
#define GLOBS_WORDS 32
#define GLOBS_NIL_OFFSET 8
#define GLOBS_NEW_FENCE_OFFSET 16
#define GLOBS_SAVED_WORDS 16

/* Assembly: the current thread block into `dst` with nil in `nilreg` (0 on a
 * thread that never met the kernel). Two loads, no call. */
#define THREAD_BLOCK_FROM_NIL(nilreg, dst) \
        movq -GC_TLS_OFFSET(nilreg), dst; movq %fs:(dst), dst

#endif
