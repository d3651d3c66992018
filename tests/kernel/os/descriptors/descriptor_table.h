// A redirection record whose entries are the kernel's own (as the launcher
// forwards every kind but the console), over a fresh pseudofd table, and Lisp
// byte vectors for the file layer's buffers.
#pragma once
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/os/descriptor_io.h"
#include "kernel/startup/kernel_entry.h"
#include "launcher_contract.h"
#include "lisp_object.h"
#include "platform/win32_sync.h"
#include "platform/win32_threads.h"
#include "type_table.h"

class descriptor_table {
 public:
  descriptor_table() {
    table_ = new pseudofd_entry[PSEUDOFD_TABLE_SIZE]();
    for (int i = 0; i < 3; ++i) table_[i] = {uint64_t(i), pseudofd_crt, 0, 0, 0, 0, 0, 0};
    table_[3].kind = pseudofd_null;
    record_.read = win_read;
    record_.write = win_write;
    record_.close = win_close;
    record_.no_hang = win_no_hang;
    record_.pseudofd_table = table_;
    record_.pseudofd_lock = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    previous_ = redir;
    redir = &record_;
  }
  ~descriptor_table() {
    redir = previous_;
    CloseHandle(record_.pseudofd_lock);
    delete[] table_;
  }
  pseudofd_entry& operator[](int i) { return table_[i]; }

 private:
  redir_record record_{};
  redir_record* previous_;
  pseudofd_entry* table_;
};

// A short 8-bit Lisp vector of n bytes in 16-byte aligned memory.
class lisp_bytes {
 public:
  explicit lisp_bytes(size_t n) : words_((n + 31) / 8 + 2, 0) {
    uintptr_t start = (reinterpret_cast<uintptr_t>(words_.data()) + 15) & ~uintptr_t(15);
    auto* header = reinterpret_cast<uint64_t*>(start);
    *header = lisp::make_short_vector_header(lisp::TYPE_SHORT_UB8_VECTOR, n);
    ref_ = lisp::tagged_reference(start, lisp::TAG_OTHER);
  }
  lisp_obj ref() const { return ref_; }
  char* data() const { return reinterpret_cast<char*>(ref_ + lisp::SHORT_VECTOR_DATA_DISPLACEMENT); }

 private:
  std::vector<uint64_t> words_;
  lisp_obj ref_;
};

// A fresh folder under the temp folder, removed with its files.
class temp_folder {
 public:
  temp_folder() {
    std::string pattern = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/zyl-files-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    path_ = mkdtemp(buf.data());
  }
  ~temp_folder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const char* name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
