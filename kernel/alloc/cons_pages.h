// Conses from the thread's own 8 KB cons page of new space: an inline bump of
// consinfo_next, and a new page from the top of the allocation half when the
// page is full or absent.
#pragma once
#include <cstdint>

#include "lisp_object.h"

// May allocate. Releases the thread's page (its used part ends at the real
// next free cons) and takes a new one; returns the first cons's cell address
// (car at +0, cdr at +8), the thread's next cons being the page's second.
uint64_t gs_new_cons_page(uint64_t thread_block);
// May allocate. A cons cell of the thread's page, or of a new page; the
// caller writes car and cdr before it allocates again.
uint64_t gs_cons_cell(uint64_t thread_block);
// Releases the thread's page (collections and thread exit): used end := its
// next free cons, owner := 0; the thread then has no page.
void gs_release_cons_page(uint64_t thread_block);
