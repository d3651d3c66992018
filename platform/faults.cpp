// Faults: SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGTRAP become exception records
// offered to the vectored exception handlers, on the faulting thread.
//
// Invariants:
// - Handlers live in a fixed table of slots; adding and removing write one
//   slot with atomic stores, so the signal handler reads the table without a
//   lock. Order: a handler added with `first` gets a smaller order key than
//   all before it, otherwise a larger one; the signal handler calls them by
//   ascending key.
// - The signal handlers are installed once, by the first
//   AddVectoredExceptionHandler, and remember what was installed before them.
//   A signal no handler takes (or one sent by kill rather than raised by a
//   fault) goes to that earlier handler, or takes the default action: the
//   faulting instruction runs again with the default disposition, and a trap
//   (whose instruction is already behind the pc) is raised again.
// - The handler state per thread (its alternate stack and stack bounds) is in
//   initial-exec TLS, which the signal handler reads without allocating.
// - int3 reports Rip = the int3 byte; the context of a declined exception is
//   never written back.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/memory_regions.h"
#include "platform/objects.h"
#include "platform/thread_record.h"
#include "platform/win32_faults.h"

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
constexpr size_t kAltStackSize = 256 * 1024;  // the kernel's handler runs here too
constexpr size_t kGuardSize = 4096;
constexpr size_t kStackOverflowWindow = 64 * 1024;
constexpr int kMaxHandlers = 64;
constexpr int kTrapPageFault = 14;
constexpr int kTrapGeneralProtection = 13;
constexpr int kTrapBreakpoint = 3;

struct HandlerSlot {
  std::atomic<PVECTORED_EXCEPTION_HANDLER> fn{nullptr};
  std::atomic<long> order{0};
};

HandlerSlot handler_slots[kMaxHandlers];
platform::GuardedMutex registry_mutex;  // serialises adds and removes (not the signal side)
long next_first_order = -1;  // under registry_mutex
long next_last_order = 1;    // under registry_mutex
bool signals_installed = false;
struct sigaction previous_actions[NSIG];

// Per-thread fault state.
__attribute__((tls_model("initial-exec"))) thread_local void* alt_stack_base = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local uintptr_t stack_low = 0;

// Alternate stacks of ended threads made by CreateThread, kept for the next
// threads: mapping, guarding and unmapping one per thread cost more than the
// rest of a short thread's start and end (and the unmapping interrupts every
// processor running the process). The cache holds at most kSpareAltStacks;
// the rest, and those of threads made elsewhere, are unmapped.
constexpr int kSpareAltStacks = 32;
platform::GuardedMutex spare_mutex;
void* spare_alt_stacks[kSpareAltStacks];  // under spare_mutex
int spare_count = 0;                      // under spare_mutex

void* take_alt_stack() {
  {
    std::lock_guard<platform::GuardedMutex> lock(spare_mutex);
    if (spare_count > 0) return spare_alt_stacks[--spare_count];
  }
  void* base = mmap(nullptr, kAltStackSize + kGuardSize, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  mprotect(base, kGuardSize, PROT_NONE);  // an overflow of the alternate stack faults hard
  platform_memory::host_mapping_changed();
  return base;
}

void give_alt_stack(void* base) {
  platform::ThreadRecord* self = platform::current_self;
  if (self != nullptr && self->created_here) {
    std::lock_guard<platform::GuardedMutex> lock(spare_mutex);
    if (spare_count < kSpareAltStacks) {
      spare_alt_stacks[spare_count++] = base;
      return;
    }
  }
  munmap(base, kAltStackSize + kGuardSize);
  platform_memory::host_mapping_changed();  // a query may hold it as mapped
}

struct ThreadDetacher {
  ~ThreadDetacher() { platform_thread_detach(); }
};
thread_local ThreadDetacher detacher;

bool readable_byte(uintptr_t address, uint8_t* out) {
  // The pc of a fault may itself be unreadable; let the kernel do the read.
  struct iovec local{out, 1};
  struct iovec remote{reinterpret_cast<void*>(address), 1};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 1;
}

bool privileged_opcode(uintptr_t pc) {
  uint8_t b;
  if (!readable_byte(pc, &b)) return false;
  switch (b) {
    case 0xF4:  // hlt
    case 0xFA:  // cli
    case 0xFB:  // sti
    case 0xE4: case 0xE5: case 0xE6: case 0xE7:  // in/out imm8
    case 0xEC: case 0xED: case 0xEE: case 0xEF:  // in/out dx
    case 0x6C: case 0x6D: case 0x6E: case 0x6F:  // ins/outs
      return true;
    default:
      return false;
  }
}

// Fills the record from the signal; returns false for signals that are not
// faults of this thread (sent with kill and the like).
bool make_record(int sig, const siginfo_t* info, const ucontext_t* uc, EXCEPTION_RECORD* rec,
                 CONTEXT* context) {
  if (info->si_code <= 0) return false;  // SI_USER, SI_QUEUE, SI_TKILL: not a fault
  std::memset(rec, 0, sizeof *rec);
  const greg_t* g = uc->uc_mcontext.gregs;
  uintptr_t pc = static_cast<uintptr_t>(g[REG_RIP]);
  uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
  rec->ExceptionAddress = reinterpret_cast<LPVOID>(pc);
  switch (sig) {
    case SIGSEGV: {
      long trapno = g[REG_TRAPNO];
      if (trapno == kTrapPageFault || info->si_code == SEGV_MAPERR || info->si_code == SEGV_ACCERR) {
        long err = g[REG_ERR];
        ULONG_PTR kind = (err & 0x10) ? EXCEPTION_EXECUTE_FAULT
                         : (err & 0x2) ? EXCEPTION_WRITE_FAULT
                                       : EXCEPTION_READ_FAULT;
        bool overflow = stack_low != 0 && address + kStackOverflowWindow >= stack_low &&
                        address < stack_low + kStackOverflowWindow;
        rec->ExceptionCode = overflow ? EXCEPTION_STACK_OVERFLOW : EXCEPTION_ACCESS_VIOLATION;
        rec->NumberParameters = 2;
        rec->ExceptionInformation[0] = kind;
        rec->ExceptionInformation[1] = address;
      } else if (trapno == kTrapGeneralProtection && privileged_opcode(pc)) {
        rec->ExceptionCode = EXCEPTION_PRIV_INSTRUCTION;
      } else {
        // General protection (int n, non-canonical address): no address known.
        rec->ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
        rec->NumberParameters = 2;
        rec->ExceptionInformation[0] = EXCEPTION_READ_FAULT;
        rec->ExceptionInformation[1] = ~ULONG_PTR{0};
      }
      break;
    }
    case SIGBUS:
      if (info->si_code == BUS_ADRALN) {
        rec->ExceptionCode = EXCEPTION_DATATYPE_MISALIGNMENT;
      } else {
        rec->ExceptionCode = EXCEPTION_IN_PAGE_ERROR;
        rec->NumberParameters = 3;
        rec->ExceptionInformation[0] = (g[REG_ERR] & 0x2) ? EXCEPTION_WRITE_FAULT : EXCEPTION_READ_FAULT;
        rec->ExceptionInformation[1] = address;
      }
      break;
    case SIGILL:
      rec->ExceptionCode =
          info->si_code == ILL_PRVOPC ? EXCEPTION_PRIV_INSTRUCTION : EXCEPTION_ILLEGAL_INSTRUCTION;
      break;
    case SIGFPE:
      switch (info->si_code) {
        case FPE_INTDIV: rec->ExceptionCode = EXCEPTION_INT_DIVIDE_BY_ZERO; break;
        case FPE_INTOVF: rec->ExceptionCode = EXCEPTION_INT_OVERFLOW; break;
        case FPE_FLTDIV: rec->ExceptionCode = EXCEPTION_FLT_DIVIDE_BY_ZERO; break;
        case FPE_FLTOVF: rec->ExceptionCode = EXCEPTION_FLT_OVERFLOW; break;
        case FPE_FLTUND: rec->ExceptionCode = EXCEPTION_FLT_UNDERFLOW; break;
        case FPE_FLTRES: rec->ExceptionCode = EXCEPTION_FLT_INEXACT_RESULT; break;
        case FPE_FLTSUB: rec->ExceptionCode = EXCEPTION_FLT_STACK_CHECK; break;
        default: rec->ExceptionCode = EXCEPTION_FLT_INVALID_OPERATION; break;
      }
      break;
    case SIGTRAP: {
      uint8_t b = 0;
      if (g[REG_TRAPNO] == kTrapBreakpoint || info->si_code == TRAP_BRKPT || info->si_code == SI_KERNEL) {
        // The host leaves the pc after the int3; report it at the int3.
        rec->ExceptionCode = EXCEPTION_BREAKPOINT;
        if (readable_byte(pc - 1, &b) && b == 0xCC) {
          pc -= 1;
        } else if (readable_byte(pc - 2, &b) && b == 0xCD) {
          pc -= 2;
        }
        rec->ExceptionAddress = reinterpret_cast<LPVOID>(pc);
        rec->NumberParameters = 1;
      } else {
        rec->ExceptionCode = EXCEPTION_SINGLE_STEP;
      }
      break;
    }
    default:
      return false;
  }
  platform_context_from_ucontext(context, uc, CONTEXT_FULL | CONTEXT_SEGMENTS);
  context->Rip = pc;
  return true;
}

LONG run_handlers(EXCEPTION_POINTERS* pointers) {
  // Snapshot the slots, then call by ascending order key.
  PVECTORED_EXCEPTION_HANDLER fns[kMaxHandlers];
  long orders[kMaxHandlers];
  int n = 0;
  for (HandlerSlot& slot : handler_slots) {
    PVECTORED_EXCEPTION_HANDLER fn = slot.fn.load(std::memory_order_acquire);
    if (fn == nullptr) continue;
    long order = slot.order.load(std::memory_order_relaxed);
    int i = n++;
    while (i > 0 && orders[i - 1] > order) {
      fns[i] = fns[i - 1];
      orders[i] = orders[i - 1];
      --i;
    }
    fns[i] = fn;
    orders[i] = order;
  }
  for (int i = 0; i < n; ++i)
    if (fns[i](pointers) == EXCEPTION_CONTINUE_EXECUTION) return EXCEPTION_CONTINUE_EXECUTION;
  return EXCEPTION_CONTINUE_SEARCH;
}

void chain(int sig, siginfo_t* info, void* ucontext) {
  const struct sigaction& prev = previous_actions[sig];
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction != nullptr) {
      prev.sa_sigaction(sig, info, ucontext);
      return;
    }
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
    return;
  }
  // Default action. A fault runs its instruction again and meets the default
  // disposition; a trap or a sent signal is raised once more.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  if (sig == SIGTRAP || info->si_code <= 0) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
  }
}

void fault_handler(int sig, siginfo_t* info, void* ucontext) {
  int saved_errno = errno;
  auto* uc = static_cast<ucontext_t*>(ucontext);
  EXCEPTION_RECORD record;
  CONTEXT context;
  if (make_record(sig, info, uc, &record, &context)) {
    EXCEPTION_POINTERS pointers{&record, &context};
    if (run_handlers(&pointers) == EXCEPTION_CONTINUE_EXECUTION) {
      platform_context_to_ucontext(uc, &context);
      errno = saved_errno;
      return;
    }
  }
  chain(sig, info, ucontext);
  errno = saved_errno;
}

void install_signals_locked() {
  if (signals_installed) return;
  for (int sig : kFaultSignals) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = fault_handler;
    // SA_NODEFER: a fault inside a handler (a probe of memory) is offered to
    // the handlers again rather than killing the process.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, &previous_actions[sig]);
  }
  signals_installed = true;
}

}  // namespace

ZYL_PLATFORM_API LPVOID AddVectoredExceptionHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER handler) {
  if (handler == nullptr) {
    platform_fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  platform_thread_attach();
  std::lock_guard<platform::GuardedMutex> lock(registry_mutex);
  for (HandlerSlot& slot : handler_slots) {
    if (slot.fn.load(std::memory_order_relaxed) != nullptr) continue;
    slot.order.store(first ? next_first_order-- : next_last_order++, std::memory_order_relaxed);
    slot.fn.store(handler, std::memory_order_release);
    install_signals_locked();
    return &slot;
  }
  platform_fail(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

ZYL_PLATFORM_API ULONG RemoveVectoredExceptionHandler(LPVOID cookie) {
  std::lock_guard<platform::GuardedMutex> lock(registry_mutex);
  for (HandlerSlot& slot : handler_slots) {
    if (&slot != cookie) continue;
    return slot.fn.exchange(nullptr, std::memory_order_acq_rel) != nullptr ? 1 : 0;
  }
  return 0;
}

ZYL_PLATFORM_API BOOL platform_thread_attach(void) {
  (void)&detacher;  // registers the thread's clean-up on first use
  if (alt_stack_base != nullptr) return TRUE;
  void* base = take_alt_stack();
  if (base == nullptr) return platform_fail_errno(errno);
  stack_t ss;
  ss.ss_sp = static_cast<char*>(base) + kGuardSize;
  ss.ss_size = kAltStackSize;
  ss.ss_flags = 0;
  if (sigaltstack(&ss, nullptr) != 0) {
    int err = errno;
    give_alt_stack(base);
    return platform_fail_errno(err);
  }
  alt_stack_base = base;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* low;
    size_t size;
    if (pthread_attr_getstack(&attr, &low, &size) == 0) stack_low = reinterpret_cast<uintptr_t>(low);
    pthread_attr_destroy(&attr);
  }
  return TRUE;
}

ZYL_PLATFORM_API void platform_thread_detach(void) {
  if (alt_stack_base == nullptr) return;
  stack_t ss;
  std::memset(&ss, 0, sizeof ss);
  ss.ss_flags = SS_DISABLE;
  sigaltstack(&ss, nullptr);
  give_alt_stack(alt_stack_base);
  alt_stack_base = nullptr;
  stack_low = 0;
}
