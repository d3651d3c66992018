// A fresh zylmalloc heap of 16 MB for each test, placed wherever the host has
// room (so the tests also run under the sanitizers), with another
// reservation right behind it so that it cannot grow.
#pragma once
#include <gtest/gtest.h>

#include "kernel/startup/heaps.h"
#include "kernel/startup/zylmalloc.h"
#include "kernel/threads/os_locks.h"
#include "platform/win32_memory.h"

class ZylmallocHeap : public ::testing::Test {
 protected:
  static constexpr uint64_t kSize = 16 << 20;
  void SetUp() override {
    initialize_zylcommit_mutex();
    ChunkSize = 0x10000;
    void* probe = VirtualAlloc(nullptr, kSize + ChunkSize, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(probe, nullptr);
    VirtualFree(probe, 0, MEM_RELEASE);
    uint64_t place = reinterpret_cast<uint64_t>(probe);
    ASSERT_EQ(try_setup_heap("zylmalloc", &zylmalloc_heap, place, kSize, 0), 1);
    wall_ = VirtualAlloc(reinterpret_cast<void*>(place + kSize), ChunkSize, MEM_RESERVE,
                         PAGE_NOACCESS);
    ASSERT_NE(wall_, nullptr);
  }
  void TearDown() override {
    lisp_free_heap(&zylmalloc_heap);
    zylmalloc_forget_heap();
    if (wall_) VirtualFree(wall_, 0, MEM_RELEASE);
  }
  void* wall_ = nullptr;
};
