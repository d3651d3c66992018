// The thread block's trap words, written by the trap analysis on the
// faulting thread and read by the handler it chose (trap_handlers.S).
//
// Invariants: the layout is the threadctl's trap_context[7], word for word
// the THREAD_BLOCK_TRAP_*_OFFSET defines of threadctl_offsets.h.
#pragma once
#include <cstddef>
#include <cstdint>

#include "threadctl.h"

struct trap_words {
  uint64_t kind, code, datum, frame_flag, resume, skip, resume_sp;
};
static_assert(sizeof(trap_words) == sizeof(threadctl::trap_context));
static_assert(THREAD_BLOCK_TRAP_KIND_OFFSET == THREAD_BLOCK_TRAP_CONTEXT_OFFSET + offsetof(trap_words, kind));
static_assert(THREAD_BLOCK_TRAP_CODE_OFFSET == THREAD_BLOCK_TRAP_CONTEXT_OFFSET + offsetof(trap_words, code));
static_assert(THREAD_BLOCK_TRAP_DATUM_OFFSET == THREAD_BLOCK_TRAP_CONTEXT_OFFSET + offsetof(trap_words, datum));
static_assert(THREAD_BLOCK_TRAP_FLAG_OFFSET == THREAD_BLOCK_TRAP_CONTEXT_OFFSET + offsetof(trap_words, frame_flag));
static_assert(THREAD_BLOCK_TRAP_RESUME_OFFSET == THREAD_BLOCK_TRAP_CONTEXT_OFFSET + offsetof(trap_words, resume));
static_assert(THREAD_BLOCK_TRAP_SKIP_OFFSET == THREAD_BLOCK_TRAP_CONTEXT_OFFSET + offsetof(trap_words, skip));
static_assert(THREAD_BLOCK_TRAP_SP_OFFSET == THREAD_BLOCK_TRAP_CONTEXT_OFFSET + offsetof(trap_words, resume_sp));

inline trap_words& trap_words_of(threadctl* r) { return *reinterpret_cast<trap_words*>(r->trap_context); }

// Handler kinds of handle_saving_context.
enum : uint64_t { TRAP_KIND_SIGNAL = 0, TRAP_KIND_INTERNAL_ERROR = 4, TRAP_KIND_PURE_WRITE = 8 };
