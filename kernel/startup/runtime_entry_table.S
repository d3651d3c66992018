/* The runtime entries as the linker finds them, and the stubs that stand in
 * for entries not present.
 *
 * runtime_entry_bindings[k]: the address of the entry named for slot k (a weak
 *   reference: 0 when no global symbol of that name exists), 0 for a slot the
 *   kernel never fills.
 * runtime_entry_stubs[k]: a stub that reports "runtime entry k not
 *   implemented" and exits; 0 for a never-filled slot.
 * link_target_bindings / link_target_stubs: the same for the five jump
 *   targets of the trampoline area (undeffunc, illeg_macro_or_spec_call,
 *   comp_to_interp, comp_to_byte, fwrap_start), numbered 254 to 258.
 * link_monitor_binding: the global collector's rsgc_monitor, or 0. */
#include "global_table_offsets.h"

        .section .data.rel.ro,"aw",@progbits
        .p2align 3
        .globl runtime_entry_bindings
runtime_entry_bindings:
#define RUNTIME_ENTRY(k, name) .weak name; .quad name;
#define RUNTIME_ENTRY_UNFILLED(k) .quad 0;
#include "runtime_entry_list.h"
#undef RUNTIME_ENTRY
#undef RUNTIME_ENTRY_UNFILLED
        .size runtime_entry_bindings, .-runtime_entry_bindings

        .globl runtime_entry_stubs
runtime_entry_stubs:
#define RUNTIME_ENTRY(k, name) .quad zyl_missing_entry_##k;
#define RUNTIME_ENTRY_UNFILLED(k) .quad 0;
#include "runtime_entry_list.h"
#undef RUNTIME_ENTRY
#undef RUNTIME_ENTRY_UNFILLED
        .size runtime_entry_stubs, .-runtime_entry_stubs

        .globl link_target_bindings, link_target_stubs, link_monitor_binding
        .weak undeffunc, illeg_macro_or_spec_call, comp_to_interp, comp_to_byte, fwrap_start
        .weak rsgc_monitor
link_target_bindings:
        .quad undeffunc, illeg_macro_or_spec_call, comp_to_interp, comp_to_byte, fwrap_start
link_target_stubs:
        .quad zyl_missing_entry_254, zyl_missing_entry_255, zyl_missing_entry_256
        .quad zyl_missing_entry_257, zyl_missing_entry_258
link_monitor_binding:
        .quad rsgc_monitor

/* Each stub: edi := its number, then the shared reporter. Reached from Lisp
 * code with any stack alignment; the reporter aligns before calling C++. */
        .text
        .p2align 4
#define RUNTIME_ENTRY(k, name) zyl_missing_entry_##k: movl $k, %edi; jmp runtime_entry_missing;
#define RUNTIME_ENTRY_UNFILLED(k)
#include "runtime_entry_list.h"
#undef RUNTIME_ENTRY
#undef RUNTIME_ENTRY_UNFILLED
zyl_missing_entry_254: movl $254, %edi; jmp runtime_entry_missing
zyl_missing_entry_255: movl $255, %edi; jmp runtime_entry_missing
zyl_missing_entry_256: movl $256, %edi; jmp runtime_entry_missing
zyl_missing_entry_257: movl $257, %edi; jmp runtime_entry_missing
zyl_missing_entry_258: movl $258, %edi; jmp runtime_entry_missing

/* Inputs: edi the entry number. Does not return. */
        .type runtime_entry_missing,@function
runtime_entry_missing:
        .cfi_startproc
        andq $-16, %rsp
        call runtime_entry_not_implemented@PLT
        ud2
        .cfi_endproc
        .size runtime_entry_missing, .-runtime_entry_missing

        .section .note.GNU-stack,"",@progbits
