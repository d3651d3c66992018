// The thread registry: allocation up to 8000 records, reuse of the lowest
// free index, the lookups, the calling thread's record, the socket event
// list's bound, undoing a thread's bindings, and the image round trip of the
// record lists with the rebuild that makes restored records fit to start.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "registry_fixture.h"
#include "type_table.h"

using namespace lisp;

extern "C" {
// The image data stream, standing in for the image writer and reader.
struct test_stream {
  bool reading;
  std::vector<uint8_t> bytes;
  size_t at;
};
__attribute__((visibility("default"))) void marsh(void* stream, void* address, uint64_t length) {
  auto* s = static_cast<test_stream*>(stream);
  auto* p = static_cast<uint8_t*>(address);
  if (s->reading) {
    std::memcpy(p, s->bytes.data() + s->at, length);
    s->at += length;
  } else {
    s->bytes.insert(s->bytes.end(), p, p + length);
  }
}
// The signal debugger's entry, which the rebuild stores in every kept record.
__attribute__((visibility("default"))) void process_sig1_dbg_entry(void) {}
}

namespace {

TEST_F(Registry, AllocationTableOfCases) {
  // Index 0 is the first thread's record; fill the table.
  std::vector<threadctl*> made{zyl_thread_control.table[0]};
  for (int i = 1; i < THREADCTL_MAX_THREADS; ++i) {
    threadctl* r = allocate();
    ASSERT_NE(r, nullptr) << "record " << i;
    made.push_back(r);
  }
  struct Case {
    const char* what;
    std::function<void()> check;
  } cases[] = {
      {"the 8000th record has index 7999, binding index fixnum 8000",
       [&] {
         EXPECT_EQ(made.back()->thread_index, 7999);
         EXPECT_EQ(made.back()->binding_index, make_fixnum(8000));
         EXPECT_EQ(zyl_thread_control.thread_count, 8000);
       }},
      {"the 8001st is refused", [&] { EXPECT_EQ(allocate(), nullptr); }},
      {"a new record: header, run state 11, nil slots, four events, poll address",
       [&] {
         threadctl* r = made[4321];
         EXPECT_EQ(r->header, uint64_t(THREADCTL_HEADER_VALUE));
         EXPECT_EQ(r->run_state, RUN_STATE_ALLOCATED);
         EXPECT_EQ(r->gcstate, threadctl_initial_gcstate);
         // Every slot nil but the stack limit (0) and the binding index.
         for (unsigned k = 0; k < THREADCTL_LISP_SLOTS; ++k) {
           lisp_obj want = k == 10 ? 0 : k == 28 ? make_fixnum(4322) : nil_;
           EXPECT_EQ(threadctl_slot(r, k), want) << "slot " << k;
         }
         for (void* h : {r->lockid, r->gclockid, r->interrupt_lockid, r->interrupts_lockid})
           EXPECT_NE(h, nullptr);
         EXPECT_EQ(WaitForSingleObject(r->lockid, 0), WAIT_TIMEOUT) << "wake-up event starts unset";
         EXPECT_EQ(WaitForSingleObject(r->interrupt_lockid, 0), WAIT_OBJECT_0) << "free lock starts set";
         EXPECT_EQ(r->signal_poll_address, &r->signal_poll_word);
    EXPECT_EQ(r->signal_debug_entry, reinterpret_cast<uint64_t>(&process_sig1_dbg_entry));
         EXPECT_EQ(r->clink, 0);
       }},
      {"freed 7 and 3: the next allocations get 3, then 7, keeping their binding index",
       [&] {
         made[7]->run_state = RUN_STATE_FREE;
         release(made[7]);
         made[3]->run_state = RUN_STATE_FREE;
         release(made[3]);
         EXPECT_EQ(made[3]->lockid, nullptr) << "a freed record holds no handle";
         threadctl* a = allocate();
         threadctl* b = allocate();
         EXPECT_EQ(a, made[3]);
         EXPECT_EQ(b, made[7]);
         EXPECT_EQ(a->binding_index, make_fixnum(4));
         EXPECT_EQ(allocate(), nullptr) << "still full";
       }},
      {"both lists agree with the table", [&] { EXPECT_EQ(threadctl_chains_error(nullptr), -1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.check();
  }
}

TEST_F(Registry, LookupTableOfCases) {
  threadctl* live = allocate();
  threadctl* freed = allocate();
  live->stack_base = 0x7f0000100000;
  live->stack_size = make_fixnum(0x10000);
  live->run_state = RUN_STATE_RUNNING;
  freed->run_state = RUN_STATE_FREE;
  release(freed);
  threadctl* zero_size = allocate();  // takes freed's index again
  ASSERT_EQ(zero_size, freed);
  zero_size->stack_base = 0x7e0000000000;
  zero_size->stack_size = make_fixnum(0);
  zero_size->run_state = RUN_STATE_RUNNING;
  uint64_t sys = get_system_stack_size_or_default();

  struct Case {
    const char* what;
    uint64_t descriptor;
    threadctl* want;
  } cases[] = {
      {"0 is no thread", 0, nullptr},
      {"an index", uint64_t(live->thread_index), live},
      {"the record", reinterpret_cast<uint64_t>(live), live},
      {"the thread block", thread_block_of(live), live},
      {"an address inside its stack", live->stack_base - 0x100, live},
      {"just inside the stack's low end", live->stack_base - 0x10000 + 1, live},
      {"the stack's low end itself", live->stack_base - 0x10000, nullptr},
      {"the stack base itself", live->stack_base, nullptr},
      {"stack size 0 stands for the start-up thread's", zero_size->stack_base - sys + 8, zero_size},
      {"an address no thread owns", 0x100000, nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(get_thread(c.descriptor), c.want) << c.what;
  // An index names its record even when that record is free.
  zero_size->run_state = RUN_STATE_FREE;
  EXPECT_EQ(get_thread(uint64_t(zero_size->thread_index)), zero_size);
  EXPECT_EQ(get_thread(reinterpret_cast<uint64_t>(zero_size)), nullptr) << "free: not by address";
  EXPECT_EQ(thread_from_index(zyl_thread_control.thread_count), nil_);
  EXPECT_EQ(thread_from_index(-1), nil_);
  EXPECT_EQ(thread_from_index(int32_t(live->thread_index)), thread_object_of(live));
  EXPECT_EQ(threadctl_from_object(thread_object_of(live)), live);
}

TEST_F(Registry, TheCallingThreadsRecord) {
  threadctl* first = zyl_thread_control.table[0];
  ASSERT_TRUE(tls_active);
  EXPECT_EQ(my_pthreadctl(0), first);
  EXPECT_EQ(my_threadreg(), thread_block_of(first));
  EXPECT_EQ(get_tls_thread(), thread_block_of(first)) << "the first thread's block slot";
  EXPECT_EQ(first_thread, thread_object_of(first));
  EXPECT_EQ(first->run_state, RUN_STATE_RUNNING);
  EXPECT_EQ(first->gcstate, GCSTATE_LISPING);
  EXPECT_EQ(current_thread_bix(), make_fixnum(1));

  threadctl* other = allocate();
  threadctl* seen_unregistered = other;
  threadctl* seen_registered = nullptr;
  threadctl* seen_linear = nullptr;
  std::thread([&] {
    seen_unregistered = my_pthreadctl(0);  // a native thread that never registered
    other->os_thread_id = GetCurrentThreadId();
    other->run_state = RUN_STATE_RUNNING;
    TlsSetValue(tls_key, reinterpret_cast<void*>(uint64_t(other->thread_index) + 1));
    seen_registered = my_pthreadctl(0);
    seen_linear = my_pthreadctl_linear(0);
  }).join();
  EXPECT_EQ(seen_unregistered, nullptr);
  EXPECT_EQ(seen_registered, other);
  EXPECT_EQ(seen_linear, other);
}

TEST_F(Registry, ACorruptIndexSlotEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  threadctl* other = allocate();
  EXPECT_EXIT(
      {
        // Names a record that belongs to no running thread of this id.
        TlsSetValue(tls_key, reinterpret_cast<void*>(uint64_t(other->thread_index) + 1));
        my_pthreadctl(0);
      },
      ::testing::ExitedWithCode(1), "inconsistency detected int tls_key");
}

TEST_F(Registry, FreeingAnUnknownRecordEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  threadctl* r = allocate();
  release(r);
  EXPECT_EXIT(release(r), ::testing::ExitedWithCode(1), "Attempt to free unknown threadctl at");
}

TEST_F(Registry, EventListsRefuseAppendsPastTheirEnd) {
  threadctl* r = allocate();
  void* handle_before = r->thread_handle = reinterpret_cast<void*>(0x1234);
  for (int i = 0; i < THREADCTL_SOCKET_EVENT_MAX; ++i)
    ASSERT_EQ(threadctl_append_socket_event(r, reinterpret_cast<void*>(uint64_t(i + 1))), 1);
  EXPECT_EQ(threadctl_append_socket_event(r, reinterpret_cast<void*>(0xbad)), 0);
  EXPECT_EQ(r->socket_event_count, THREADCTL_SOCKET_EVENT_MAX);
  EXPECT_EQ(r->thread_handle, handle_before) << "the field after the list is untouched";
  for (int i = 0; i < THREADCTL_EVENT_WATCH_MAX; ++i)
    ASSERT_EQ(threadctl_append_watch_event(r, reinterpret_cast<void*>(uint64_t(i + 1))), 1);
  EXPECT_EQ(threadctl_append_watch_event(r, reinterpret_cast<void*>(0xbad)), 0);
  EXPECT_EQ(r->event_watch_count, THREADCTL_EVENT_WATCH_MAX);
  threadctl_clear_socket_events(r);
  EXPECT_EQ(r->socket_event_count, 0);
  EXPECT_EQ(threadctl_append_socket_event(r, reinterpret_cast<void*>(0x1)), 1);
}

// Heap objects for the binding test, laid out by hand in 16-aligned words.
struct alignas(16) words64 {
  uint64_t w[32] = {};
};

TEST_F(Registry, CleanBoundSymbolsUndoesTheThreadsBindings) {
  threadctl* r = allocate();  // binding index: fixnum 2, element 2
  ASSERT_EQ(r->binding_index, make_fixnum(2));
  words64 sym1, sym2, vec1, vec2, stack;
  auto symbol = [](words64& s, words64& v) {
    s.w[0] = TYPE_SYMBOL;
    s.w[6] = tagged_reference(reinterpret_cast<uint64_t>(v.w), TAG_OTHER);
    return tagged_reference(reinterpret_cast<uint64_t>(s.w), TAG_SYMBOL);
  };
  lisp_obj s1 = symbol(sym1, vec1), s2 = symbol(sym2, vec2);
  vec1.w[0] = TYPE_SYMBOL_VALUE_VECTOR;
  vec1.w[1] = make_fixnum(4);  // long enough for element 2
  vec2.w[0] = TYPE_SYMBOL_VALUE_VECTOR;
  vec2.w[1] = make_fixnum(2);  // too short: left alone
  vec2.w[2 + 1] = 0xbeef;
  // Thread's element of s1's newest vector delegating to an older one that
  // holds the binding: the older element is cleared too.
  words64 older;
  older.w[0] = TYPE_SYMBOL_VALUE_VECTOR;
  older.w[1] = make_fixnum(4);
  older.w[2 + 2] = 0xdead1;  // the thread's binding (a cell: low bit 1)
  older.w[2 + 3] = 0xfeed1;  // another thread's
  vec1.w[2 + 2] = tagged_reference(reinterpret_cast<uint64_t>(older.w), TAG_OTHER);
  stack.w[0] = (uint64_t(8 * 12) << 8) | TYPE_SYSVECTOR;
  stack.w[1] = make_fixnum(1);
  stack.w[3] = r->binding_index;  // raw byte offset of the element
  stack.w[4] = s1;
  stack.w[6] = s2;
  r->bindstack = tagged_reference(reinterpret_cast<uint64_t>(stack.w), TAG_OTHER);
  r->bindstack_top = 32;
  clean_bound_symbols(r);
  EXPECT_EQ(vec1.w[4], s1) << "the element now marks 'no binding'";
  EXPECT_EQ(older.w[4], 0u) << "no hidden element keeps the binding";
  EXPECT_EQ(older.w[5], 0xfeed1u);
  EXPECT_EQ(vec2.w[3], 0xbeefu);
  EXPECT_EQ(vec2.w[4], 0u) << "nothing written past a short vector";
  EXPECT_EQ(r->bindstack_top, 0u);
  // A stack not made for a thread (word 3 zero) is left as it is.
  vec1.w[4] = 0xdead1;
  stack.w[3] = 0;
  r->bindstack_top = 16;
  clean_bound_symbols(r);
  EXPECT_EQ(vec1.w[4], 0xdead1u);
}

TEST_F(Registry, MarshalAndRebuildRoundTrip) {
  threadctl* never_started = allocate();  // run state 11, no process: kept
  threadctl* with_process = allocate();   // running with a process: kept
  threadctl* ended = allocate();          // running, no process: freed at rebuild
  threadctl* was_free = allocate();       // already free: stays free
  with_process->run_state = RUN_STATE_RUNNING;
  with_process->process = make_fixnum(77);
  ended->run_state = RUN_STATE_RUNNING;
  was_free->run_state = RUN_STATE_FREE;
  release(was_free);
  // Stale values from the saving run.
  for (threadctl* r : {never_started, with_process, ended}) {
    r->lockid = r->gclockid = reinterpret_cast<void*>(0x4242);
    r->interrupt_lockid = r->interrupts_lockid = reinterpret_cast<void*>(0x4343);
    r->signal_poll_address = reinterpret_cast<uint64_t*>(0x10);
    r->signal_debug_entry = 0x20;
    r->os_thread_id = 99;
    r->clink = 0x30;
    r->lisp_os_id = make_fixnum(99);
  }
  // Code addresses of the saving run, in every record, free ones too.
  auto trampoline_word = [](threadctl* r, int64_t offset) -> uint64_t& {
    return *reinterpret_cast<uint64_t*>(reinterpret_cast<uint64_t>(r) + THREAD_BLOCK_FROM_RECORD +
                                        offset);
  };
  constexpr int64_t kEntryWords[] = {THREAD_BLOCK_ENTRY_FUNCTION_OFFSET,
                                     THREAD_BLOCK_ENTRY_SYMBOL_OFFSET,
                                     THREAD_BLOCK_ENTRY_TWO_ARGS_OFFSET};
  for (threadctl* r : {never_started, with_process, ended, was_free}) {
    for (int64_t offset : kEntryWords) trampoline_word(r, offset) = 0x50;
    std::memset(&trampoline_word(r, THREAD_BLOCK_TRAMPOLINE_COPY_OFFSET), 0xcc,
                THREAD_BLOCK_TRAMPOLINE_COPY_SIZE);
  }
  int32_t saved_count = zyl_thread_control.thread_count;
  threadctl* old_first = zyl_thread_control.table[0];  // running, no process: freed

  test_stream out{false, {}, 0};
  threads_v_marsh(&out);
  ASSERT_EQ(out.bytes.size(), 24u);

  // A new run: the registry is empty until the image's data are read.
  forget_registry();
  test_stream in{true, out.bytes, 0};
  threads_v_marsh(&in);
  initialize_thread_registry();

  EXPECT_EQ(threadctl_chains_error(nullptr), -1);
  EXPECT_EQ(zyl_thread_control.thread_count, saved_count);
  for (threadctl* r : {never_started, with_process}) {
    SCOPED_TRACE(r->thread_index);
    EXPECT_EQ(r->run_state, RUN_STATE_ALLOCATED);
    EXPECT_EQ(r->process, nil_);
    EXPECT_EQ(r->lisp_os_id, nil_);
    EXPECT_EQ(r->os_thread_id, 0u);
    EXPECT_EQ(r->clink, 0);
    EXPECT_EQ(r->gcstate, GCSTATE_FOREIGN);
    EXPECT_EQ(r->signal_poll_address, &r->signal_poll_word);
    EXPECT_EQ(r->signal_debug_entry, reinterpret_cast<uint64_t>(&process_sig1_dbg_entry));
    // Four events of this run, ready for the thread's start.
    EXPECT_EQ(WaitForSingleObject(r->lockid, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(r->lockid));
    EXPECT_EQ(WaitForSingleObject(r->lockid, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(r->gclockid, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(r->interrupt_lockid, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(r->interrupts_lockid, 0), WAIT_OBJECT_0);
  }
  for (threadctl* r : {ended, was_free}) {
    EXPECT_EQ(r->run_state, RUN_STATE_FREE);
    EXPECT_EQ(r->lockid, nullptr) << "no stale handle survives";
    EXPECT_EQ(r->interrupt_lockid, nullptr);
  }
  // Every record's trampoline and its entry words point at this run's code.
  // The trampoline body in the kernel library, looked up by name (a direct
  // reference from the program would name a copy of it).
  uint64_t body = reinterpret_cast<uint64_t>(dlsym(RTLD_DEFAULT, "sym_save_tramp_tls"));
  ASSERT_NE(body, 0u);
  for (threadctl* r : {never_started, with_process, ended, was_free}) {
    SCOPED_TRACE(r->thread_index);
    EXPECT_EQ(trampoline_word(r, THREAD_BLOCK_ENTRY_FUNCTION_OFFSET), body + 8);
    EXPECT_EQ(trampoline_word(r, THREAD_BLOCK_ENTRY_SYMBOL_OFFSET), body + 4);
    EXPECT_EQ(trampoline_word(r, THREAD_BLOCK_ENTRY_TWO_ARGS_OFFSET), body - 2);
    EXPECT_EQ(std::memcmp(&trampoline_word(r, THREAD_BLOCK_TRAMPOLINE_COPY_OFFSET),
                          reinterpret_cast<const void*>(body + THREAD_BLOCK_TRAMPOLINE_COPY_OFFSET),
                          THREAD_BLOCK_TRAMPOLINE_COPY_SIZE),
              0);
  }
  // The first thread of the new run reuses the lowest free index.
  threadctl* first = zyl_thread_control.table[zyl_thread_control.heap_owner_index];
  EXPECT_EQ(first, old_first);
  EXPECT_EQ(first->thread_index, 0);
  EXPECT_EQ(my_pthreadctl(0), first);
  EXPECT_EQ(threadctl_active, first) << "newest first";
}

}  // namespace

namespace {

// A cons page's used end: its owner's next cons while that lies in the
// page, else the page's own fill word (the owner moved on, or a
// collection's end cleared its cons fields).
TEST_F(Registry, ConsPageLimitFollowsItsOwnerOnlyWithinThePage) {
  threadctl* owner = allocate();
  alignas(8192) static uint64_t page[1024];
  const uint64_t p = reinterpret_cast<uint64_t>(page);
  page[0] = thread_object_of(owner);
  page[1] = p + 0x200;  // fill word
  struct Case {
    const char* what;
    uint64_t next;
    uint64_t want;
  } cases[] = {
      {"next cons in the page", p + 0x311, p + 0x300},
      {"page full", p + 8192 + 0x11, p + 8192},
      {"cleared cons fields", 0, p + 0x200},
      {"owner on a later page", p + 3 * 8192 + 0x51, p + 0x200},
      {"owner on an earlier page", p - 8192 + 0x51, p + 0x200},
  };
  for (const Case& c : cases) {
    owner->consinfo_next = c.next;
    EXPECT_EQ(thread_page_conslimit(p), c.want) << c.what;
  }
  page[0] = nil_;  // no owner
  owner->consinfo_next = p + 0x311;
  EXPECT_EQ(thread_page_conslimit(p), p + 0x200);
  release(owner);
}

}  // namespace
