// One native call as the executor (kernel/calls/foreign_call.S) makes it:
// the System V registers and stack words the placer filled, the target, and
// what came back. The placer owns the input half, the executor the output
// half; the stack words are copied below rsp in argument order, 16-aligned,
// and al holds the number of xmm registers used (variadic callees read it).
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "foreign_plan_offsets.h"

struct foreign_plan {
  uint64_t gpr[6];
  uint64_t xmm[8];
  uint64_t xmm_count;
  uint64_t stack_count;
  const uint64_t* stack;
  uint64_t target;
  uint64_t release;
  uint64_t thread_block;
  uint64_t rbp;
  // Written by the executor.
  uint64_t rax, rdx, xmm0, xmm1;
  int64_t err_no;
  int64_t last_error;
  // Read by the executor: the caller wants the error words (err_no and
  // last_error are written only then).
  uint64_t errors;
};

static_assert(std::is_standard_layout_v<foreign_plan>);
static_assert(offsetof(foreign_plan, gpr) == FP_GPR_OFFSET);
static_assert(offsetof(foreign_plan, xmm) == FP_XMM_OFFSET);
static_assert(offsetof(foreign_plan, xmm_count) == FP_XMM_COUNT_OFFSET);
static_assert(offsetof(foreign_plan, stack_count) == FP_STACK_COUNT_OFFSET);
static_assert(offsetof(foreign_plan, stack) == FP_STACK_OFFSET);
static_assert(offsetof(foreign_plan, target) == FP_TARGET_OFFSET);
static_assert(offsetof(foreign_plan, release) == FP_RELEASE_OFFSET);
static_assert(offsetof(foreign_plan, thread_block) == FP_THREAD_BLOCK_OFFSET);
static_assert(offsetof(foreign_plan, rbp) == FP_RBP_OFFSET);
static_assert(offsetof(foreign_plan, rax) == FP_RAX_OFFSET);
static_assert(offsetof(foreign_plan, rdx) == FP_RDX_OFFSET);
static_assert(offsetof(foreign_plan, xmm0) == FP_XMM0_OFFSET);
static_assert(offsetof(foreign_plan, xmm1) == FP_XMM1_OFFSET);
static_assert(offsetof(foreign_plan, err_no) == FP_ERRNO_OFFSET);
static_assert(offsetof(foreign_plan, last_error) == FP_LAST_ERROR_OFFSET);
static_assert(offsetof(foreign_plan, errors) == FP_ERRORS_OFFSET);
static_assert(sizeof(foreign_plan) == FP_SIZE);

// Makes the call (System V). The caller runs with the heap held and a
// c_call_record bracketing its native frames; with release set the heap is
// released after the argument set-up and taken back after the error words
// are read. When the caller wants them, errno and the last error are
// cleared just before the call and captured right after it, before the
// take-back (which may wait).
extern "C" void zyl_ff_execute(foreign_plan* plan);
