// The Lisp world's way out, the runtime entry lispexit, called from Lisp code
// of the test world: it ends the process with the status, with the heap
// released, after closing the string file when one is open. Each run is a
// child process.
#include <gtest/gtest.h>

#include <cstdio>

#include "../entry/child_process.h"
#include "kernel/startup/kernel_entry.h"
#include "kernel/threads/gc_state.h"
#include "tools/testworld/testworld.h"

namespace {
constexpr unsigned kLispexitSlot = 79;
constexpr unsigned kStringFileCell = 0x9b1;

void ReportingExit(unsigned status) {
  uint64_t state = *gcstate_word(tw::World::get().thread_block());
  std::printf("exit %d, heap %s\n", static_cast<int>(status),
              state == GCSTATE_FOREIGN ? "released" : "kept");
  std::fflush(stdout);
  _exit(static_cast<int>(status) & 0xff);
}
}  // namespace

extern "C" __attribute__((visibility("default"))) void close_str_file(void) {
  std::printf("string file closed\n");
}

namespace {

TEST(Lispexit, EndsTheProcessWithTheHeapReleased) {
  for (bool string_file : {false, true}) {
    ChildResult result = RunChild([string_file] {
      tw::World& world = tw::World::get();
      world.cell(kStringFileCell) = string_file ? 8 : 0;
      lisp_exit_function = ReportingExit;
      tw::call1(world.entry_relay(kLispexitSlot), {lisp::make_fixnum(3)});
      std::printf("lispexit returned\n");
    });
    EXPECT_EQ(result.exit_code, 3) << result.output;
    EXPECT_EQ(result.output, std::string(string_file ? "string file closed\n" : "") +
                                 "exit 3, heap released\n");
  }
}

}  // namespace
