// Memory and file sources of fasl bytes. Reads never pass the end of the
// input; a file that shrinks while it is read ends early, as a short file.
#include "kernel/fasl/fasl_source.h"

#include <cstring>

#include "kernel/os/file_layer.h"
#include "type_table.h"

// Comparing n with left() instead of adding it to at_ means a huge count cannot wrap around; a
// refusal leaves the position unchanged.
bool fasl_memory_source::read(uint8_t* dst, uint64_t n) {
  if (n > left()) return false;
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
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

fasl_file_source::fasl_file_source(int pseudofd) : fd_(pseudofd) {
  vector_[0] = lisp::make_short_vector_header(lisp::TYPE_SHORT_UB8_VECTOR, kFileBufferBytes);
  // The end is found by seeking there, so the descriptor must be put back. If any seek fails,
  // size_ stays 0 and left() is 0.
  int64_t here = cl_seek(fd_, 0, 1);
  int64_t end = cl_seek(fd_, 0, 2);
  if (here >= 0 && end >= here && cl_seek(fd_, here, 0) == here) {
    file_at_ = uint64_t(here);
    size_ = uint64_t(end);
  }
}

bool fasl_file_source::refill() {
  lisp_obj buffer = lisp::tagged_reference(reinterpret_cast<uint64_t>(vector_.get()), lisp::TAG_OTHER);
  int64_t got = cl_read(fd_, buffer, 0, kFileBufferBytes);
  index_ = 0;
  // A read error counts as the end of the input.
  count_ = got > 0 ? uint32_t(got) : 0;
  // Callers refill only when index_ equals count_, so adding the new count to both file_at_ and
  // count_ leaves tell() unchanged.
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

bool fasl_file_source::read_into(lisp_obj vector, uint64_t n) {
  if (n > left()) return false;
  uint8_t* dst = reinterpret_cast<uint8_t*>(vector + lisp::LONG_VECTOR_DATA_DISPLACEMENT);
  // The first test keeps the unsigned subtraction in the second from wrapping. With 10000 bytes
  // buffered, n = 40000 leaves 30000, under the 32768 limit, and goes through the buffer; n =
  // 100000 leaves 90000 and is read directly.
  if (n <= count_ - index_ || n - (count_ - index_) < kFileBufferBytes / 2) return read(dst, n);
  // Long code: what the buffer holds, then the rest in direct reads.
  uint64_t take = count_ - index_;
  std::memcpy(dst, buffer_ + index_, take);
  // The descriptor already stands at file_at_, just past the buffer. Emptying the buffer keeps
  // tell() and the window seek() computes correct as file_at_ advances.
  index_ = count_ = 0;
  for (uint64_t done = take; done < n;) {
    int64_t got = cl_read(fd_, vector, int64_t(done), int64_t(n - done));
    if (got <= 0) return false;
    file_at_ += uint64_t(got);
    done += uint64_t(got);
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
  // The window also holds bytes already consumed, so short backward moves need no file call: with
  // file_at_ and count_ both 65536, position 100 just sets index_ to 100.
  if (position >= buffer_start && position < file_at_) {
    index_ = uint32_t(position - buffer_start);
    return true;
  }
  if (cl_seek(fd_, int64_t(position), 0) != int64_t(position)) return false;
  file_at_ = position;
  index_ = count_ = 0;
  return true;
}
