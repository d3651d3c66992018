// A host program that runs the launcher's start-up on a thread of its own
// (hosted), waits for that thread and reports how it ended. The command line
// for the start-up is its first argument.
#include <cstdio>
#include <string>

#include "launcher/startup.h"
#include "platform/win32.h"

namespace {
DWORD run_lisp(LPVOID line) {
  StartLisp(static_cast<char*>(line), 0, 1);
}
}  // namespace

int main(int argc, char** argv) {
  std::string line = argc > 1 ? argv[1] : "";
  HANDLE thread = CreateThread(nullptr, 0, run_lisp, line.data(), 0, nullptr);
  if (thread == nullptr) return 2;
  WaitForSingleObject(thread, INFINITE);
  DWORD status = 0;
  GetExitCodeThread(thread, &status);
  std::printf("thread ended with %u; the host goes on\n", status);
  return 0;
}
