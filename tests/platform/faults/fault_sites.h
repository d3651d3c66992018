// The assembly fault sites of fault_sites.S.
#pragma once
extern "C" {
// Labels are declared as arrays so that the bare name is the code address: SITE(fault_load) gives
// fault_load_site and fault_load_resume.
#define SITE(name)            \
  extern char name##_site[];  \
  extern char name##_resume[];
long fault_breakpoint();
long fault_load(const long* p);
void fault_store(long* p);
long fault_ud2();
long fault_trap_byte();
long fault_int_n();
long fault_divide(long n);
double fault_xmm(const long* p);
SITE(fault_breakpoint)
SITE(fault_load)
SITE(fault_store)
SITE(fault_ud2)
SITE(fault_trap_byte)
SITE(fault_int_n)
SITE(fault_divide)
SITE(fault_xmm)
#undef SITE
long fault_call_guarded(long (*fn)(long), long arg);
// A handler that sets Rip here abandons fn, and fault_call_guarded returns -1.
extern char fault_guard_landing[];
}
