/* Global cells the thread machinery reads (cell k at nil - k). Defines only:
   .S files include this. */
#pragma once
#define GC_INTERRUPT_DEFERRAL_SYMBOL 0x141  /* its value not nil: interrupts deferred */
#define GC_THREAD_START_SYMBOL 0x9e1        /* its function starts every Lisp thread */
#define GC_MP_MODE_FLAG 0xa11               /* the flag of enable_mp_mode */
#define GC_SYNCHRONOUS_SIGNAL_SYMBOL 0xae9
#define GC_INTERRUPT_FUNCTION_SYMBOL 0xaf1  /* its function processes interrupts */
