// The pseudofd table: allocation, lookups and the close synchronisation that
// win_close runs around its per-kind work. The table and its lock belong to
// the launcher's redirection record.
#pragma once
#include <cstdint>

#include "launcher_contract.h"

extern "C" {
// The lowest free entry from 4 to 4094 with that object and kind (flags and
// result cleared), or -1 when none is free or no table is set up. Any thread.
int allocate_pseudofd(uint64_t object, int kind);
// The entry's object, or -1 for an index outside 0..4095 or (kind != 0) a
// kind that differs.
int64_t pseudofd_to_fd(int pseudofd, int kind);
// The entry's kind, or -1 for an index outside 0..4095.
int pseudofd_kind(int pseudofd);
// The lowest index 4..4094 of that kind and object without flag 0x10, or -1.
int fd_to_pseudofd(uint64_t object, int kind);
// The entry's result word, or 0 for an index outside 0..4095.
uint64_t win_fdsynch_get_retval(int pseudofd);
// Closers that found their entry already closing.
extern uint64_t close_synchblock_recoveries;
}

// Index outside 0..4095 -> the sink entry.
constexpr int pseudofd_fold(int64_t pseudofd) {
  return pseudofd < 0 || pseudofd >= PSEUDOFD_TABLE_SIZE ? PSEUDOFD_SINK : static_cast<int>(pseudofd);
}
// The table entry for an index (folded), or null before setup_redir.
pseudofd_entry* pseudofd_entry_at(int64_t pseudofd);

// The two locked halves of a close. begin_close returns what the per-kind
// work needs: the entry as it was, whether this closer found it closing
// (then it must wait for the first closer with wait_for_first_closer).
struct pseudofd_close_ticket {
  pseudofd_entry before{};
  bool was_free = true;
  bool second_closer = false;
  bool fdsynch_kept = false;  // a fdsynch entry with holders left: nothing to do
  void* block = nullptr;
};
pseudofd_close_ticket pseudofd_begin_close(int index);
void pseudofd_wait_for_first_closer(const pseudofd_close_ticket& ticket);
void pseudofd_end_close(int index, const pseudofd_close_ticket& ticket);
