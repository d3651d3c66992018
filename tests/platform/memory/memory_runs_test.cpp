// The memory table keeps page states as runs: random commits, decommits and
// protection changes inside one reservation must read back, page for page,
// as a plain per-page model says, and a 64 GB reservation must be described
// as cheaply as a small one.
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "address_space.h"
#include "platform/win32.h"

namespace {

// Drives one reservation through 600 pseudo-random operations while a vector holding one
// protection value per page is updated alongside, with zero standing for a page that is not
// committed. read_back turns the query answers into the same shape, so a single comparison covers
// the whole range. expect_maximal runs after that comparison has passed and uses the model to
// check that neighbouring answers could not have been joined. The second test replaces the model
// with a few regions of a huge reservation, worked out by hand.
constexpr SIZE_T kPage = 4096;

// Walks [base, base + pages) with VirtualQuery and expands the answer per page.
std::vector<DWORD> read_back(char* base, size_t pages) {
  std::vector<DWORD> out;
  uintptr_t at = reinterpret_cast<uintptr_t>(base), end = at + pages * kPage;
  while (at < end) {
    MEMORY_BASIC_INFORMATION mbi = query(reinterpret_cast<void*>(at));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(mbi.BaseAddress), at);
    EXPECT_EQ(mbi.AllocationBase, base);
    // A committed PAGE_NOACCESS page still has a nonzero Protect, so zero can mean "not committed"
    // and one DWORD per page is enough.
    EXPECT_EQ(mbi.State == MEM_COMMIT, mbi.Protect != 0);
    // The expectations above do not stop the loop, so a zero size would leave it stuck at this
    // address.
    if (mbi.RegionSize == 0) break;
    for (SIZE_T i = 0; i < mbi.RegionSize / kPage && out.size() < pages; ++i) out.push_back(mbi.Protect);
    at += mbi.RegionSize;
  }
  return out;
}

// Each answer must also be maximal: the next page differs.
void expect_maximal(char* base, const std::vector<DWORD>& model) {
  size_t i = 0;
  while (i < model.size()) {
    MEMORY_BASIC_INFORMATION mbi = query(base + i * kPage);
    size_t next = i + mbi.RegionSize / kPage;
    // Past this limit, model[next] would read outside the vector.
    ASSERT_LE(next, model.size());
    if (next < model.size()) {
      EXPECT_NE(model[next], model[i]) << "run split needlessly at page " << next;
    }
    i = next;
  }
}

TEST(PlatformMemoryRuns, RandomCommitsDecommitsAndProtectionsReadBackAsAPageModel) {
  constexpr size_t kPages = 96;
  char* base = static_cast<char*>(VirtualAlloc(nullptr, kPages * kPage, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(base, nullptr);
  std::vector<DWORD> model(kPages, 0);
  std::mt19937 rng(12345);
  const DWORD protections[] = {PAGE_READWRITE, PAGE_READONLY, PAGE_EXECUTE_READWRITE, PAGE_NOACCESS};
  for (int step = 0; step < 600; ++step) {
    size_t first = rng() % kPages, count = 1 + rng() % 12;
    // Clips the range at the end of the reservation: first 90 with count 12 becomes count 6.
    if (first + count > kPages) count = kPages - first;
    DWORD p = protections[rng() % 4];
    char* at = base + first * kPage;
    switch (rng() % 3) {
      case 0:
        // The range may already be committed in part; those pages take the new protection too.
        ASSERT_EQ(VirtualAlloc(at, count * kPage, MEM_COMMIT, p), at);
        for (size_t i = first; i < first + count; ++i) model[i] = p;
        break;
      case 1:
        ASSERT_TRUE(VirtualFree(at, count * kPage, MEM_DECOMMIT));
        for (size_t i = first; i < first + count; ++i) model[i] = 0;
        break;
      default: {
        bool committed = true;
        for (size_t i = first; i < first + count; ++i) committed &= model[i] != 0;
        DWORD old = 0;
        // One uncommitted page anywhere in the range must make the whole call fail.
        ASSERT_EQ(VirtualProtect(at, count * kPage, p, &old) != FALSE, committed) << "step " << step;
        // Leaves the switch, not the loop; the model stays as it was, so a partly applied failure
        // shows up in a later comparison.
        if (!committed) break;
        // A range with mixed protections reports the old value of its first page.
        EXPECT_EQ(old, model[first]);
        for (size_t i = first; i < first + count; ++i) model[i] = p;
      }
    }
    if (step % 50 == 0 || step == 599) {
      ASSERT_EQ(read_back(base, kPages), model) << "after step " << step;
      expect_maximal(base, model);
    }
  }
  ASSERT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
}

TEST(PlatformMemoryRuns, A64GBReservationIsDescribedByItsFewRuns) {
  // The shift is done in SIZE_T because 64 << 30 does not fit in an int.
  constexpr SIZE_T kSize = SIZE_T{64} << 30;
  char* base = static_cast<char*>(VirtualAlloc(nullptr, kSize, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(base, nullptr);
  char* mid = base + kSize / 2;
  ASSERT_EQ(VirtualAlloc(mid, 65536, MEM_COMMIT, PAGE_READWRITE), mid);
  ASSERT_EQ(VirtualAlloc(base + kSize - 65536, 65536, MEM_COMMIT, PAGE_READWRITE), base + kSize - 65536);
  mid[0] = 1;
  // Sizes run from the queried page to the end of its run, so the fourth row is half the
  // reservation less the two committed blocks.
  struct Expect {
    const char* at;
    DWORD state;
    SIZE_T size;
  } table[] = {
      {base, MEM_RESERVE, kSize / 2},
      {base + 12345 * kPage, MEM_RESERVE, kSize / 2 - 12345 * kPage},
      {mid, MEM_COMMIT, 65536},
      {mid + 65536, MEM_RESERVE, kSize / 2 - 2 * 65536},
      {base + kSize - 4096, MEM_COMMIT, 4096},
  };
  for (const Expect& e : table) {
    MEMORY_BASIC_INFORMATION mbi = query(e.at);
    EXPECT_EQ(mbi.State, e.state);
    EXPECT_EQ(mbi.RegionSize, e.size);
    EXPECT_EQ(mbi.AllocationBase, base);
  }
  // One query per MB over the whole reservation, as a scale-back makes.
  for (SIZE_T off = 0; off < kSize; off += SIZE_T{1} << 20) ASSERT_NE(query(base + off).State, MEM_FREE);
  ASSERT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
  EXPECT_EQ(query(mid).State, MEM_FREE);
}

}  // namespace
