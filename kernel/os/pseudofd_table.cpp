// The pseudofd table's allocation, lookups and close synchronisation.
//
// Invariants:
// - The table lock (the launcher's auto-reset event) guards the choice of a
//   free entry, every change of kind and every close_synchblock count; it is
//   held for a few stores only, never across a blocking call.
// - Entries 4..4094 are handed out; 4095 never is, so every folded bad index
//   meets an entry that no operation serves.
// - A closing entry holds its close_synchblock in `object`. The block's event
//   is reset when the first closer takes it and set when the first closer's
//   per-kind work is done; later closers wait for that, and the last closer
//   (count back to 0) frees the entry and returns the block. So no closer
//   returns before the entry is really closed.
// - Blocks are never released; they go back to a free list.
#include "kernel/os/pseudofd_table.h"

#include <cstdlib>

#include "kernel/startup/kernel_entry.h"
#include "platform/win32_sync.h"
#include "platform/win32_threads.h"

extern "C" {
uint64_t close_synchblock_recoveries = 0;
}

namespace {

struct close_synchblock {
  HANDLE event;  // manual-reset: set once the first closer's work is done
  uint64_t count;
  close_synchblock* next_free;
};

close_synchblock* available_close_synchblock = nullptr;  // under the table lock

class table_lock {
 public:
  table_lock() : lock_(redir ? redir->pseudofd_lock : nullptr) {
    if (lock_) WaitForSingleObject(lock_, INFINITE);
  }
  ~table_lock() {
    if (lock_) SetEvent(lock_);
  }
  table_lock(const table_lock&) = delete;
  table_lock& operator=(const table_lock&) = delete;

 private:
  HANDLE lock_;
};

pseudofd_entry* table() { return redir ? redir->pseudofd_table : nullptr; }

// Under the table lock. Null when neither a free block nor memory is left.
close_synchblock* take_block() {
  close_synchblock* b = available_close_synchblock;
  if (b != nullptr) {
    available_close_synchblock = b->next_free;
    ResetEvent(b->event);
  } else {
    b = static_cast<close_synchblock*>(malloc(sizeof(close_synchblock)));
    if (b == nullptr) return nullptr;
    b->event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (b->event == nullptr) {
      free(b);
      return nullptr;
    }
  }
  b->count = 0;
  b->next_free = nullptr;
  return b;
}

}  // namespace

pseudofd_entry* pseudofd_entry_at(int64_t pseudofd) {
  pseudofd_entry* t = table();
  return t ? &t[pseudofd_fold(pseudofd)] : nullptr;
}

extern "C" int allocate_pseudofd(uint64_t object, int kind) {
  pseudofd_entry* t = table();
  if (t == nullptr) return -1;
  table_lock lock;
  for (int i = 4; i < PSEUDOFD_SINK; ++i) {
    pseudofd_entry& e = t[i];
    if (e.kind != pseudofd_free) continue;
    e.object = object;
    e.flags = 0;
    e.result = 0;
    e.word3 = e.word4 = e.word5 = 0;
    e.kind = static_cast<uint16_t>(kind);
    return i;
  }
  return -1;
}

extern "C" int64_t pseudofd_to_fd(int pseudofd, int kind) {
  pseudofd_entry* t = table();
  if (t == nullptr || pseudofd < 0 || pseudofd >= PSEUDOFD_TABLE_SIZE) return -1;
  const pseudofd_entry& e = t[pseudofd];
  if (kind != 0 && e.kind != kind) return -1;
  return static_cast<int64_t>(e.object);
}

extern "C" int pseudofd_kind(int pseudofd) {
  pseudofd_entry* t = table();
  if (t == nullptr || pseudofd < 0 || pseudofd >= PSEUDOFD_TABLE_SIZE) return -1;
  return t[pseudofd].kind;
}

extern "C" int fd_to_pseudofd(uint64_t object, int kind) {
  pseudofd_entry* t = table();
  if (t == nullptr) return -1;
  for (int i = 4; i < PSEUDOFD_SINK; ++i)
    if (t[i].kind == kind && t[i].object == object && (t[i].flags & 0x10) == 0) return i;
  return -1;
}

extern "C" uint64_t win_fdsynch_get_retval(int pseudofd) {
  pseudofd_entry* t = table();
  if (t == nullptr || pseudofd < 0 || pseudofd >= PSEUDOFD_TABLE_SIZE) return 0;
  return t[pseudofd].result;
}

pseudofd_close_ticket pseudofd_begin_close(int index) {
  pseudofd_close_ticket ticket;
  pseudofd_entry* t = table();
  if (t == nullptr) return ticket;
  pseudofd_entry& e = t[pseudofd_fold(index)];
  table_lock lock;
  ticket.before = e;
  if (e.kind == pseudofd_free) return ticket;
  ticket.was_free = false;
  if (e.kind == pseudofd_fdsynch && --e.word3 > 0) {
    ticket.fdsynch_kept = true;
    return ticket;
  }
  if (e.kind == pseudofd_closing) {
    auto* b = reinterpret_cast<close_synchblock*>(e.object);
    b->count += 1;
    ticket.second_closer = true;
    ticket.block = b;
    return ticket;
  }
  close_synchblock* b = take_block();
  if (b == nullptr) {
    // No block can be had: close without one (a racing closer then sees a
    // free entry and has nothing to do).
    e.kind = pseudofd_free;
    return ticket;
  }
  b->count = 1;
  e.object = reinterpret_cast<uint64_t>(b);
  e.kind = pseudofd_closing;
  ticket.block = b;
  return ticket;
}

void pseudofd_wait_for_first_closer(const pseudofd_close_ticket& ticket) {
  auto* b = static_cast<close_synchblock*>(ticket.block);
  {
    table_lock lock;
    close_synchblock_recoveries += 1;
  }
  WaitForSingleObject(b->event, INFINITE);
}

void pseudofd_end_close(int index, const pseudofd_close_ticket& ticket) {
  if (ticket.was_free || ticket.fdsynch_kept || ticket.block == nullptr) return;
  pseudofd_entry& e = table()[pseudofd_fold(index)];
  auto* b = static_cast<close_synchblock*>(ticket.block);
  table_lock lock;
  if (!ticket.second_closer) SetEvent(b->event);
  if (--b->count == 0) {
    e.object = 0;
    e.flags = 0;
    e.word3 = e.word4 = e.word5 = 0;
    e.kind = pseudofd_free;
    b->next_free = available_close_synchblock;
    available_close_synchblock = b;
  }
}
