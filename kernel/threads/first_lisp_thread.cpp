// The first Lisp thread, on both start-up roads: the launcher's thread,
// already registered as the first thread record, becomes a Lisp thread and
// calls the world's start function (the function of the symbol in cell
// nil - 0x9e1) with the first thread object and the road flag: 0 after a
// cold build (which first loads sys/startup.fasl), fixnum 1 in a restored
// image.
//
// Invariants:
// - Every Lisp object made here is made inside a native body (its frame is
//   a root) and stored at once into the thread record or a global cell.
// - The Lisp stack of the first thread begins at first_lisp_thread_init's
//   frame: its call-record chain ends there (a bottom record, previous -1),
//   and the frame address is the thread's stack base and cell nil - 0x131.
// - A start function that returns ends the process with status 0 on either
//   road (the first thread's end is the session's end); a cell nil - 0x9e1
//   that holds no symbol with a defined function is reported and ends the
//   process with status 1.
#include <atomic>
#include <cstdio>
#include <ctime>

#include "c_call_record.h"
#include "global_table.h"
#include "kernel/alloc/cons_pages.h"
#include "kernel/alloc/native_body.h"
#include "kernel/calls/native_entry.h"
#include "kernel/fasl/cold_build_start.h"
#include "kernel/os/kernel_messages.h"
#include "kernel/startup/cold_build.h"
#include "kernel/startup/kernel_entry.h"
#include "kernel/startup/startup_profiling.h"
#include "kernel/startup/static_functions.h"
#include "kernel/threads/stop_the_world.h"
#include "kernel/threads/thread_cells.h"
#include "kernel/threads/thread_registry.h"
#include "threadctl_offsets.h"
#include "type_table.h"

extern "C" {
extern uint64_t ucl_start_argsave, ucl_start_prof;
extern uint64_t str_file;
uint64_t lstackbase_sp = 0;
void zyl_ensure_binding_stack(threadctl* r);
void first_lisp_thread_init(void);
lisp_obj first_lisp_thread(lisp_obj flag);
void startup_lisp(void);
}

using namespace lisp;

namespace {

constexpr unsigned kStackBaseCell = 0x131;
constexpr unsigned kReadyThreadCell = 0x9e9;
constexpr unsigned kMarkerListSlot = 12;

uint64_t& word(uint64_t a) { return *reinterpret_cast<uint64_t*>(a); }
threadctl* my_record() { return threadctl_from_block(get_tls_thread()); }

// The interrupt marker list and the first thread object's slots.
lisp_obj prepare_body(native_body_frame*, uint64_t tb, lisp_obj nil, uint64_t, uint64_t, uint64_t) {
  threadctl* r = threadctl_from_block(tb);
  uint64_t cell = gs_cons_cell(tb);
  word(cell) = nil;
  word(cell + 8) = nil;
  threadctl_slot(r, kMarkerListSlot) = cell + 0x11;
  r->type_symbol = global_cell(nil, GC_THREAD_SYMBOL);
  threadctl_slot(r, 17) = make_fixnum(2);
  threadctl_slot(r, 18) = 0;
  uint64_t now = uint64_t(std::time(nullptr));
  threadctl_slot(r, 21) = make_fixnum(int64_t(now));
  threadctl_slot(r, 22) = make_fixnum(0);
  threadctl_slot(r, 23) = 0;
  threadctl_slot(r, 24) = make_fixnum(1);
  r->priority = 0;
  r->binding_index = make_fixnum(r->thread_index + 1);
  r->lisp_os_id = make_fixnum(int64_t(r->os_thread_id));
  return nil;
}

[[noreturn]] void no_start_function() {
  zylfprintf(stderr, "The world has no start function (no symbol with a function in its start cell).\n");
  fflush(stderr);
  lisp_exit(1);
}

}  // namespace

extern "C" lisp_obj first_lisp_thread(lisp_obj flag) {
  lisp_obj nil = nilval;
  lisp_obj start = global_cell(nil, GC_THREAD_START_SYMBOL);
  if ((start & 15) != TAG_SYMBOL || word(start - 3) == global_cell(nil, GC_UNDEFINED_FUNCTION_OBJECT))
    no_start_function();
  lisp_obj args[2] = {thread_object_of(my_record()), flag};
  return zyl_call_lisp(start, 2, args, nullptr);
}

extern "C" void startup_lisp(void) {
  first_lisp_thread(make_fixnum(1));
  lisp_exit(0);
}

extern "C" void first_lisp_thread_init(void) {
  threadctl* r = my_record();
  lisp_obj nil = nilval;
  zyl_validate_inline_tls(first_thread);
  word(get_tls_thread() + THREAD_BLOCK_INTERRUPT_WORD_OFFSET) = 0;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  for (unsigned k : {0x3c1u, 0xa01u, 0xa11u, 0xc9u}) global_cell(nil, k) = nil;
  global_cell(nil, 0x9f1) = make_fixnum(1);
  if (!reborn) {
    global_cell(nil, GC_TRAMP_KIND) = make_fixnum(int64_t(ucl_start_argsave));
    r->bindstack = nil;
    global_cell(nil, GC_STRING_FILE) = str_file;
  }
  for (unsigned k : {unsigned(GC_BEFORE_GC_HOOKS), unsigned(GC_AFTER_GC_HOOKS), 0x231u, 0xbb1u, 0x831u})
    global_cell(nil, k) = nil;
  if (reborn) global_cell(nil, GC_BOOT_MODE) = 0;

  // cont_setstack: fresh binding, catch and call-record state.
  r->environment_cleared = 0;
  r->bindstack_top = 0;
  r->bindstack_room = make_fixnum(0x800);
  r->raw_200[0] = r->raw_200[1] = 0;
  r->catch_chain = 0;
  r->c_leaf = nil;
  zyl_ensure_binding_stack(r);
  uint64_t base = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  global_cell(nil, kStackBaseCell) = base;
  r->stack_base = base;
  lstackbase_sp = base;
  c_call_record bottom{kCallRecordChainEnd, 0, 0, nil, nil, nil};
  std::atomic_ref<int64_t>(r->clink).store(int64_t(reinterpret_cast<uint64_t>(&bottom)));
  zyl_thread_synch_lisp_to_foreign(reinterpret_cast<uint64_t>(r));

  zyl_native_body_call(prepare_body, 0, 0, 0);
  link_rs_names();
  global_cell(nilval, kReadyThreadCell) = nilval;
  if (reborn) {
    startup_lisp();
  } else {
    if (ucl_start_prof != 0) start_prof();
    start_fasl();
    first_lisp_thread(make_fixnum(0));
  }
  lisp_exit(0);
}
