// sy_get_version: a file's version, from the version resource our binaries
// carry, into words 1 to 4 of the thread's multiple-value area.
//
// Invariants:
// - Words 1 to 4 are nil unless every step succeeded; then they hold the
//   four 16-bit parts of the file version as fixnums.
// - The version block is sized by the file and freed on every path.
#include <vector>

#include "kernel/threads/thread_registry.h"
#include "global_table.h"
#include "lisp_object.h"
#include "platform/win32_version.h"

extern __thread uint64_t lisp_thread_block_slot __attribute__((tls_model("initial-exec")));

// The words the system-call switch reads back: those of the calling Lisp
// thread's block, else (a thread outside Lisp) the registry's record.
static uint64_t* version_slots() {
  uint64_t block = lisp_thread_block_slot;
  return block ? threadctl_from_block(block)->mv_slots : thread_mv_slots();
}

extern "C" int64_t sy_get_version(const char* file) {
  uint64_t* slots = version_slots();
  lisp_obj nil = nilval;
  if (slots)
    for (int i = 1; i <= 4; ++i) slots[i] = nil;
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(file, &handle);
  if (size == 0) return 8;
  std::vector<unsigned char> block(size);
  void* value = nullptr;
  UINT length = 0;
  if (!GetFileVersionInfoA(file, handle, size, block.data()) ||
      !VerQueryValueA(block.data(), "\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO))
    return 8;
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(value);
  if (slots) {
    slots[1] = lisp::make_fixnum(info->dwFileVersionMS >> 16);
    slots[2] = lisp::make_fixnum(info->dwFileVersionMS & 0xFFFF);
    slots[3] = lisp::make_fixnum(info->dwFileVersionLS >> 16);
    slots[4] = lisp::make_fixnum(info->dwFileVersionLS & 0xFFFF);
  }
  return 0;
}
