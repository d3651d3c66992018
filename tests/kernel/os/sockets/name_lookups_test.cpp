// Name lookups against the host's own databases (hosts, services), the
// asynchronous forms through fdsynch entries and their two closes, and the
// interface lists.
#include "kernel/os/name_lookups.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "../descriptors/descriptor_table.h"
#include "kernel/os/pseudofd_table.h"
#include "kernel/threads/gates.h"

namespace {

constexpr uint32_t kLoopback4 = 0x7f000001;

bool wait_gate(const uint64_t* gate) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Bit 0 of the gate's first word means open. Another thread sets it, hence the atomic load; the
  // limit of 20 seconds turns a lost wakeup into a failure instead of a hang.
  while (!(std::atomic_ref<const uint64_t>(gate[0]).load() & 1))
    if (std::chrono::steady_clock::now() > give_up) return false;
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

class Lookups : public ::testing::Test {
 protected:
  // The entry as the table lock shows it (the lookup thread closes it
  // under that lock).
  pseudofd_entry entry(int p) {
    WaitForSingleObject(redir->pseudofd_lock, INFINITE);
    // Copies the entry while the lock is held, so the caller can look at its fields after the lock
    // is released. The lock is an event: waiting takes it and SetEvent gives it back.
    pseudofd_entry e = table_[p];
    SetEvent(redir->pseudofd_lock);
    return e;
  }
  // Waits (bounded) until the entry is free: after the caller's close the
  // lookup thread, which opens the gate before its own close, may still
  // hold it. Nothing may outlive the test's table.
  bool freed(int p) {
    for (int i = 0; i < 20000; ++i) {
      if (entry(p).kind == pseudofd_free) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  descriptor_table table_;
};

TEST_F(Lookups, ForwardLookups) {
  struct row {
    const char* name;
    int family;
    uint8_t kind;
    uint8_t address[16];
    int length;
  } rows[] = {
      {"localhost", 0, 0, {127, 0, 0, 1}, 4},
      {"127.0.0.1", 2, 0, {127, 0, 0, 1}, 4},
      {"10.1.2.3", 0, 0, {10, 1, 2, 3}, 4},
      {"::1", 1, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 16},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Room for 8 records of 17 bytes: one for the kind and 16 for the address.
    uint8_t area[17 * 8];
    std::memset(area, 0xee, sizeof area);
    int n = ipc_lookup_hostname2(r.name, r.family, area, 8);
    ASSERT_GE(n, 1);
    EXPECT_EQ(area[0], r.kind);
    // An IPv4 address fills only the first 4 of the 16 address bytes, so just those are compared.
    EXPECT_EQ(std::memcmp(area + 1, r.address, size_t(r.length)), 0);
  }
  // Maximum count 1: one record, the next byte untouched.
  uint8_t area[40];
  std::memset(area, 0xee, sizeof area);
  EXPECT_EQ(ipc_lookup_hostname2("localhost", 2, area, 1), 1);
  EXPECT_EQ(area[17], 0xee);
  EXPECT_EQ(ipc_lookup_hostname2("no-such-host.invalid", 2, area, 1), -1);
  EXPECT_EQ(ipc_lookup_hostname2("localhost", 0, area, -1), -1);
  // At 17 bytes a record this count needs about 36.5 thousand million bytes, more than 32 bits can
  // express.
  EXPECT_EQ(ipc_lookup_hostname2("localhost", 0, area, 0x7fffffff), -1) << "a count whose area would overflow";
}

TEST_F(Lookups, ServicePorts) {
  EXPECT_EQ(ipc_locate_port("echo", "tcp"), 7);
  EXPECT_EQ(ipc_locate_port("echo", "udp"), 7);
  // A name made of digits is taken as the port itself.
  EXPECT_EQ(ipc_locate_port("8080", "tcp"), 8080);
  EXPECT_EQ(ipc_locate_port("echo", "sctp"), -1) << "only tcp and udp";
  EXPECT_EQ(ipc_locate_port("no-such-service", "tcp"), -1);
}

TEST_F(Lookups, ReverseLookup) {
  char buf[256];
  std::memset(buf, 0, sizeof buf);
  int n = ipc_ipaddr_to_name2(kLoopback4, nullptr, buf, sizeof buf);
  ASSERT_GE(n, 1);
  EXPECT_STREQ(buf, "localhost");
  char tiny[4];
  // "localhost" needs 10 bytes with its NUL; with 4 the count of names is 0 and no cut name is
  // reported.
  EXPECT_EQ(ipc_ipaddr_to_name2(kLoopback4, nullptr, tiny, sizeof tiny), 0) << "no name fits";
}

TEST_F(Lookups, AsynchronousBothWays) {
  uint64_t gate[3];
  // The gate is closed before the lookup starts, because the thread may open it at any moment
  // after that.
  init_zyl_gate(gate, 0);
  int p = win_lookup_hostname2_90("localhost", 0, 4, gate);
  ASSERT_GE(p, 4);
  ASSERT_TRUE(wait_gate(gate));
  // The value is unsigned; without the cast a failure of -1 would look like a huge count and pass.
  EXPECT_GE(int64_t(win_fdsynch_get_retval(p)), 1);
  uint8_t rec[17 * 4];
  // The read gives 17 bytes for each record found, and rec has room for the maximum of 4 asked for
  // above.
  EXPECT_EQ(win_fdsynch_read(p, reinterpret_cast<char*>(rec), sizeof rec), int64_t(17 * win_fdsynch_get_retval(p)));
  EXPECT_EQ(rec[1], 127);
  EXPECT_EQ(win_close(p, nullptr), 0);
  // Waits for the lookup thread to finish with this entry before the next lookup starts.
  EXPECT_TRUE(freed(p));

  init_zyl_gate(gate, 0);
  p = win_ipaddr_to_name2_90(kLoopback4, nullptr, 64, gate);
  ASSERT_GE(p, 4);
  ASSERT_TRUE(wait_gate(gate));
  EXPECT_GE(int64_t(win_fdsynch_get_retval(p)), 1);
  char names[64];
  // The whole 64-byte area asked for comes back, not just the length of the name.
  EXPECT_EQ(win_fdsynch_read(p, names, sizeof names), 64);
  EXPECT_STREQ(names, "localhost");
  EXPECT_EQ(win_fdsynch_read(p, names, 0), 0);
  EXPECT_EQ(win_fdsynch_read(3, names, 10), 0) << "not an fdsynch entry";
  win_close(p, nullptr);
  EXPECT_TRUE(freed(p));
}

// A held-back lookup thread: the caller's close first keeps the entry for
// the thread's; the thread's close first leaves it for the caller's.
std::promise<void>* release_thread = nullptr;
int held_start(void (*body)(void*), void* argument) {
  // A promise gives out its future once, so each start needs a new promise. The shared future can
  // be copied into the thread, which then no longer depends on release_thread.
  std::shared_future<void> go = release_thread->get_future().share();
  std::thread([=] {
    go.wait();
    body(argument);
  }).detach();
  return 0;
}
// A result other than 0 means that no thread was started, so the body will not run.
int failing_start(void (*)(void*), void*) { return 11; }

TEST_F(Lookups, ClosesInEitherOrderAndAFailedStart) {
  auto saved = zyl_start_lookup_thread;
  for (bool caller_first : {true, false}) {
    SCOPED_TRACE(caller_first ? "the caller closes first" : "the thread closes first");
    std::promise<void> go;
    release_thread = &go;
    zyl_start_lookup_thread = held_start;
    uint64_t gate[3];
    init_zyl_gate(gate, 0);
    int p = win_lookup_hostname2_90("localhost", 2, 2, gate);
    ASSERT_GE(p, 4);
    if (caller_first) {
      EXPECT_EQ(win_close(p, nullptr), 0);
      EXPECT_EQ(entry(p).kind, pseudofd_fdsynch) << "the thread still holds it";
      // Lets the thread run only now, so the caller's close is certain to have come first.
      go.set_value();
      ASSERT_TRUE(wait_gate(gate));
      // The gate opens before the thread's own close, so an open gate does not yet mean a free
      // entry.
      for (int i = 0; i < 2000 && entry(p).kind != pseudofd_free; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      go.set_value();
      ASSERT_TRUE(wait_gate(gate));
      // word3 turning 1 is the sign that the thread has made its close; without this wait the
      // caller's close could still overtake it.
      for (int i = 0; i < 2000 && entry(p).word3 != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_EQ(entry(p).kind, pseudofd_fdsynch);
      // The result must stay readable after the thread's close, until the caller closes too.
      EXPECT_GE(int64_t(win_fdsynch_get_retval(p)), 1);
      EXPECT_EQ(win_close(p, nullptr), 0);
    }
    EXPECT_EQ(entry(p).kind, pseudofd_free);
  }
  zyl_start_lookup_thread = failing_start;
  uint64_t gate[3];
  init_zyl_gate(gate, 0);
  EXPECT_EQ(win_lookup_hostname2_90("localhost", 0, 1, gate), -1);
  EXPECT_EQ(win_ipaddr_to_name2_90(kLoopback4, nullptr, 16, gate), -1);
  // With no thread to make the second close, a failed start has to give the entry back itself; one
  // left in use would show here.
  for (int i = 4; i < 64; ++i) EXPECT_EQ(table_[i].kind, pseudofd_free) << "undone: " << i;
  zyl_start_lookup_thread = saved;
}

TEST_F(Lookups, Interfaces) {
  uint8_t small[3];
  // Three bytes cannot hold even the 4-byte index of a first record.
  EXPECT_EQ(zyl_if_nameindex(small, 3), 0);
  uint8_t buf[4096];
  int n = zyl_if_nameindex(buf, sizeof buf);
  ASSERT_GE(n, 1);
  bool saw_lo = false;
  const uint8_t* p = buf;
  for (int i = 0; i < n; ++i) {
    uint32_t index;
    // Copied because records need not be aligned: after "lo" the next one starts at offset 10. The
    // index is in network byte order.
    std::memcpy(&index, p, 4);
    EXPECT_GT(ntohl(index), 0u);
    std::u16string name(reinterpret_cast<const char16_t*>(p + 4));
    saw_lo |= name == u"lo";
    // Steps over the 4-byte index, the name's 16-bit units and its 2-byte NUL: for "lo" 4 + 4 + 2
    // = 10.
    p += 2 * name.size() + 6;
  }
  EXPECT_TRUE(saw_lo);
  int count = 0;
  zylsockaddr* all = ipc_get_ipaddrs(&count);
  ASSERT_NE(all, nullptr);
  bool saw_loopback = false;
  for (int i = 0; i < count; ++i) {
    EXPECT_TRUE(all[i].family == 1 || all[i].family == 2) << "every slot filled";
    uint32_t a;
    std::memcpy(&a, all[i].address, 4);
    // Family 1 goes with an IPv4 address here, while the lookups above pass 1 for ::1. The address
    // is also compared as a host-order number, not byte by byte.
    saw_loopback |= all[i].family == 1 && a == kLoopback4;
  }
  EXPECT_TRUE(saw_loopback);
  // The list belongs to the caller.
  free(all);
}

}  // namespace
