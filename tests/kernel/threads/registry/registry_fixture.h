// A fresh process-like registry for each test: a zylmalloc heap of its own,
// a global table over a block of its own, and the registry built from empty
// lists, so that the calling thread holds the first record (index 0).
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "global_table.h"
#include "kernel/startup/heaps.h"
#include "kernel/startup/zylmalloc.h"
#include "kernel/threads/os_locks.h"
#include "kernel/threads/thread_registry.h"
#include "platform/win32.h"

// Forgets the registry as a new process would before an image's data are read.
inline void forget_registry() {
  std::memset(static_cast<void*>(&zyl_thread_control), 0, sizeof zyl_thread_control);
  threadctl_active = threadctl_available = nullptr;
  dummy_thread = 0;
  first_thread = 0;
  tcp_that_owns_heap = nullptr;
  thread_registry_initialized_p = 0;
  tls_active = 0;
}

class Registry : public ::testing::Test {
 protected:
  static constexpr uint64_t kHeapSize = 96ull << 20;
  void SetUp() override {
    initialize_zylcommit_mutex();
    ChunkSize = 0x10000;
    void* probe = VirtualAlloc(nullptr, kHeapSize, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(probe, nullptr);
    VirtualFree(probe, 0, MEM_RELEASE);
    ASSERT_EQ(try_setup_heap("zylmalloc", &zylmalloc_heap, reinterpret_cast<uint64_t>(probe),
                             kHeapSize, 0),
              1);
    table_.assign(0x2000, 0);
    uint64_t block = (reinterpret_cast<uint64_t>(table_.data()) + 15) & ~uint64_t(15);
    setupglobs(block, 1);
    nil_ = nilval;
    forget_registry();
    initialize_thread_registry();
    ASSERT_EQ(zyl_thread_control.thread_count, 1);
  }
  void TearDown() override {
    forget_registry();
    lisp_free_heap(&zylmalloc_heap);
    zylmalloc_forget_heap();
  }

  threadctl* allocate() {
    grab_registry_mutex();
    threadctl* r = allocate_threadctl();
    release_registry_mutex();
    return r;
  }
  void release(threadctl* r) {
    grab_registry_mutex();
    free_threadctl_c(r);
    release_registry_mutex();
  }

  std::vector<uint8_t> table_;
  lisp_obj nil_ = 0;
};
