// The fasl stream record (contract in fasl_stream.h) and its byte-stream
// runtime entries: fasl_get_char(stream) -> the byte or -1 (plain integers),
// fasl_readbytes(stream, n, address) -> nil, fasl_flushbytes(stream, n) ->
// nil or -1, fasl_tell(stream) -> position, fasl_seek(stream, delta) -> nil;
// and rbytes for native callers.
#include "kernel/fasl/fasl_stream.h"

#include <algorithm>
#include <cstring>

#include "kernel/alloc/native_body.h"
#include "kernel/os/file_layer.h"
#include "runtime_entry.h"
#include "type_table.h"

using namespace lisp;

fasl_stream_source::fasl_stream_source(const lisp_obj* word, lisp_obj nil) : word_(word), nil_(nil) {
  lisp_obj v = *word;
  if (!otherp(v)) return;
  uint8_t type = header_type(*object_words(v));
  if (type != TYPE_SHORT_UB8_VECTOR && type != TYPE_LONG_UB8_VECTOR) return;
  char* data;
  uint64_t bytes;
  if (!lisp_vector_bytes(v, &data, &bytes) || bytes < kFaslStreamFieldBytes) return;
  capacity_ = bytes - kFaslStreamFieldBytes;
  const lisp_obj* w = reinterpret_cast<const lisp_obj*>(data);
  if (!fixnump(w[1]) || !fixnump(w[2])) return;
  int64_t index = fixnum_value(w[1]), count = fixnum_value(w[2]);
  if (index < 0 || index > count || uint64_t(count) > capacity_) return;
  if (w[0] == nil) {
    file_at_ = size_ = uint64_t(count);
  } else if (fixnump(w[0]) && fixnum_value(w[0]) >= 0) {
    fd_ = int(fixnum_value(w[0]));
    int64_t here = cl_seek(fd_, 0, 1), end = cl_seek(fd_, 0, 2);
    if (here < 0 || end < here || cl_seek(fd_, here, 0) != here) return;
    file_at_ = uint64_t(here);
    size_ = uint64_t(end);
    if (uint64_t(count) > file_at_) return;  // more buffered than was read
  } else {
    return;
  }
  valid_ = true;
}

fasl_stream_source::fields fasl_stream_source::at() const {
  char* data;
  uint64_t bytes;
  lisp_vector_bytes(*word_, &data, &bytes);
  return {reinterpret_cast<lisp_obj*>(data), reinterpret_cast<uint8_t*>(data) + kFaslStreamFieldBytes};
}

// The record's index and count as plain numbers.
namespace {
uint64_t index_of(lisp_obj* w) { return uint64_t(fixnum_value(w[1])); }
uint64_t count_of(lisp_obj* w) { return uint64_t(fixnum_value(w[2])); }
void set_window(lisp_obj* w, uint64_t index, uint64_t count) {
  w[1] = make_fixnum(int64_t(index));
  w[2] = make_fixnum(int64_t(count));
}
}  // namespace

bool fasl_stream_source::refill() {
  // Bytes handed over: nothing more to read, and the buffer stays seekable.
  if (fd_ < 0) return false;
  set_window(at().words, 0, 0);
  uint64_t want = std::min(capacity_, kFaslStreamRefillBytes);
  int64_t got = cl_read(fd_, *word_, int64_t(kFaslStreamFieldBytes), int64_t(want));
  // A read error counts as the end of the input.
  if (got <= 0) return false;
  file_at_ += uint64_t(got);
  set_window(at().words, 0, uint64_t(got));
  return true;
}

int fasl_stream_source::get_char() {
  if (!valid_) return -1;
  fields f = at();
  if (index_of(f.words) == count_of(f.words)) {
    if (!refill()) return -1;
    f = at();
  }
  uint64_t i = index_of(f.words);
  f.words[1] = make_fixnum(int64_t(i + 1));
  return f.buffer[i];
}

bool fasl_stream_source::read(uint8_t* dst, uint64_t n) {
  if (!valid_ || n > left()) return false;
  while (n) {
    fields f = at();
    uint64_t index = index_of(f.words), count = count_of(f.words);
    if (index == count) {
      if (!refill()) return false;
      continue;
    }
    uint64_t take = std::min(count - index, n);
    std::memcpy(dst, f.buffer + index, take);
    f.words[1] = make_fixnum(int64_t(index + take));
    dst += take;
    n -= take;
  }
  return true;
}

bool fasl_stream_source::skip(uint64_t n) {
  if (!valid_ || n > left()) return false;
  return seek_relative(int64_t(n));
}

uint64_t fasl_stream_source::tell() const {
  if (!valid_) return 0;
  lisp_obj* w = at().words;
  return file_at_ - (count_of(w) - index_of(w));
}

uint64_t fasl_stream_source::left() const { return valid_ && size_ > tell() ? size_ - tell() : 0; }

bool fasl_stream_source::seek(uint64_t position) {
  return valid_ && seek_relative(int64_t(position) - int64_t(tell()));
}

bool fasl_stream_source::seek_relative(int64_t delta) {
  if (!valid_) return false;
  lisp_obj* w = at().words;
  uint64_t index = index_of(w), count = count_of(w);
  int64_t target = int64_t(index) + delta;
  if (target > 0 && target <= int64_t(count)) {
    w[1] = make_fixnum(target);
    return true;
  }
  int64_t position = int64_t(tell()) + delta;
  if (position < 0 || uint64_t(position) > size_) return false;
  if (fd_ < 0) {
    // All the input is in the buffer: the position is the index.
    w[1] = make_fixnum(position);
    return true;
  }
  if (cl_seek(fd_, position, 0) != position) return false;
  file_at_ = uint64_t(position);
  set_window(w, 0, 0);
  return true;
}

namespace {

// A native address given as a non-negative fixnum.
uint8_t* address_arg(lisp_obj x) {
  return fixnump(x) && fixnum_value(x) > 0 ? reinterpret_cast<uint8_t*>(fixnum_value(x)) : nullptr;
}

int64_t count_arg(lisp_obj x) { return fixnump(x) ? fixnum_value(x) : -1; }

// The next n bytes into dst, the ones past the end as 0xFF; false when the
// input ended first.
bool read_or_fill(fasl_stream_source& in, int64_t n, uint8_t* dst) {
  uint64_t have = std::min(uint64_t(n), in.left());
  bool whole = in.read(dst, have);
  if (!whole) have = 0;
  std::memset(dst + have, 0xFF, uint64_t(n) - have);
  return whole && have == uint64_t(n);
}

}  // namespace

extern "C" {

lisp_obj fasl_get_char_body(entry_frame* f, uint64_t, lisp_obj nil) {
  if (f->nargs() < 1) return lisp_obj(-1);
  fasl_stream_source in(&f->arg(0), nil);
  return lisp_obj(int64_t(in.get_char()));
}

lisp_obj fasl_readbytes_body(entry_frame* f, uint64_t, lisp_obj nil) {
  if (f->nargs() < 3) return nil;
  int64_t n = count_arg(f->arg(1));
  uint8_t* dst = address_arg(f->arg(2));
  if (n <= 0 || dst == nullptr) return nil;
  fasl_stream_source in(&f->arg(0), nil);
  read_or_fill(in, n, dst);
  return nil;
}

lisp_obj fasl_flushbytes_body(entry_frame* f, uint64_t, lisp_obj nil) {
  if (f->nargs() < 2) return make_fixnum(-1);
  int64_t n = count_arg(f->arg(1));
  fasl_stream_source in(&f->arg(0), nil);
  if (n < 0 || !in.valid()) return make_fixnum(-1);
  if (uint64_t(n) > in.left()) {
    in.seek(in.tell() + in.left());
    return make_fixnum(-1);
  }
  return in.skip(uint64_t(n)) ? nil : make_fixnum(-1);
}

lisp_obj fasl_tell_body(entry_frame* f, uint64_t, lisp_obj nil) {
  if (f->nargs() < 1) return make_fixnum(-1);
  fasl_stream_source in(&f->arg(0), nil);
  return in.valid() ? make_fixnum(int64_t(in.tell())) : make_fixnum(-1);
}

lisp_obj fasl_seek_body(entry_frame* f, uint64_t, lisp_obj nil) {
  if (f->nargs() < 2 || !fixnump(f->arg(1))) return nil;
  fasl_stream_source in(&f->arg(0), nil);
  in.seek_relative(fixnum_value(f->arg(1)));
  return nil;
}

int64_t rbytes(lisp_obj stream, int64_t n, uint8_t* dst) {
  if (n < 0 || (n > 0 && dst == nullptr)) return -1;
  // The body answers 1 for a whole read (0 stands for a thread with no
  // thread block, which never entered Lisp).
  lisp_obj whole = zyl_native_body_call(
      [](native_body_frame* f, uint64_t, lisp_obj nil, uint64_t s, uint64_t count,
         uint64_t to) -> lisp_obj {
        f->root(0) = lisp_obj(s);
        fasl_stream_source in(&f->root(0), nil);
        return read_or_fill(in, int64_t(count), reinterpret_cast<uint8_t*>(to)) ? 1 : 2;
      },
      stream, uint64_t(n), reinterpret_cast<uint64_t>(dst));
  return whole == 1 ? 0 : -1;
}

}  // extern "C"
