// The code file of jettisoned code vectors, the dump file, and page-ins
// (contract in code_file.h).
//
// Invariants:
// - Jettison and dump run with every other Lisp thread stopped; the set of
//   running code vectors lives outside the heap.
// - Only a function entered at its code vector's first code byte is
//   jettisoned, so paging in and setting the entry there loses no wrapper.
// - A record reaches the heap only after its size, place in the file, type,
//   length word and last word (its own offset) were checked in a native
//   buffer; the code vector is then allocated and filled with no lock held.
// - A function's word 1 is stored before its word 4, with no allocation
//   between, under a short spin lock; a page-in that finds the function
//   already restored drops its copy.
// - A temporary code file is created exclusively, owner-only, and unlinked
//   at once; a named one is written under a new name and renamed into place
//   with a stamp above the old file's.
#include "kernel/fasl/code_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "global_table.h"
#include "gs_area.h"
#include "kernel/alloc/old_space.h"
#include "kernel/calls/heap_hooks.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "kernel/gc/scavenger/object_layout.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/gc/scavenger/scavenger_roots.h"
#include "kernel/startup/heaps.h"
#include "kernel/startup/startup_messages.h"
#include "kernel/threads/stop_the_world.h"
#include "runtime_entry.h"
#include "threadctl.h"
#include "kernel/fasl/heap_others_walk.h"
#include "type_table.h"

using namespace lisp;

extern "C" {
char jc_swapfile[100] = {};
uint64_t jc_tstamp = 0;
int jc_state = 0, jc_tempswap = 0, jc_file = -1;
uint32_t jc_errors = 0;
int jc_noisy = 0;
uint64_t page_out_fcn = 0, page_out_bytes = 0, jc_release_fcn = 0, jc_release_bytes = 0;
uint64_t page_in_fcn = 0, page_in_bytes = 0, jc_last_cloc = 0, jc_last_csize = 0;
uint64_t jc_scount = 0;
void functionfault(void);
}

namespace {

constexpr uint64_t kCodeEntryOffset = 16;
constexpr uint64_t kMaxCodeBytes = uint64_t{1} << 36;

// Error bits of jc_errors and their report, in order.
constexpr struct {
  uint32_t bit;
  const char* text;
} kErrorTexts[] = {
    {0x01, " new codevectors after table alloc;"}, {0x02, " code vector write failed;"},
    {0x04, " bad object in heap;"},                {0x08, " open failed for swap output;"},
    {0x10, " position failure for swap output;"},  {0x20, " initialization failure for swap output;"},
};

std::atomic<uint64_t> file_end{0};  // next record's offset in the code file
std::mutex open_lock;               // first page-in of a restarted world opens the file
std::atomic_flag install_lock = ATOMIC_FLAG_INIT;

uint64_t& word(uint64_t a) { return *reinterpret_cast<uint64_t*>(a); }
uint64_t round16(uint64_t n) { return (n + 15) & ~uint64_t{15}; }
uint64_t code_size(uint64_t header) { return round16(2 * uint64_t(fixnum_value(word(header + 8))) + 16); }

bool write_at(int fd, const void* data, uint64_t n, uint64_t at) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, off_t(at));
    if (w <= 0) return false;
    p += w;
    n -= uint64_t(w);
    at += uint64_t(w);
  }
  return true;
}
bool read_at(int fd, void* data, uint64_t n, uint64_t at) {
  auto* p = static_cast<uint8_t*>(data);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, off_t(at));
    if (r <= 0) return false;
    p += r;
    n -= uint64_t(r);
    at += uint64_t(r);
  }
  return true;
}

// A fresh code file: the temporary one exclusively and unlinked at once;
// a named one under a new name renamed over the old, its stamp above it.
int create_code_file(const char* path, bool temporary, uint64_t* stamp) {
  uint64_t now = uint64_t(std::time(nullptr));
  if (temporary) {
    int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::unlink(path);
    *stamp = now;
    return fd;
  }
  int old = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (old >= 0) {
    uint64_t old_stamp = 0;
    if (read_at(old, &old_stamp, 8, 0) && old_stamp >= now) now = old_stamp + 1;
    ::close(old);
  }
  *stamp = now;
  std::string temp = std::string(path) + ".new";
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (!write_at(fd, stamp, 8, 0) || ::rename(temp.c_str(), path) != 0) {
    ::close(fd);
    ::unlink(temp.c_str());
    return -2;
  }
  return fd;
}

int jc_connect_swap(const char* path, int noisy) {
  if (jc_state == 2) {
    if (noisy) zylprintf("jetcode: cannot extend codefile %s\n", jc_swapfile);
    return 0;
  }
  if (jc_state == 1) {
    if (jc_file < 0) {
      jc_errors |= 0x10;
      return 0;
    }
    return 1;
  }
  if (path != nullptr) {
    std::snprintf(jc_swapfile, sizeof jc_swapfile, "%s", path);
    jc_tempswap = 0;
  } else {
    std::snprintf(jc_swapfile, sizeof jc_swapfile, "JC%d", int(::getpid() & 0xffff));
    jc_tempswap = 1;
  }
  uint64_t stamp = 0;
  int fd = create_code_file(jc_swapfile, jc_tempswap != 0, &stamp);
  if (fd == -1) {
    jc_errors |= 0x08;
    jc_tempswap = 0;
    return 0;
  }
  if (fd < 0 || (jc_tempswap && !write_at(fd, &stamp, 8, 0))) {
    if (fd >= 0) ::close(fd);
    jc_errors |= 0x20;
    jc_file = -1;
    jc_tempswap = 0;
    return 0;
  }
  jc_file = fd;
  jc_tstamp = stamp;
  file_end = 8;
  jc_state = 1;
  if (noisy) zylprintf("Created codefile %s\n", jc_swapfile);
  return 1;
}

// The walks: every other object of old space and new space.

bool in_heap(uint64_t a) { return a >= lisp_heap.start && a < lisp_heap.reserved_end; }

// The code vector of a function, when it is a heap code vector the
// function is entered at.
uint64_t entered_code_vector(uint64_t* f) {
  lisp_obj cv = f[4];
  if (!otherp(cv) || !in_heap(cv)) return 0;
  uint64_t h = object_start(cv);
  if (header_type(word(h)) != TYPE_CODE_VECTOR || !fixnump(word(h + 8))) return 0;
  return f[1] == h + kCodeEntryOffset ? h : 0;
}

std::unordered_set<uint64_t>* running = nullptr;

void note_slot(uint64_t* slot) {
  lisp_obj v = *slot;
  if (!otherp(v) || !in_heap(v)) return;
  uint64_t h = object_start(v);
  uint8_t type = header_type(word(h));
  if (type == TYPE_FUNCTION) {
    lisp_obj cv = word(h + 32);
    if (!otherp(cv)) return;
    h = object_start(cv);
    if (!in_heap(h)) return;
    type = header_type(word(h));
  }
  if (type == TYPE_CODE_VECTOR) running->insert(h);
}
void ignore_slot(uint64_t*) {}

struct pass {
  int fd;
  bool jettison;
  std::unordered_map<uint64_t, uint64_t> written;  // code vector -> record offset
};

// Writes the code vector's record once per pass; its offset, or -1.
int64_t write_record(pass& p, uint64_t h) {
  if (auto it = p.written.find(h); it != p.written.end()) return int64_t(it->second);
  uint64_t size = code_size(h);
  if (size < 32 || size > kMaxCodeBytes) {
    jc_errors |= 0x04;
    return -1;
  }
  uint64_t at = file_end.load();
  std::vector<uint8_t> record(8 + size);
  std::memcpy(record.data(), &size, 8);
  std::memcpy(record.data() + 8, reinterpret_cast<const void*>(h), size);
  std::memcpy(record.data() + size, &at, 8);  // the image's last word: its own offset
  if (jc_errors != 0 || !write_at(p.fd, record.data(), record.size(), at)) {
    jc_errors |= 0x02;
    return -1;
  }
  file_end = at + 8 + size;
  word(h + size - 8) = at;
  p.written.emplace(h, at);
  ++page_out_fcn;
  page_out_bytes += size;
  return int64_t(at);
}

void jc_flush(pass& p, uint64_t* f, uint64_t h) {
  if (running->count(h)) return;
  int64_t at = write_record(p, h);
  if (at < 0) return;
  f[1] = uint64_t(&functionfault);
  f[4] = make_fixnum(at);
  ++jc_release_fcn;
  jc_release_bytes += code_size(h);
}

void jc_dump(pass& p, uint64_t h) {
  if (p.written.count(h)) return;
  uint64_t size = code_size(h);
  if (size < 32 || size > kMaxCodeBytes) {
    jc_errors |= 0x04;
    return;
  }
  uint64_t at = file_end.load();
  std::vector<uint8_t> record(16 + size);
  std::memcpy(record.data(), &h, 8);
  std::memcpy(record.data() + 8, &size, 8);
  std::memcpy(record.data() + 16, reinterpret_cast<const void*>(h), size);
  if (!write_at(p.fd, record.data(), record.size(), at)) {
    jc_errors |= 0x02;
    return;
  }
  file_end = at + record.size();
  p.written.emplace(h, at);
  ++page_out_fcn;
  page_out_bytes += size;
}

void jc_process(const char* path, bool jettison, int noisy) {
  pass p{-1, jettison, {}};
  std::unordered_set<uint64_t> set;
  running = &set;
  if (jettison) {
    if (!jc_connect_swap(path, noisy)) return;
    p.fd = jc_file;
    prelink_stacks();
    scan_stacks(note_slot, ignore_slot, 0, 0);
    jc_scount = 1;
    if (noisy) zylprintf("jetcode: found %d codevector(s) on %d stack(s)\n", int(set.size()), int(jc_scount));
  } else {
    p.fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (p.fd < 0) {
      jc_errors |= 0x08;
      return;
    }
    uint64_t zero = 0;
    if (!write_at(p.fd, &zero, 8, 0)) jc_errors |= 0x02;
    file_end = 8;
  }
  if (jc_errors != 0) {
    zylprintf("Errors force termination of dump\n");
    if (!jettison) ::close(p.fd);
    return;
  }
  bool sized = walk_heap_others([&](uint64_t h) {
    if (header_type(word(h)) != TYPE_FUNCTION) return;
    auto* f = reinterpret_cast<uint64_t*>(h);
    uint64_t cv = entered_code_vector(f);
    if (cv == 0) return;
    if (jettison)
      jc_flush(p, f, cv);
    else
      jc_dump(p, cv);
  });
  if (!sized) jc_errors |= 0x04;
  if (!jettison) {
    uint64_t length = file_end.load();
    if (!write_at(p.fd, &length, 8, 0)) jc_errors |= 0x08;
    ::close(p.fd);
  }
}

}  // namespace

extern "C" void jc_start(void) {
  jc_file = -1;
  if (jc_state == 1 || jc_swapfile[0] != 0) jc_state = 2;
}

extern "C" int jc_dumpcheck(void) { return jc_state == 1 && jc_tempswap ? 0 : 1; }

extern "C" void jettisoncode(const char* path, int jettison, int noisy) {
  jc_errors = 0;
  page_out_fcn = page_out_bytes = jc_release_fcn = jc_release_bytes = 0;
  jc_noisy = noisy;
  jc_process(path, jettison != 0, noisy);
  if (jc_errors != 0) {
    zylprintf("jetcode errors:");
    for (const auto& e : kErrorTexts)
      if (jc_errors & e.bit) zylprintf("%s", e.text);
    zylprintf("\n");
  }
  if (noisy) {
    zylprintf("jetcode: dumped %d vectors (%d bytes) to %s\n", int(page_out_fcn), int(page_out_bytes),
              jettison ? jc_swapfile : path);
    zylprintf("jetcode: released %d vectors (%d bytes)\n", int(jc_release_fcn), int(jc_release_bytes));
  }
}

// dump_codevectors(path, jettison-p, verbose-p): path nil (a temporary code
// file) or the address of a NUL-terminated path as an integer.
extern "C" lisp_obj dump_codevectors_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  lisp_obj path = f->nargs() > 0 ? f->arg(0) : nil;
  const char* p = nullptr;
  if (path != nil) {
    if (fixnump(path))
      p = reinterpret_cast<const char*>(fixnum_value(path));
    else if (otherp(path) && header_type(*object_words(path)) == TYPE_BIGNUM)
      p = reinterpret_cast<const char*>(object_words(path)[1]);
    else
      return nil;
  }
  bool jettison = f->nargs() > 1 && f->arg(1) != nil;
  if (!jettison && p == nullptr) return nil;
  threadctl* me = threadctl_from_block(tb);
  int stopped = zyl_stop_world(me);
  jettisoncode(p, jettison ? 1 : 0, f->nargs() > 2 && f->arg(2) != nil ? 1 : 0);
  if (stopped) zyl_restart_world(me);
  return nil;
}

// Reads and checks the record at offset into a native buffer: 0, or the
// failure code (8 open, 16 seek, 24 short read, 32 time stamp, 40 corrupt).
extern "C" int read_code_record(uint64_t offset, std::vector<uint8_t>* image) {
  int fd = jc_file;
  if (fd < 0) {
    std::lock_guard<std::mutex> hold(open_lock);
    if (jc_file < 0) {
      int opened = ::open(jc_swapfile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (opened < 0) return 8;
      uint64_t stamp = 0;
      if (!read_at(opened, &stamp, 8, 0) || stamp != jc_tstamp) {
        ::close(opened);
        return 32;
      }
      jc_file = opened;
    }
    fd = jc_file;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return 16;
  uint64_t file_size = uint64_t(st.st_size);
  if (offset < 8 || offset % 8 != 0 || offset > file_size - 8) return 16;
  uint64_t size = 0;
  if (!read_at(fd, &size, 8, offset)) return 24;
  if (size < 32 || size % 16 != 0 || size > file_size - offset - 8) return 40;
  image->resize(size);
  if (!read_at(fd, image->data(), size, offset + 8)) return 24;
  uint64_t length_word, last;
  std::memcpy(&length_word, image->data() + 8, 8);
  std::memcpy(&last, image->data() + size - 8, 8);
  if ((*image)[0] != TYPE_CODE_VECTOR || !fixnump(length_word) || fixnum_value(length_word) < 8 ||
      round16(2 * uint64_t(fixnum_value(length_word)) + 16) != size || last != offset)
    return 40;
  return 0;
}

namespace {

void report_corrupt(uint64_t offset, lisp_obj fn) {
  zylprintf("\n**Attempting to load codevector from %s[%d]", jc_swapfile, int(offset));
  lisp_obj name = object_words(fn)[3];
  if ((name & TAG_MASK) == TAG_SYMBOL) {
    lisp_obj s = *reinterpret_cast<uint64_t*>(name + word_displacement(TAG_SYMBOL, 4));
    if (otherp(s) && header_type(*object_words(s)) == TYPE_LONG_STRING) {
      const auto* u = reinterpret_cast<const uint16_t*>(object_words(s) + 2);
      std::string text;
      for (int64_t i = 0; i < fixnum_value(object_words(s)[1]) && i < 200; ++i) text += char(u[i] & 0x7f);
      zylprintf(" for %s", text.c_str());
    }
  }
  zylprintf(" failed\n  the file or the function is corrupted\n");
}

}  // namespace

// May allocate. Pages in the code vector of the function rooted at *slot;
// 0, or the failure code.
extern "C" int restore_codevector_rooted(uint64_t tb, lisp_obj* slot) {
  lisp_obj w4 = object_words(*slot)[4];
  if (!fixnump(w4)) return 0;
  uint64_t offset = uint64_t(fixnum_value(w4));
  std::vector<uint8_t> image;
  if (int code = read_code_record(offset, &image)) {
    if (code == 40) report_corrupt(offset, *slot);
    return code;
  }
  uint64_t units = uint64_t(fixnum_value(*reinterpret_cast<const uint64_t*>(image.data() + 8)));
  lisp_obj cv = gs_new_code_vector(tb, make_fixnum(int64_t(units - 8)), globs[1]);
  if (!otherp(cv)) return 24;
  uint64_t h = object_start(cv);
  if (code_size(h) != image.size()) return 40;
  std::memcpy(reinterpret_cast<void*>(h + 16), image.data() + 16, image.size() - 16);
  ++page_in_fcn;
  page_in_bytes += image.size();
  jc_last_cloc = offset;
  jc_last_csize = image.size();
  // Word 1, then word 4, unless another thread restored the function first.
  uint64_t* f = object_words(*slot);
  while (install_lock.test_and_set(std::memory_order_acquire)) {
  }
  if (f[4] == w4) {
    std::atomic_ref<uint64_t>(f[1]).store(h + kCodeEntryOffset, std::memory_order_release);
    calls_store_barrier(*slot, reinterpret_cast<lisp_obj*>(&f[4]), cv);
  }
  install_lock.clear(std::memory_order_release);
  return 0;
}

extern "C" void restore_codevector(uint64_t tb, lisp_obj* slot) {
  if (int code = restore_codevector_rooted(tb, slot))
    raise_internal_error(tb, InternalError::CodevectorPageIn, {make_fixnum(code / 8), *slot});
}

// Reached from the fault stubs: the function in root word 0.
extern "C" lisp_obj function_fault_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  while (otherp(f->roots[0]) && fixnump(object_words(f->roots[0])[4])) {
    if (int code = restore_codevector_rooted(tb, &f->roots[0])) {
      raise_internal_error(tb, InternalError::CodevectorPageIn, {make_fixnum(code / 8), f->roots[0]});
      return nil;
    }
  }
  return nil;
}

extern "C" lisp_obj residentfunction_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  if (f->nargs() < 1) return nil;
  f->roots[0] = f->arg(0);
  if (otherp(f->roots[0]) && header_type(*object_words(f->roots[0])) == TYPE_FUNCTION &&
      fixnump(object_words(f->roots[0])[4]))
    restore_codevector(tb, &f->roots[0]);
  return f->roots[0];
}
