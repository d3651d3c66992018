// The places where a suspended thread's pc must not start a sample: the
// platform library's code (its signal handlers and suspension), the signal
// return trampoline and the vDSO. A pc there belongs to no Lisp frame.
//
// Invariants:
// - The table is filled by profiler_note_refused_pcs before sampling starts
//   and only read while it runs; at most kRanges ranges are kept.
// - profiler_pc_refused reads the table only: it may run while the target
//   thread is suspended.
#include <dlfcn.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kernel/diagnostics/profiler.h"
#include "platform/win32_threads.h"

#ifndef SA_RESTORER
#define SA_RESTORER 0x04000000
#endif

namespace {

constexpr int kRanges = 16;
struct range {
  uint64_t low, high;
};
range refused[kRanges];
int refused_count = 0;

void add(uint64_t low, uint64_t high) {
  if (refused_count < kRanges && low < high) refused[refused_count++] = {low, high};
}

// Every executable mapping of the file at `base`, and the vDSO.
void add_mappings(uint64_t library_base) {
  char library[512] = {};
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return;
  char line[768];
  while (std::fgets(line, sizeof line, maps)) {
    unsigned long low = 0, high = 0, offset = 0;
    char perms[8] = {}, path[512] = {};
    if (std::sscanf(line, "%lx-%lx %7s %lx %*s %*s %511s", &low, &high, perms, &offset, path) < 4) continue;
    if (low == library_base && path[0] == '/') std::snprintf(library, sizeof library, "%s", path);
    bool exec = perms[2] == 'x';
    if (std::strcmp(path, "[vdso]") == 0 || std::strcmp(path, "[vvar]") == 0) add(low, high);
    else if (exec && library[0] != 0 && std::strcmp(path, library) == 0) add(low, high);
  }
  std::fclose(maps);
}

}  // namespace

extern "C" void profiler_note_refused_pcs(void) {
  refused_count = 0;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&SuspendThread), &info) && info.dli_fbase)
    add_mappings(reinterpret_cast<uint64_t>(info.dli_fbase));
  // The signal return: the restorer the C library installs with handlers.
  struct sigaction current {};
  if (sigaction(SIGSEGV, nullptr, &current) == 0 && (current.sa_flags & SA_RESTORER) && current.sa_restorer) {
    uint64_t restorer = reinterpret_cast<uint64_t>(current.sa_restorer);
    add(restorer, restorer + 16);
  }
}

extern "C" int profiler_pc_refused(uint64_t pc) {
  for (int i = 0; i < refused_count; ++i)
    if (pc >= refused[i].low && pc < refused[i].high) return 1;
  return 0;
}
