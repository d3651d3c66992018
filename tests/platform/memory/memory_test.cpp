// Memory reservation at preferred addresses, commit and decommit, query of
// our own and of foreign regions, and private file mappings.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "address_space.h"
#include "platform/win32.h"

namespace {

// Runs the memory calls on small, fixed layouts and compares each query field with a value worked
// out by hand. The main path goes through one reservation in order: reserve, commit, protect,
// reset, decommit, commit again, release; each step relies on the state the previous one left.
// Refused calls are checked by their result and often by the last error, usually cleared first so
// that an old code cannot pass for a new one. Mappings made directly with mmap stand for memory
// the layer did not hand out.
TEST(PlatformMemory, SystemInfoReportsHostPageAndGranularity) {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  EXPECT_EQ(si.dwPageSize, 4096u);
  EXPECT_EQ(si.dwAllocationGranularity, 65536u);
  EXPECT_GE(si.dwNumberOfProcessors, 1u);
}

TEST(PlatformMemory, ReservesAtFreePreferredAddressAndRefusesTakenOne) {
  uintptr_t want = free_range(4 * kMiB);
  ASSERT_NE(want, 0u);
  void* p = VirtualAlloc(reinterpret_cast<void*>(want), 4 * kMiB, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_EQ(p, reinterpret_cast<void*>(want));
  MEMORY_BASIC_INFORMATION mbi = query(p);
  EXPECT_EQ(mbi.State, MEM_RESERVE);
  EXPECT_EQ(mbi.AllocationBase, p);
  EXPECT_EQ(mbi.RegionSize, 4 * kMiB);
  EXPECT_EQ(mbi.Type, MEM_PRIVATE);

  // Overlapping our reservation, fully or in part.
  SetLastError(0);
  // The second request lies wholly inside the first reservation; asking again for reserved space
  // is an error, not a repeat success.
  EXPECT_EQ(VirtualAlloc(p, 64 * 1024, MEM_RESERVE, PAGE_NOACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  SetLastError(0);
  // Starts 64 KB below the reservation and ends 64 KB inside it, so only its second half collides,
  // yet nothing may be reserved.
  EXPECT_EQ(VirtualAlloc(reinterpret_cast<void*>(want - 0x10000), 0x20000, MEM_RESERVE | MEM_COMMIT,
                         PAGE_READWRITE),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);

  // A mapping that is not ours is never replaced either.
  uintptr_t other = want + 8 * kMiB;
  // MAP_FIXED_NOREPLACE gives exactly this address or fails, so the test cannot overwrite an
  // existing mapping. The address is 4 MB past the end of the reservation.
  void* foreign = mmap(reinterpret_cast<void*>(other), 65536, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(foreign, reinterpret_cast<void*>(other));
  // A marker: had the refused reservation below replaced the mapping, 42 could not be read back.
  static_cast<char*>(foreign)[0] = 42;
  SetLastError(0);
  EXPECT_EQ(VirtualAlloc(foreign, kMiB, MEM_RESERVE, PAGE_NOACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  EXPECT_EQ(static_cast<char*>(foreign)[0], 42);
  munmap(foreign, 65536);

  ASSERT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
  EXPECT_EQ(query(p).State, MEM_FREE);
}

TEST(PlatformMemory, CommitDecommitAndQueryInsideOneReservation) {
  char* base = static_cast<char*>(VirtualAlloc(nullptr, 16 * 65536, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(base, nullptr);
  // Reservations start on the 64 KB allocation granularity, not merely on a page.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % 65536, 0u);
  char* mid = base + 4 * 65536;
  // The start is rounded down to its page, so the call returns mid, not mid + 100. The end is mid
  // + 100 + 131072 - 100, exactly two blocks after mid, so 32 pages are committed.
  ASSERT_EQ(VirtualAlloc(mid + 100, 2 * 65536 - 100, MEM_COMMIT, PAGE_EXECUTE_READWRITE), mid);
  // Touches each committed byte and leaves nonzero data behind, without which the later check for
  // zeros would prove nothing.
  std::memset(mid, 0x5a, 2 * 65536);

  // A query rounds its address down to a page: mid + 5000 answers from mid + 4096, leaving 131072
  // - 4096 = 126976 bytes. The reserved tail is 16 - 4 - 2 = 10 blocks.
  struct Expect {
    const char* at;
    DWORD state, protect;
    SIZE_T size;
  } table[] = {
      {base, MEM_RESERVE, 0, 4 * 65536},
      {mid + 5000, MEM_COMMIT, PAGE_EXECUTE_READWRITE, 2 * 65536 - 4096},
      {mid + 2 * 65536, MEM_RESERVE, 0, 10 * 65536},
  };
  for (const Expect& e : table) {
    MEMORY_BASIC_INFORMATION mbi = query(e.at);
    EXPECT_EQ(mbi.State, e.state) << static_cast<const void*>(e.at);
    EXPECT_EQ(mbi.Protect, e.protect);
    EXPECT_EQ(mbi.RegionSize, e.size);
    EXPECT_EQ(mbi.AllocationBase, base);
  }

  // Protection changes report the old value and only apply to committed pages.
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(mid, 4096, PAGE_READONLY, &old));
  EXPECT_EQ(old, PAGE_EXECUTE_READWRITE);
  EXPECT_EQ(query(mid).Protect, PAGE_READONLY);
  // Changing one page splits the committed run, so the region now ends after 4096 bytes.
  EXPECT_EQ(query(mid).RegionSize, 4096u);
  SetLastError(0);
  EXPECT_FALSE(VirtualProtect(base, 4096, PAGE_READWRITE, &old));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);

  // Reset keeps the pages committed.
  EXPECT_EQ(VirtualAlloc(mid + 65536, 65536, MEM_RESET, PAGE_READWRITE), mid + 65536);
  EXPECT_EQ(query(mid + 65536).State, MEM_COMMIT);

  // Decommitted pages come back as zeros.
  ASSERT_TRUE(VirtualFree(mid, 2 * 65536, MEM_DECOMMIT));
  EXPECT_EQ(query(mid).State, MEM_RESERVE);
  // The decommitted pages must merge with the reserved ones on both sides into a single run,
  // although their protections differed before.
  EXPECT_EQ(query(base).RegionSize, 16u * 65536);
  ASSERT_EQ(VirtualAlloc(mid, 65536, MEM_COMMIT, PAGE_READWRITE), mid);
  EXPECT_EQ(mid[0], 0);
  EXPECT_EQ(mid[65535], 0);

  // Commits outside or across the end of the reservation fail.
  SetLastError(0);
  // Begins in the last block and runs one block past the end; the valid first half does not rescue
  // the call.
  EXPECT_EQ(VirtualAlloc(base + 15 * 65536, 2 * 65536, MEM_COMMIT, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  // Release needs the base and size 0.
  EXPECT_FALSE(VirtualFree(mid, 0, MEM_RELEASE));
  // The right base with a nonzero size is refused too, and the reservation must survive both
  // refusals for the release below to succeed.
  EXPECT_FALSE(VirtualFree(base, 65536, MEM_RELEASE));
  ASSERT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
  EXPECT_EQ(query(base).State, MEM_FREE);
}

TEST(PlatformMemory, QueryDescribesForeignMappingsAndTilesTheAddressSpace) {
  int on_stack = 0;
  // The code of std::abort comes from a mapped program or library file, so its region must count
  // as an image.
  MEMORY_BASIC_INFORMATION code = query(reinterpret_cast<void*>(&std::abort));
  EXPECT_EQ(code.State, MEM_COMMIT);
  EXPECT_EQ(code.Type, MEM_IMAGE);
  EXPECT_TRUE(code.Protect == PAGE_EXECUTE_READ || code.Protect == PAGE_EXECUTE);
  MEMORY_BASIC_INFORMATION stack = query(&on_stack);
  EXPECT_EQ(stack.State, MEM_COMMIT);
  EXPECT_EQ(stack.Protect, PAGE_READWRITE);
  EXPECT_EQ(stack.Type, MEM_PRIVATE);
  // A data file mapped by someone else is mapped, not an image.
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fputs("data", f);
  // Moves the text from the stdio buffer into the file; until then the mapping would have no file
  // content behind it.
  std::fflush(f);
  // The mapping is MAP_PRIVATE but backed by a file, so the expected type follows the backing and
  // not the flag.
  void* data = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fileno(f), 0);
  ASSERT_NE(data, MAP_FAILED);
  EXPECT_EQ(query(data).Type, MEM_MAPPED);
  EXPECT_EQ(query(data).Protect, PAGE_READONLY);
  munmap(data, 4096);
  std::fclose(f);

  // Our own reservation in the middle of the walk: regions follow one another
  // without gap or overlap up to the end of user space.
  void* ours = VirtualAlloc(nullptr, 4 * 65536, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(ours, nullptr);
  // Committing the first of four blocks splits the reservation, which is why the walk meets it
  // twice.
  ASSERT_NE(VirtualAlloc(ours, 65536, MEM_COMMIT, PAGE_READWRITE), nullptr);
  uintptr_t at = 0;
  int regions = 0, ours_seen = 0;
  MEMORY_BASIC_INFORMATION mbi;
  // Each step starts where the last region ended; the walk stops at the first address the query
  // refuses.
  while (VirtualQuery(reinterpret_cast<void*>(at), &mbi, sizeof mbi) == sizeof mbi) {
    ASSERT_EQ(reinterpret_cast<uintptr_t>(mbi.BaseAddress), at);
    ASSERT_GT(mbi.RegionSize, 0u);
    if (mbi.AllocationBase == ours) ++ours_seen;
    at += mbi.RegionSize;
    // A bound on the walk, so that a wrong answer ends in a failure and not in an endless loop.
    ASSERT_LT(++regions, 100000);
  }
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // One page below 2^47, the end of user space on x86-64 Linux with four-level paging.
  EXPECT_EQ(at, 0x7ffffffff000u);
  EXPECT_EQ(ours_seen, 2);  // committed head, reserved tail
  VirtualFree(ours, 0, MEM_RELEASE);
}

TEST(PlatformMemory, BadArgumentsFailWithLastError) {
  // Each row breaks one rule: zero size, an unknown protection, no operation, a commit where
  // nothing is reserved, and a start at the end of user space. Only the commit reports a bad
  // address.
  struct Case {
    void* address;
    SIZE_T size;
    DWORD type, protect, error;
  } table[] = {
      {nullptr, 0, MEM_RESERVE, PAGE_NOACCESS, ERROR_INVALID_PARAMETER},
      {nullptr, 65536, MEM_RESERVE, 0x12345, ERROR_INVALID_PARAMETER},
      {nullptr, 65536, 0, PAGE_READWRITE, ERROR_INVALID_PARAMETER},
      {reinterpret_cast<void*>(0x320000000000), 65536, MEM_COMMIT, PAGE_READWRITE, ERROR_INVALID_ADDRESS},
      {reinterpret_cast<void*>(0x7ffffffff000), 65536, MEM_RESERVE, PAGE_READWRITE, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : table) {
    SetLastError(0);
    EXPECT_EQ(VirtualAlloc(c.address, c.size, c.type, c.protect), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_FALSE(VirtualFree(reinterpret_cast<void*>(0x320000000000), 0, MEM_RELEASE));
  // The last table row left ERROR_INVALID_PARAMETER behind, so this code must come from
  // VirtualFree.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  EXPECT_EQ(VirtualQuery(nullptr, nullptr, 0), 0u);
}

}  // namespace
