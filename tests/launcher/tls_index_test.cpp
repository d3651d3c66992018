// TlsAllocHighKey: an index of 64 or more, with every lower index it passed
// on the way given back.
#include <gtest/gtest.h>

#include <vector>

#include "launcher/startup.h"

namespace {

TEST(TlsAllocHighKey, SkipsAndReturnsTheLowIndexes) {
  // Take a few low indexes first so that there is something to skip.
  std::vector<DWORD> held;
  for (int i = 0; i < 5; ++i) held.push_back(TlsAlloc());
  DWORD high = TlsAllocHighKey();
  ASSERT_NE(high, TLS_OUT_OF_INDEXES);
  EXPECT_GE(high, 64u);
  DWORD again = TlsAlloc();
  EXPECT_LT(again, 64u) << "the low indexes taken on the way were not freed";
  TlsFree(again);
  TlsFree(high);
  for (DWORD i : held) TlsFree(i);
}

TEST(TlsAllocHighKey, BuildNumber) { EXPECT_EQ(ZYL_ID_lisp_build(), 4922); }

}  // namespace
