// The collection request an allocator raises when the new-space budget would
// go negative: it stores the bytes it needs in the thread block's request
// argument and request code 1, then calls smp_request_gc_op, which returns
// once a collection has run and the world is released.
//
// Until the stop-the-world controller exists, smp_request_gc_op is a weak
// stand-in (kernel/startup/pending_entries.cpp) that serves the request on
// the calling thread through the collector installed here; with none
// installed it prints a message and ends the process with status 1.
#pragma once
#include <cstdint>

// A collector serving one request on the requesting thread (which is behind a
// c_call_record, in native code, with every Lisp reference of its stack
// where the stack scan finds it). It advances GsSeqNo.
using gc_request_collector = void (*)(uint64_t thread_block);

void set_gc_request_collector(gc_request_collector collector);
gc_request_collector current_gc_request_collector();

extern "C" {
// May allocate: every unrooted reference of the caller is dead after it.
void smp_request_gc_op(uint64_t thread_block);
}

// The request step every allocator carries: request code 1 with `bytes`,
// the collection, then the failed-growth report when the collection just made
// could not grow the heap (gs_failed_sbrk_error_rs through Lisp).
void gs_request_collection(uint64_t thread_block, uint64_t bytes);
// After a request: the heap extension that failed in this collection, if
// any, is reported into Lisp.
void gs_report_failed_sbrk();
