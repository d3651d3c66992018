// Foreign names bound late: the lookup behind bind_and_call, the binding of
// an entry_vec by its name over the module handles Lisp lists, the lookup
// runtime entry, and the missing-function path.
//
// Invariants:
// - sy_quicksym looks a Lisp string up with the platform's GetProcAddress,
//   which refuses unknown handles. A name that does not fit the 16384-byte
//   buffer, or that holds a NUL, is not found: it is never cut to another
//   name.
// - bind_and_call_lookup runs on the calling thread with the native call's
//   record newest (its entry_vec word names the vector). It takes the heap
//   for the lookup when the caller had released it and gives it back after;
//   a caller that kept the heap (flag 0x2) keeps it. errno (both words) and
//   the last error are as the caller left them when it returns.
// - Only raw words are stored into an entry_vec (address, handle, offset):
//   no store barrier is needed.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "c_call_record.h"
#include "global_table.h"
#include "kernel/calls/foreign_values.h"
#include "kernel/calls/native_entry.h"
#include "kernel/threads/thread_registry.h"
#include "platform/win32_base.h"
#include "platform/win32_crt.h"
#include "platform/win32_modules.h"
#include "runtime_entry.h"
#include "threadctl.h"

using namespace lisp;
using namespace foreign_values;

extern "C" size_t strtobufa(lisp_obj string, char* buffer, size_t size);
extern "C" uint64_t* symbol_locative(uint64_t symbol);
extern "C" void zyl_thread_synch_lisp_to_foreign(uint64_t threadctl);
extern "C" void zyl_thread_synch_foreign_to_lisp(uint64_t threadctl);
extern "C" void lisp_missing_stub();
extern "C" void method_tramp1();
extern "C" void method_tramp2();
extern "C" void method_tramp3();
extern "C" void method_tramp4();

namespace {

constexpr size_t kNameBuffer = 16384;
constexpr unsigned kModuleHandles = 0x521;
constexpr unsigned kMissingFunctionHandler = 0x1d1;
constexpr unsigned kEvName = 1, kEvAddress = 2, kEvModule = 3, kEvFlags = 4, kEvMethod = 5;
constexpr uint64_t kMethodKind = 0x70, kAlwaysLookUp = 0x100;

uint64_t* ev_words(lisp_obj ev) { return object_words(ev); }

lisp_obj car(lisp_obj c) { return *reinterpret_cast<lisp_obj*>(c - 0x11); }
lisp_obj cdr(lisp_obj c) { return *reinterpret_cast<lisp_obj*>(c - 0x9); }

// A handle as Lisp lists it: a fixnum or a bignum, else the word itself.
uint64_t handle_word(lisp_obj h) {
  if (fixnump(h)) return uint64_t(fixnum_value(h));
  if (otherp(h) && type_of(h) == TYPE_BIGNUM) return bignum_low(h);
  return h;
}

c_call_record* newest_record(uint64_t tb) {
  return reinterpret_cast<c_call_record*>(threadctl_from_block(tb)->clink);
}

// Holds the heap for a scope when the thread had released it.
bool take_heap_if_released(uint64_t tb) {
  int64_t s = std::atomic_ref<int64_t>(threadctl_from_block(tb)->gcstate).load();
  if (s == GCSTATE_LISPING || s == GCSTATE_BLOCKING_GC) return false;
  zyl_thread_synch_foreign_to_lisp(tb + 0x40);
  return true;
}
void give_heap_back(uint64_t tb, bool took) {
  if (took) zyl_thread_synch_lisp_to_foreign(tb + 0x40);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* sy_quicksym(void* module, lisp_obj name) {
  char buffer[kNameBuffer + 16];
  size_t n = strtobufa(name, buffer, sizeof buffer);
  if (n >= kNameBuffer || std::strlen(buffer) != n) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), buffer));
}

// Words 2, 3 and 5 of ev from its flags and name.
lisp_obj rs_update_entry_vec(lisp_obj ev) {
  lisp_obj nil = globs[1];
  uint64_t* w = ev_words(ev);
  uint64_t flags = fixnump(w[kEvFlags]) ? uint64_t(fixnum_value(w[kEvFlags])) : 0;
  uint64_t kind = flags & kMethodKind;
  uint64_t address = 0, handle = 0;
  if (kind != 0 && !(flags & kAlwaysLookUp)) {
    static void (*const kTramps[])() = {method_tramp1, method_tramp2, method_tramp3, method_tramp4};
    address = kind <= 0x40 ? reinterpret_cast<uint64_t>(kTramps[(kind >> 4) - 1])
                           : reinterpret_cast<uint64_t>(&lisp_missing_stub);
  } else {
    lisp_obj sym = *reinterpret_cast<lisp_obj*>(nil - kModuleHandles);
    lisp_obj list = tag_of(sym) == TAG_SYMBOL ? lisp_obj(*symbol_locative(sym)) : nil;
    for (size_t guard = 0; consp(list) && guard < 4096; list = cdr(list), ++guard) {
      uint64_t h = handle_word(car(list));
      if (void* a = sy_quicksym(reinterpret_cast<void*>(h), w[kEvName])) {
        address = reinterpret_cast<uint64_t>(a);
        handle = h;
        break;
      }
    }
    if (!address) address = reinterpret_cast<uint64_t>(&lisp_missing_stub), handle = 0;
    if (flags & kAlwaysLookUp) handle = 0;
  }
  w[kEvAddress] = address;
  w[kEvModule] = handle;
  if (kind == 0) w[kEvMethod] = address;
  return ev;
}

// From bind_and_call, the heap held: binds the entry_vec of the newest
// record and gives it back.
lisp_obj update_entry_vec_smp() {
  uint64_t tb = get_tls_thread();
  take_heap_if_released(tb);
  return rs_update_entry_vec(lisp_obj(newest_record(tb)->entry_vec));
}

uint64_t bind_and_call_lookup() {
  int saved_errno = errno;
  int saved_crt = *_errno();
  DWORD saved_last = GetLastError();
  uint64_t tb = get_tls_thread();
  bool took = take_heap_if_released(tb);
  lisp_obj ev = lisp_obj(newest_record(tb)->entry_vec);
  uint64_t* w = ev_words(ev);
  void* found = w[kEvModule] ? sy_quicksym(reinterpret_cast<void*>(w[kEvModule]), w[kEvName]) : nullptr;
  if (found)
    w[kEvAddress] = reinterpret_cast<uint64_t>(found);
  else
    ev = update_entry_vec_smp();
  uint64_t target = ev_words(ev)[kEvAddress];
  give_heap_back(tb, took);
  SetLastError(saved_last);
  *_errno() = saved_crt;
  errno = saved_errno;
  return target;
}

// Reached through lisp_missing_stub by a call whose entry_vec names a
// function no module supplies: the handler gets the entry_vec; its value is
// the call's raw result.
uint64_t lisp_missing_stub_x() {
  uint64_t tb = get_tls_thread();
  if (!tb) return 0;
  bool took = take_heap_if_released(tb);
  lisp_obj nil = globs[1];
  lisp_obj ev = lisp_obj(newest_record(tb)->entry_vec);
  lisp_obj handler = *reinterpret_cast<lisp_obj*>(nil - kMissingFunctionHandler);
  uint64_t v = zyl_call_lisp(handler, 1, &ev, nullptr);
  give_heap_back(tb, took);
  return v;
}

// do_quicksym(handle, name): the address, or nil when no such name.
lisp_obj do_quicksym_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  if (f->nargs() != 2)
    return raise_internal_error(tb, InternalError::RuntimeArgCount, {make_fixnum(int64_t(f->nargs()))});
  void* a = sy_quicksym(reinterpret_cast<void*>(handle_word(f->arg(0))), f->arg(1));
  return a ? reinterpret_cast<uint64_t>(a) : nil;
}

}  // extern "C"
