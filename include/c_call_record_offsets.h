/* c_call_record fields, for .S files (#define only). See c_call_record.h. */
#pragma once
#define CCR_PREVIOUS_OFFSET 0x00     /* previous record; -1 at the bottom */
#define CCR_REENTRY_OFFSET 0x08      /* link of the native-callable entry frame while a callback runs; 0 otherwise */
#define CCR_LISP_SP_OFFSET 0x10      /* frame base of the Lisp frame that made the call */
#define CCR_CONTINUATION_OFFSET 0x18 /* nil, or code address planted by a throw */
#define CCR_ENTRY_VEC_OFFSET 0x20    /* entry_vec being called, or a throw tag */
#define CCR_VALUES_OFFSET 0x28       /* nil, or packed values of a throw */
#define CCR_SIZE 0x30
