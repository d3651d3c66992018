// Memory and file sources of fasl bytes. Reads never pass the end of the
// input; a file that shrinks while it is read ends early, as a short file.
#include "kernel/fasl/fasl_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool fasl_memory_source::read(uint8_t* dst, uint64_t n) {
  if (n > left()) return false;
  if (n) std::memcpy(dst, bytes_.data() + at_, n);
  at_ += n;
  return true;
}

bool fasl_memory_source::skip(uint64_t n) {
  if (n > left()) return false;
  at_ += n;
  return true;
}

bool fasl_memory_source::seek(uint64_t position) {
  if (position > bytes_.size()) return false;
  at_ = position;
  return true;
}

fasl_file_source::fasl_file_source(int fd) : fd_(fd) {
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0) size_ = uint64_t(st.st_size);
  off_t here = lseek(fd, 0, SEEK_CUR);
  file_at_ = here > 0 ? uint64_t(here) : 0;
}

bool fasl_file_source::refill() {
  ssize_t got;
  do {
    got = ::read(fd_, buffer_, sizeof buffer_);
  } while (got < 0 && errno == EINTR);
  index_ = 0;
  // A read error counts as the end of the input.
  count_ = got > 0 ? uint32_t(got) : 0;
  file_at_ += count_;
  return count_ > 0;
}

int fasl_file_source::get_char() {
  if (index_ == count_ && !refill()) return -1;
  return buffer_[index_++];
}

bool fasl_file_source::read(uint8_t* dst, uint64_t n) {
  if (n > left()) return false;
  while (n) {
    if (index_ == count_ && !refill()) return false;
    uint64_t take = count_ - index_ < n ? count_ - index_ : n;
    std::memcpy(dst, buffer_ + index_, take);
    index_ += uint32_t(take);
    dst += take;
    n -= take;
  }
  return true;
}

bool fasl_file_source::skip(uint64_t n) {
  if (n > left()) return false;
  if (n <= count_ - index_) {
    index_ += uint32_t(n);
    return true;
  }
  return seek(tell() + n);
}

bool fasl_file_source::seek(uint64_t position) {
  if (position > size_) return false;
  uint64_t buffer_start = file_at_ - count_;
  if (position >= buffer_start && position < file_at_) {
    index_ = uint32_t(position - buffer_start);
    return true;
  }
  if (lseek(fd_, off_t(position), SEEK_SET) < 0) return false;
  file_at_ = position;
  index_ = count_ = 0;
  return true;
}
