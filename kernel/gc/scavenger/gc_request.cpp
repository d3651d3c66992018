// The collector hook behind the stand-in request, and the request step of the
// allocators (gc_request.h). The hook is set once before Lisp runs.
#include "kernel/gc/scavenger/gc_request.h"

#include <atomic>

#include "kernel/gc/scavenger/gs_globals.h"
#include "threadctl_offsets.h"

// The report into Lisp (kernel/alloc/storage_error.cpp).
extern "C" uint64_t gs_failed_sbrk_error_rs(uint64_t need, uint64_t oldreq, uint64_t bmap,
                                            uint64_t sbrkamt, uint64_t hlimit, uint64_t failcode);

namespace {
std::atomic<gc_request_collector> the_collector{nullptr};
uint64_t& word(uint64_t a) { return *reinterpret_cast<uint64_t*>(a); }
}  // namespace

void set_gc_request_collector(gc_request_collector c) {
  the_collector.store(c, std::memory_order_release);
}

gc_request_collector current_gc_request_collector() {
  return the_collector.load(std::memory_order_acquire);
}

void gs_request_collection(uint64_t tb, uint64_t bytes) {
  word(tb + THREAD_BLOCK_GC_REQUEST_ARG1_OFFSET) = bytes;
  word(tb + THREAD_BLOCK_GC_REQUEST_CODE_OFFSET) = 1;
  smp_request_gc_op(tb);
  gs_report_failed_sbrk();
}

void gs_report_failed_sbrk() {
  if (GsSeqNo == GsLastFailedSbrk_GsSeqNo)
    gs_failed_sbrk_error_rs(GsLastFailedSbrk_need, GsLastFailedSbrk_oldreq, GsLastFailedSbrk_bmap,
                            GsLastFailedSbrk_sbrkamt, GsLastFailedSbrk_hlimit,
                            GsLastFailedSbrk_failcode);
}
