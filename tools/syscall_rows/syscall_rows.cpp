// Prints the system-call codes without a service (they end in internal
// error 22) as one line; exits 0.
#include <cstdio>

#include "kernel/calls/syscall_switch.h"

int main() {
  int codes[kSyscallCodes];
  int n = syscall_empty_codes(codes, kSyscallCodes);
  std::printf("System-call codes without a service (%d):", n);
  for (int i = 0; i < n; ++i) std::printf(" %d", codes[i]);
  std::printf("\n");
  return 0;
}
