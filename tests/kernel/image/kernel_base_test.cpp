// The kernel library lands at its link base in every process (the heap
// refers to kernel code and data), below 2 GB, both when linked by a
// program and when opened with dlopen by one.
#include <dlfcn.h>
#include <link.h>

#include <gtest/gtest.h>

extern "C" int lisp_main(int, char**, char*);

namespace {

uint64_t base_of(const void* address) {
  Dl_info info{};
  EXPECT_NE(dladdr(address, &info), 0);
  return reinterpret_cast<uint64_t>(info.dli_fbase);
}

TEST(KernelBase, LinkedAndOpenedAtItsFixedLowBase) {
  uint64_t linked = base_of(reinterpret_cast<const void*>(&lisp_main));
  EXPECT_EQ(linked, 0x38000000u);
  void* h = dlopen("zyli10196s.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(base_of(dlsym(h, "lisp_init")), linked);
  EXPECT_LT(reinterpret_cast<uint64_t>(dlsym(h, "rs_data_marker") ? dlsym(h, "rs_data_marker")
                                                                    : dlsym(h, "lisp_init")),
            uint64_t{1} << 31);
  dlclose(h);
}

}  // namespace
