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

extern "C" int64_t sy_get_version(const char* file) {
  uint64_t* slots = thread_mv_slots();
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
