/* The catch frame, for .S files (#define only). catch_frame.h asserts every
   value. */
#pragma once
#define CATCH_NEXT_OFFSET 0x00      /* older catch frame, 0 ends the chain */
#define CATCH_RESUME_OFFSET 0x08    /* fixnum: bytes from the code-vector data */
#define CATCH_RBP_OFFSET 0x10       /* saved rbp */
#define CATCH_DEPTH_OFFSET 0x18     /* bindstack_top when made */
#define CATCH_SP_OFFSET 0x20        /* the establishing frame's base */
#define CATCH_CLINK_OFFSET 0x28     /* clink when made */
#define CATCH_TAG_OFFSET 0x30       /* tag; the thrown tag on arrival */
#define CATCH_VALUE_OFFSET 0x38     /* the thrown value or package */
#define CATCH_MODE_OFFSET 0x40      /* nil: unpack several values */
#define CATCH_FRAME_SIZE 0x48

/* Values vectors (type 0x82, short): slot k of a tag-2 reference. */
#define MV_SLOT_DISP(k) (-0xa + 8 * (k))
/* Symbol words from a tag-0xb reference; long-vector words from tag 2. */
#define SYM_VALUE_DISP (-0x13)
#define SYM_SVV_DISP 0x15
#define LONGV_LENGTH_DISP (-0xa)
#define LONGV_DATA_DISP (-0x2)
/* Binding stack: entries of two words from object word 4 (tag-2 reference
   + 0xe); a stack locative's words from its tag-0xb reference. */
#define BINDSTACK_ENTRIES_DISP 0xe
#define LOCATIVE_HEADER_DISP (-0x1b)
#define LOCATIVE_VALUE_DISP (-0x13)
#define LOCATIVE_SYMBOL_DISP (-0xb)
#define LOCATIVE_UNDEF_DISP (-0x3)
#define LOCATIVE_WORD4_DISP 0x5
#define LOCATIVE_HEADER 0x87
