// The Lisp world's doors to child processes: sy_run_shell2 (system call
// 100), rs_sy_wait (system call 13, a Lisp-convention entry) and the native
// waits beside them.
//
// Invariants:
// - Lisp strings are copied into native memory while the heap is kept; the
//   heap is released only after that, around the start or the wait, so a
//   collection that moves the strings meanwhile changes nothing.
// - Words 1 to 4 of the thread's mv_slots are nil unless a start filled
//   them: the pid (or the exit code with wait), then the pipes' pseudofds.
// - Operands of the wrong kind give the system's codes (2: nothing could be
//   started, 5: a stream could not be set up), never a guess.
#include <cstring>
#include <string>

#include "global_table.h"
#include "kernel/os/child_processes.h"
#include "platform/win32_text.h"
#include "runtime_entry.h"
#include "threadctl.h"
#include "type_table.h"

using namespace lisp;

extern __thread uint64_t lisp_thread_block_slot __attribute__((tls_model("initial-exec")));

extern "C" {
void zyl_thread_synch_lisp_to_foreign(uint64_t threadctl);
void zyl_thread_synch_foreign_to_lisp(uint64_t threadctl);
}

namespace {

constexpr uint8_t kTypeNothingToRun = 0x6f;
constexpr size_t kDirectoryLimit = 4096;

template <class F>
auto released(threadctl* r, F&& f) {
  zyl_thread_synch_lisp_to_foreign(reinterpret_cast<uint64_t>(r));
  auto v = f();
  zyl_thread_synch_foreign_to_lisp(reinterpret_cast<uint64_t>(r));
  return v;
}

uint8_t type_of(lisp_obj x) {
  if (!otherp(x)) return 0;
  return header_type(object_words(x)[0]);
}

// A byte vector's bytes, or a string's characters as UTF-8; false for any
// other object.
bool copy_text(lisp_obj x, std::string* out) {
  uint8_t type = type_of(x);
  if (type == 0) return false;
  const uint64_t* start = object_words(x);
  uint64_t n = vector_length(start);
  bool is_long = long_form_p(type);
  const char* data = reinterpret_cast<const char*>(start + (is_long ? 2 : 1));
  if (type == TYPE_SHORT_UB8_VECTOR || type == 0x7d) {
    out->assign(data, n);
    return true;
  }
  if (type != TYPE_SHORT_STRING && type != TYPE_LONG_STRING) return false;
  const char16_t* units = reinterpret_cast<const char16_t*>(data);
  out->clear();
  if (n == 0) return true;
  int bytes = WideCharToMultiByte(CP_ACP, 0, units, int(n), nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return false;
  out->resize(size_t(bytes));
  WideCharToMultiByte(CP_ACP, 0, units, int(n), out->data(), bytes, nullptr, nullptr);
  return true;
}

threadctl* current_record() {
  uint64_t block = lisp_thread_block_slot;
  return block ? threadctl_from_block(block) : nullptr;
}

}  // namespace

extern "C" lisp_obj sy_run_shell2(lisp_obj command, lisp_obj wait, lisp_obj stdin_spec, lisp_obj stdout_spec,
                                  lisp_obj stderr_spec, lisp_obj, lisp_obj environment, int64_t directory) {
  lisp_obj nil = nilval;
  threadctl* r = current_record();
  if (r != nullptr)
    for (int i = 1; i <= 4; ++i) r->mv_slots[i] = nil;
  if (type_of(command) == kTypeNothingToRun) return make_fixnum(kRunNotRun);
  std::string line, env, dir;
  if (!copy_text(command, &line)) return make_fixnum(kRunCreateFailed);
  if (!fixnump(stdin_spec) || !fixnump(stdout_spec) || !fixnump(stderr_spec)) return make_fixnum(kRunSetupFailed);
  bool with_env = environment != nil;
  if (with_env && !copy_text(environment, &env)) return make_fixnum(kRunSetupFailed);
  if (directory != 0) {
    const char* d = reinterpret_cast<const char*>(directory);
    dir.assign(d, strnlen(d, kDirectoryLimit));
  }
  run_child_result out;
  auto start = [&] {
    return run_child(line.data(), line.size(), wait != nil, int(fixnum_value(stdin_spec)),
                     int(fixnum_value(stdout_spec)), int(fixnum_value(stderr_spec)), with_env ? env.data() : nullptr,
                     env.size(), directory ? dir.c_str() : nullptr, &out);
  };
  int result = r ? released(r, start) : start();
  if (result == kRunStarted && r != nullptr) {
    r->mv_slots[1] = make_fixnum(out.pid_or_code);
    for (int i = 0; i < 3; ++i)
      if (out.pipes[i] >= 0) r->mv_slots[2 + i] = make_fixnum(out.pipes[i]);
  }
  return make_fixnum(result);
}

extern "C" lisp_obj sy_run_shell(lisp_obj command, lisp_obj wait, lisp_obj stdin_spec, lisp_obj stdout_spec,
                                 lisp_obj stderr_spec, lisp_obj show, lisp_obj environment) {
  return sy_run_shell2(command, wait, stdin_spec, stdout_spec, stderr_spec, show, environment, 0);
}

// Callable by name only: slot 1 gets the pid; the result is the exit code, nil
// for a polled child still running, 0 for a polled wait that finds none.
extern "C" lisp_obj sy_wait(lisp_obj pid, lisp_obj nohang) {
  lisp_obj nil = nilval;
  threadctl* r = current_record();
  if (!fixnump(pid)) return nil;
  int64_t code = 0, who = fixnum_value(pid);
  auto wait = [&] { return child_wait(fixnum_value(pid), nohang != nil, &code, &who); };
  int got = r ? released(r, wait) : wait();
  if (r != nullptr) r->mv_slots[1] = make_fixnum(who);
  if (got == 1) return make_fixnum(code);
  bool any = fixnum_value(pid) == 0 || fixnum_value(pid) == -1;
  if (got == 0) return any ? make_fixnum(0) : nil;
  return nil;
}

// rs_sy_wait(pid, nohang): nil when there is no such child (or no child at
// all); else the exit code (nil while a polled child runs), the pid, nil.
extern "C" lisp_obj rs_sy_wait_body(entry_frame* f, uint64_t block, lisp_obj nil) {
  lisp_obj pid = f->nargs() > 0 ? f->arg(0) : nil;
  bool nohang = f->nargs() > 1 && f->arg(1) != nil;
  if (!fixnump(pid) || child_count() == 0) return nil;
  int64_t wanted = fixnum_value(pid), code = 0, who = wanted;
  threadctl* r = threadctl_from_block(block);
  int got = released(r, [&] { return child_wait(wanted, nohang, &code, &who); });
  if (got < 0) return nil;
  bool any = wanted == 0 || wanted == -1;
  if (got == 0) {
    if (any) return nil;  // no child has ended
    set_values(f, {nil, make_fixnum(who), nil}, nil);
    return nil;
  }
  set_values(f, {make_fixnum(code), make_fixnum(who), nil}, nil);
  return make_fixnum(code);
}
