/* How far ahead of the next free cons the consing entries ask for memory to
   be fetched for writing (bytes; a multiple of the 64-byte line). Included
   by assembly: #defines only.
   Cons pages are taken downwards, so the hardware's stream prefetch starts
   again at every page; this distance keeps the stores of a thread consing
   through fresh memory from waiting for it. A new page's first
   CONS_PREFETCH_AHEAD bytes are asked for when the page is taken. */
#pragma once
#define CONS_PREFETCH_AHEAD 0x400
