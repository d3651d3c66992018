// A redirection record whose entries are the kernel's own, over a fresh
// pseudofd table, made once per benchmark program (as the launcher would
// hand it to the kernel).
#pragma once
#include <vector>

#include "kernel/os/descriptor_io.h"
#include "kernel/startup/kernel_entry.h"
#include "launcher_contract.h"
#include "platform/win32_sync.h"

struct descriptor_session {
  descriptor_session() {
    table.resize(PSEUDOFD_TABLE_SIZE);
    for (int i = 0; i < 3; ++i) table[i] = {uint64_t(i), pseudofd_crt, 0, 0, 0, 0, 0, 0};
    table[3].kind = pseudofd_null;
    record.read = win_read;
    record.write = win_write;
    record.close = win_close;
    record.no_hang = win_no_hang;
    record.pseudofd_table = table.data();
    record.pseudofd_lock = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    redir = &record;
  }
  std::vector<pseudofd_entry> table;
  redir_record record{};
};

inline descriptor_session& the_session() {
  static descriptor_session s;
  return s;
}
