// The memory-map dump ("memdump"): every region of the address space with
// its state, type and protection, and the committed totals, written when a
// heap or mapping step fails so that the user can see what was in the way.
//
// Invariants: the dump only reads (VirtualQuery); it never changes a mapping
// and returns to its caller, which decides whether to end the process.
#include <cinttypes>
#include <cstdio>

#include "kernel/startup/heaps.h"
#include "kernel/startup/startup_messages.h"
#include "platform/win32_memory.h"

namespace {

struct bit_text {
  uint32_t bit;
  const char* text;
};

constexpr bit_text state_table[] = {{0x1000, "commit"}, {0x10000, "free"}, {0x2000, "reserve"}};
constexpr bit_text type_table[] = {{0x1000000, "image"}, {0x40000, "mapped"}, {0x20000, "private"}};
constexpr bit_text protection_table[] = {
    {0x2, "r---"}, {0x4, "rw--"},  {0x8, "rw-c"},  {0x10, "--x-"},        {0x20, "r-x-"},
    {0x40, "rwx-"}, {0x80, "rwxc"}, {0x1, "----"}, {0x100, " (guard)"},   {0x200, " (nocache)"}};

template <size_t N>
void print_state_info(FILE* stream, uint32_t word, const bit_text (&table)[N], const char* format) {
  bool any = false;
  for (const bit_text& entry : table)
    if (word & entry.bit) {
      std::fprintf(stream, format, entry.text);
      any = true;
    }
  if (!any) std::fprintf(stream, format, " ");
}

void print_address(FILE* stream, uint64_t address) {
  std::fprintf(stream, "%03x%08x", static_cast<unsigned>(address >> 32),
               static_cast<unsigned>(address & 0xffffffff));
}

}  // namespace

extern "C" void fmemory_status_dump(FILE* stream, uint64_t desired_start, uint64_t desired_end) {
  if (desired_end != 0) {
    std::fprintf(stream, " ");
    print_address(stream, desired_start);
    std::fprintf(stream, " - ");
    print_address(stream, desired_end);
    std::fprintf(stream, "             desired mapping\n");
  }
  std::fprintf(stream, "Mappings from MEMORY_BASIC_INFORMATION struct in winnt.h:\n");
  // This host gives no module list by address: regions are listed without
  // module names.
  std::fprintf(stream, "EnumProcessModules failed with error code %d\n", ERROR_NOT_SUPPORTED);

  SYSTEM_INFO system;
  GetSystemInfo(&system);
  uint64_t limit = reinterpret_cast<uint64_t>(system.lpMaximumApplicationAddress);
  uint64_t image = 0, other = 0;
  uint64_t address = 0;
  MEMORY_BASIC_INFORMATION info;
  while (address <= limit &&
         VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof info) == sizeof info) {
    uint64_t base = reinterpret_cast<uint64_t>(info.BaseAddress);
    uint64_t size = info.RegionSize;
    if (size == 0 || base + size <= address) break;
    std::fprintf(stream, " ");
    print_address(stream, base);
    std::fprintf(stream, " - ");
    print_address(stream, base + size - 1);
    std::fprintf(stream, " %10" PRIu64 "  ", size);
    print_state_info(stream, info.State, state_table, "%7s ");
    print_state_info(stream, info.Type, type_table, "%7s ");
    print_state_info(stream, info.Protect, protection_table, "%7s");
    std::fprintf(stream, "\n");
    if (info.State == MEM_COMMIT) (info.Type == MEM_IMAGE ? image : other) += size;
    address = base + size;
  }
  std::fprintf(stream,
               "\nCommitted:\n  image: %11" PRIu64 " (0x%" PRIx64 ")\n  other: %11" PRIu64
               " (0x%" PRIx64 ")\n",
               image, image, other, other);
  std::fprintf(stream, "  Total: %11" PRIu64 "  (0x%" PRIx64 ")\n", image + other, image + other);
}

extern "C" void memory_status_dump(const char* path) {
  FILE* file = path ? std::fopen(path, "w") : nullptr;
  fmemory_status_dump(file ? file : stdout, 0, 0);
  if (file)
    std::fclose(file);
  else
    std::fflush(stdout);
}

extern "C" void zyl_map_failure(const char* text) {
  FILE* file = std::fopen("memdump", "w");
  zylfprintf(stderr, "Can't %s.\n  Writing ./memdump file.\n\n", text);
  if (file) {
    std::fprintf(file, "Attempting to %s failed.\nMemory map follows:\n\n", text);
    fmemory_status_dump(file, 0, 0);
    std::fclose(file);
  }
  fflush(stderr);
}

extern "C" void sun4_zylmalloc_heap_alert(void) {
  zylfprintf(stderr,
             "\nFailed to map Zylmalloc heap.  This may be due to trying to run on an\nolder "
             "sun4 instead of a sparc.  See documentation for details.\n\n");
}
