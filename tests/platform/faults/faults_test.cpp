// Faults and trap bytes reach vectored handlers as exception records with
// the right codes and addresses, and resume at an edited context.
#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "tests/platform/faults/fault_sites.h"

namespace {

// What the handler saw of the last exception, and how to resume it.
struct Seen {
  DWORD code = 0;
  void* address = nullptr;
  DWORD parameters = 0;
  ULONG_PTR info0 = 0, info1 = 0;
  DWORD64 rip = 0;
  int count = 0;
};

const char* expected_site = nullptr;   // the handler takes only this site
const char* resume_at = nullptr;
Seen seen;

LONG site_handler(EXCEPTION_POINTERS* p) {
  EXCEPTION_RECORD* r = p->ExceptionRecord;
  if (r->ExceptionAddress != expected_site) return EXCEPTION_CONTINUE_SEARCH;
  seen.code = r->ExceptionCode;
  seen.address = r->ExceptionAddress;
  seen.parameters = r->NumberParameters;
  seen.info0 = r->ExceptionInformation[0];
  seen.info1 = r->ExceptionInformation[1];
  seen.rip = p->ContextRecord->Rip;
  ++seen.count;
  p->ContextRecord->Rip = reinterpret_cast<DWORD64>(resume_at);
  p->ContextRecord->Rax = 1234;
  double value = 2.5;
  std::memcpy(&p->ContextRecord->FltSave.XmmRegisters[0].Low, &value, sizeof value);
  return EXCEPTION_CONTINUE_EXECUTION;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cookie_ = AddVectoredExceptionHandler(1, site_handler);
    ASSERT_NE(cookie_, nullptr);
    guarded_ = static_cast<char*>(VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(guarded_, nullptr);
    seen = Seen{};
  }
  void TearDown() override {
    EXPECT_EQ(RemoveVectoredExceptionHandler(cookie_), 1u);
    VirtualFree(guarded_, 0, MEM_RELEASE);
  }
  void expect(const char* site, const char* resume) {
    expected_site = site;
    resume_at = resume;
    seen = Seen{};
  }
  void* cookie_ = nullptr;
  char* guarded_ = nullptr;
};

TEST_F(FaultTest, EachFaultArrivesWithItsCodeAddressAndResumesAtTheEditedPc) {
  long* bad = reinterpret_cast<long*>(guarded_ + 0x18);
  struct Case {
    const char* name;
    long (*run)(long*);
    const char* site;
    const char* resume;
    DWORD code;
    DWORD parameters;
    ULONG_PTR info0, info1;
  } table[] = {
      {"int3", [](long*) { return fault_breakpoint(); }, fault_breakpoint_site, fault_breakpoint_resume,
       EXCEPTION_BREAKPOINT, 1, 0, 0},
      {"load", [](long* p) { return fault_load(p); }, fault_load_site, fault_load_resume,
       EXCEPTION_ACCESS_VIOLATION, 2, EXCEPTION_READ_FAULT, reinterpret_cast<ULONG_PTR>(bad)},
      {"store", [](long* p) { fault_store(p); return 1234L; }, fault_store_site, fault_store_resume,
       EXCEPTION_ACCESS_VIOLATION, 2, EXCEPTION_WRITE_FAULT, reinterpret_cast<ULONG_PTR>(bad)},
      {"ud2", [](long*) { return fault_ud2(); }, fault_ud2_site, fault_ud2_resume,
       EXCEPTION_ILLEGAL_INSTRUCTION, 0, 0, 0},
      {"trap byte", [](long*) { return fault_trap_byte(); }, fault_trap_byte_site, fault_trap_byte_resume,
       EXCEPTION_ILLEGAL_INSTRUCTION, 0, 0, 0},
      {"int n", [](long*) { return fault_int_n(); }, fault_int_n_site, fault_int_n_resume,
       EXCEPTION_ACCESS_VIOLATION, 2, EXCEPTION_READ_FAULT, ~ULONG_PTR{0}},
      {"divide", [](long*) { return fault_divide(5); }, fault_divide_site, fault_divide_resume,
       EXCEPTION_INT_DIVIDE_BY_ZERO, 0, 0, 0},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    expect(c.site, c.resume);
    long result = c.run(bad);
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(seen.code, c.code);
    EXPECT_EQ(seen.address, c.site);
    EXPECT_EQ(seen.rip, reinterpret_cast<DWORD64>(c.site));
    EXPECT_EQ(seen.parameters, c.parameters);
    if (c.parameters >= 2) {
      EXPECT_EQ(seen.info0, c.info0);
      EXPECT_EQ(seen.info1, c.info1);
    }
    EXPECT_EQ(result, 1234) << "rax edited in the context comes back";
  }
}

TEST_F(FaultTest, TrapBytesInExecutableHeapCodeReportTheirOwnAddress) {
  // Each trap form alone in a small routine of RWX heap memory, followed by
  // a return; the handler resumes after the trap form.
  unsigned char* code = static_cast<unsigned char*>(
      VirtualAlloc(nullptr, 65536, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
  ASSERT_NE(code, nullptr);
  struct Case {
    std::vector<unsigned char> bytes;
    DWORD code;
  };
  std::vector<Case> table;
  for (unsigned char b : {0x06, 0x07, 0x0E, 0x16, 0x17, 0x1E, 0x1F, 0x27, 0x2F, 0x37, 0x3F})
    table.push_back({{b}, EXCEPTION_ILLEGAL_INSTRUCTION});
  table.push_back({{0x0F, 0x0B}, EXCEPTION_ILLEGAL_INSTRUCTION});  // ud2
  table.push_back({{0xCD, 0x40}, EXCEPTION_ACCESS_VIOLATION});     // int n
  table.push_back({{0xCC}, EXCEPTION_BREAKPOINT});
  table.push_back({{0xF4}, EXCEPTION_PRIV_INSTRUCTION});           // hlt
  for (size_t i = 0; i < table.size(); ++i) {
    const Case& c = table[i];
    unsigned char* at = code + 16 * i;
    std::memcpy(at, c.bytes.data(), c.bytes.size());
    at[c.bytes.size()] = 0xC3;  // ret
    SCOPED_TRACE(static_cast<int>(c.bytes[0]));
    expect(reinterpret_cast<char*>(at), reinterpret_cast<char*>(at + c.bytes.size()));
    reinterpret_cast<void (*)()>(at)();
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(seen.code, c.code);
    EXPECT_EQ(seen.rip, reinterpret_cast<DWORD64>(at));
  }
  VirtualFree(code, 0, MEM_RELEASE);
}

TEST(FaultThreads, AThreadsAlternateStackGoesWithTheThread) {
  void* alt = nullptr;
  std::thread t([&] {
    ASSERT_TRUE(platform_thread_attach());
    ASSERT_TRUE(platform_thread_attach());  // once is enough
    stack_t ss;
    ASSERT_EQ(sigaltstack(nullptr, &ss), 0);
    EXPECT_EQ(ss.ss_flags & SS_DISABLE, 0);
    EXPECT_GE(ss.ss_size, 64u * 1024);
    alt = ss.ss_sp;
  });
  t.join();
  ASSERT_NE(alt, nullptr);
  MEMORY_BASIC_INFORMATION mbi;
  ASSERT_EQ(VirtualQuery(alt, &mbi, sizeof mbi), sizeof mbi);
  EXPECT_EQ(mbi.State, MEM_FREE);
}

// A query made while a thread's alternate stack is mapped (which reads the
// host's map) does not keep it mapped for the next one once the thread ended.
TEST(FaultThreads, AnEndedThreadsAlternateStackIsFreeToTheNextQuery) {
  void* alt = nullptr;
  std::thread t([&] {
    ASSERT_TRUE(platform_thread_attach());
    stack_t ss;
    ASSERT_EQ(sigaltstack(nullptr, &ss), 0);
    alt = ss.ss_sp;
    MEMORY_BASIC_INFORMATION mbi;
    ASSERT_EQ(VirtualQuery(alt, &mbi, sizeof mbi), sizeof mbi);
    EXPECT_EQ(mbi.State, MEM_COMMIT);
  });
  t.join();
  ASSERT_NE(alt, nullptr);
  MEMORY_BASIC_INFORMATION mbi;
  ASSERT_EQ(VirtualQuery(alt, &mbi, sizeof mbi), sizeof mbi);
  EXPECT_EQ(mbi.State, MEM_FREE);
}

// Threads made by CreateThread come and go often: an ended one's alternate
// stack is kept for the next one rather than unmapped and mapped again.
TEST(FaultThreads, ACreatedThreadTakesOverAnEndedOnesAlternateStack) {
  struct Local {
    static DWORD record(LPVOID out) {
      stack_t ss;
      if (sigaltstack(nullptr, &ss) == 0 && (ss.ss_flags & SS_DISABLE) == 0)
        *static_cast<void**>(out) = ss.ss_sp;
      return 0;
    }
  };
  ASSERT_TRUE(platform_thread_attach());  // this thread's own first, so it takes none of theirs
  void* alt[2] = {nullptr, nullptr};
  for (void*& a : alt) {
    HANDLE h = CreateThread(nullptr, 0, Local::record, &a, 0, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    CloseHandle(h);
  }
  ASSERT_NE(alt[0], nullptr);
  EXPECT_EQ(alt[1], alt[0]);
  MEMORY_BASIC_INFORMATION mbi;
  ASSERT_EQ(VirtualQuery(alt[1], &mbi, sizeof mbi), sizeof mbi);
  EXPECT_NE(mbi.State, MEM_FREE) << "kept for the next thread";
}

TEST_F(FaultTest, FloatingPointStateEditedInTheContextIsRestored) {
  expect(fault_xmm_site, fault_xmm_resume);
  EXPECT_EQ(fault_xmm(reinterpret_cast<long*>(guarded_)), 2.5);
  EXPECT_EQ(seen.count, 1);
}

TEST_F(FaultTest, ExecutingANonExecutablePageIsAnExecuteFault) {
  // The pc is the bad address itself; the handler returns to the caller.
  struct Local {
    static LONG handler(EXCEPTION_POINTERS* p) {
      EXCEPTION_RECORD* r = p->ExceptionRecord;
      if (r->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || r->ExceptionInformation[0] != EXCEPTION_EXECUTE_FAULT)
        return EXCEPTION_CONTINUE_SEARCH;
      seen.info1 = r->ExceptionInformation[1];
      seen.address = r->ExceptionAddress;
      p->ContextRecord->Rip = reinterpret_cast<DWORD64>(fault_guard_landing);
      return EXCEPTION_CONTINUE_EXECUTION;
    }
  };
  void* cookie = AddVectoredExceptionHandler(0, Local::handler);
  auto target = reinterpret_cast<long (*)(long)>(guarded_ + 64);
  EXPECT_EQ(fault_call_guarded(target, 0), -1);
  EXPECT_EQ(seen.address, guarded_ + 64);
  EXPECT_EQ(seen.info1, reinterpret_cast<ULONG_PTR>(guarded_ + 64));
  RemoveVectoredExceptionHandler(cookie);
}

TEST_F(FaultTest, HandlersRunInOrderAndADeclinedFaultReachesTheNext) {
  static int order[4];
  static int calls;
  struct Local {
    static LONG decline_a(EXCEPTION_POINTERS*) { order[calls++] = 1; return EXCEPTION_CONTINUE_SEARCH; }
    static LONG decline_b(EXCEPTION_POINTERS*) { order[calls++] = 2; return EXCEPTION_CONTINUE_SEARCH; }
  };
  calls = 0;
  // site_handler was added first; a is put in front of it, b behind it.
  void* a = AddVectoredExceptionHandler(1, Local::decline_a);
  void* b = AddVectoredExceptionHandler(0, Local::decline_b);
  expect(fault_breakpoint_site, fault_breakpoint_resume);
  EXPECT_EQ(fault_breakpoint(), 1234);
  EXPECT_EQ(calls, 1);  // a declined, site_handler took it, b never ran
  EXPECT_EQ(order[0], 1);
  RemoveVectoredExceptionHandler(a);
  RemoveVectoredExceptionHandler(b);
  EXPECT_EQ(RemoveVectoredExceptionHandler(a), 0u);
}

// Recursion until the stack overflows, and the handler that lands it.
struct Overflow {
  static inline long depth = 0;
  static long recurse(long n) {
    volatile char pad[512];
    pad[0] = static_cast<char>(n);
    depth = n;
    if (n < 0) return 0;  // never: keeps the compiler from calling it endless
    return recurse(n + 1) + pad[0];
  }
  static LONG handler(EXCEPTION_POINTERS* p) {
    if (p->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW) return EXCEPTION_CONTINUE_SEARCH;
    seen.code = EXCEPTION_STACK_OVERFLOW;
    p->ContextRecord->Rip = reinterpret_cast<DWORD64>(fault_guard_landing);
    return EXCEPTION_CONTINUE_EXECUTION;
  }
};

TEST_F(FaultTest, FaultsOnOtherThreadsAndStackOverflowUseTheAlternateStack) {
  using Local = Overflow;
  long& depth = Overflow::depth;
#if defined(ZYL_SANITIZE_address)
  GTEST_SKIP() << "AddressSanitizer owns stack overflow reporting";
#endif
  void* cookie = AddVectoredExceptionHandler(0, Local::handler);
  long result = 0, breakpoint = 0;
  std::thread t([&] {
    ASSERT_TRUE(platform_thread_attach());
    expect(fault_breakpoint_site, fault_breakpoint_resume);
    breakpoint = fault_breakpoint();
    result = fault_call_guarded(Local::recurse, 0);
  });
  t.join();
  EXPECT_EQ(breakpoint, 1234);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(seen.code, EXCEPTION_STACK_OVERFLOW);
  EXPECT_GT(depth, 100);
  RemoveVectoredExceptionHandler(cookie);
}

TEST_F(FaultTest, AThreadThatFirstCallsInThroughAWaitSurvivesAStackOverflow) {
  // Regression: threads the layer did not start got their record on first
  // use but no alternate signal stack, so an overflow on a callback thread
  // killed the process.
  void* cookie = AddVectoredExceptionHandler(0, Overflow::handler);
  HANDLE e = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  bool alt_stack = false;
  [[maybe_unused]] long result = 0;
  std::thread t([&] {
    WaitForSingleObject(e, 0);  // the thread's first call into the layer
    stack_t ss;
    alt_stack = sigaltstack(nullptr, &ss) == 0 && (ss.ss_flags & SS_DISABLE) == 0;
#if !defined(ZYL_SANITIZE_address)
    if (alt_stack) result = fault_call_guarded(Overflow::recurse, 0);
#endif
  });
  t.join();
  EXPECT_TRUE(alt_stack);
#if !defined(ZYL_SANITIZE_address)  // AddressSanitizer owns stack overflow reporting
  EXPECT_EQ(result, -1);
  EXPECT_EQ(seen.code, EXCEPTION_STACK_OVERFLOW);
  EXPECT_GT(Overflow::depth, 100);
#endif
  CloseHandle(e);
  RemoveVectoredExceptionHandler(cookie);
}

TEST(FaultDeathTest, AFaultEveryHandlerDeclinesTakesTheDefaultAction) {
#if defined(ZYL_SANITIZE_address) || defined(ZYL_SANITIZE_thread)
  GTEST_SKIP() << "the sanitizer's own handler comes before the default action";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto decline = [](EXCEPTION_POINTERS*) -> LONG { return EXCEPTION_CONTINUE_SEARCH; };
  EXPECT_EXIT(
      {
        AddVectoredExceptionHandler(1, decline);
        fault_load(reinterpret_cast<long*>(16));
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EXIT(
      {
        AddVectoredExceptionHandler(1, decline);
        fault_breakpoint();
      },
      ::testing::KilledBySignal(SIGTRAP), "");
}

}  // namespace
