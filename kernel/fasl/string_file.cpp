// The string file of a cold build: every string the fasl loader reads is
// appended as the heap image of a long string, from which our pll tool
// later builds the pure library's string section.
//
// Invariants:
// - Each record goes out in one write under the file's lock, so loading
//   threads never interleave a header with another record's body; close
//   takes the same lock.
// - The descriptor is never 0 (0 means "no string file"), and the global
//   cell below nil always agrees with `str_file`.
// - Any failed or short write ends the process with status 1; a file whose
//   header words are not yet written was never closed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "global_table.h"
#include "kernel/objects/case_tables.h"
#include "kernel/startup/kernel_entry.h"
#include "kernel/startup/startup_messages.h"
#include "runtime_entry.h"
#include "type_table.h"

using namespace lisp;

extern "C" {
uint64_t str_file = 0;
int64_t str_file_count = 0;
uint64_t str_file_size = 0;
}

namespace {

std::mutex str_lock;

void set_cell(uint64_t value) {
  if (globs[1] != 0) global_cell(globs[1], GC_STRING_FILE) = value;
}

}  // namespace

extern "C" void do_write_to_str_file(int fd, const void* data, uint64_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t left = length;
  int error = 0;
  if (zyl_force_write_error != 0) {
    error = ENOSPC;
  } else {
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error = w < 0 ? errno : ENOSPC;
        break;
      }
      p += w;
      left -= uint64_t(w);
    }
  }
  if (error != 0) {
    zylprintf("%s: %s.\n", "Writing .str file", std::strerror(error));
    fflush(stdout);
    lisp_exit(1);
  }
}

extern "C" void open_str_file(const char* path, int also_cell) {
  std::lock_guard<std::mutex> hold(str_lock);
  int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd == 0) {  // 0 would read as "no string file"
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    fd = moved;
  }
  str_file = fd < 0 ? 0 : uint64_t(fd);
  if (also_cell) set_cell(str_file);
  str_file_count = 0;
  str_file_size = 0;
  uint64_t header[2] = {0, 0};
  do_write_to_str_file(fd, header, sizeof header);
}

// The record of c characters: header word, length fixnum, the characters,
// a 16-bit 0 and padding to (2c + 33) rounded down to 16.
std::vector<uint8_t> str_file_record(const uint16_t* characters, uint64_t count, bool upcase) {
  uint64_t size = (2 * count + 33) & ~uint64_t{15};
  std::vector<uint8_t> r(size, 0);
  uint64_t words[2] = {TYPE_LONG_STRING, uint64_t(make_fixnum(int64_t(count)))};
  std::memcpy(r.data(), words, 16);
  std::memcpy(r.data() + 16, characters, 2 * count);
  if (upcase) zyl::casetab::convert_to_upper(reinterpret_cast<uint16_t*>(r.data() + 16), count, true);
  return r;
}

extern "C" uint64_t write_str_file_units(const uint16_t* characters, uint64_t count, int upcase) {
  std::vector<uint8_t> record = str_file_record(characters, count, upcase != 0);
  std::lock_guard<std::mutex> hold(str_lock);
  if (str_file == 0) return str_file_size;
  do_write_to_str_file(int(str_file), record.data(), record.size());
  str_file_count -= 1;
  str_file_size += record.size();
  return str_file_size;
}

extern "C" uint64_t write_str_file(lisp_obj string, uint64_t count, int upcase) {
  const auto* units = reinterpret_cast<const uint16_t*>(string + LONG_VECTOR_DATA_DISPLACEMENT);
  return write_str_file_units(units, count, upcase);
}

extern "C" void close_str_file(void) {
  std::lock_guard<std::mutex> hold(str_lock);
  if (str_file == 0) return;
  int fd = int(str_file);
  uint64_t header[2] = {uint64_t(str_file_count), str_file_size};
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    zylprintf("%s: %s.\n", "Writing .str file", std::strerror(errno));
    lisp_exit(1);
  }
  do_write_to_str_file(fd, header, sizeof header);
  ::close(fd);
  str_file = 0;
  set_cell(0);
}

// write_pure_string(string, upcase-p, count): nil without an open file.
extern "C" lisp_obj write_pure_string_body(entry_frame* f, uint64_t, lisp_obj nil) {
  if (global_cell(nil, GC_STRING_FILE) == 0 || f->nargs() < 3) return nil;
  lisp_obj s = f->arg(0), count = f->arg(2);
  if (!otherp(s) || header_type(*object_words(s)) != TYPE_LONG_STRING || !fixnump(count)) return nil;
  int64_t n = fixnum_value(count);
  if (n < 0 || n > fixnum_value(object_words(s)[1])) return nil;
  write_str_file(s, uint64_t(n), f->arg(1) != nil);
  return nil - 0x7e;  // t
}
