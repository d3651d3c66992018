/* How far ahead of the next free cons the consing entries ask for memory to
   be fetched for writing (bytes; a multiple of the 64-byte line). Included
   by assembly: #defines only.
   Cons pages are taken downwards, so the hardware's stream prefetch starts
   again at every page; this distance keeps the stores of a thread consing
   through fresh memory from waiting for it. When a page is taken, the first
   CONS_PREFETCH_AHEAD bytes of the page below it (the likely next page) are
   asked for. */
#pragma once
#define CONS_PREFETCH_AHEAD 0x400
