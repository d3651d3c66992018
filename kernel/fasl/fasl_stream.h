// The fasl stream record as Lisp code and native callers hand it to the
// reader entries: a Lisp byte vector whose data holds the descriptor (a
// fixnum pseudofd, or nil when all the input is in the buffer), the index
// of the next unread byte and the count of valid bytes (fixnums), then the
// buffer. With a descriptor the buffer is refilled 4096 bytes (or its
// capacity, if smaller) at a time through the file layer.
//
// Invariants:
//  - A record that breaks its own shape (not a byte vector, fewer than the
//    three fields, index above count, count above the buffer, a descriptor
//    that is neither a fixnum nor nil) reads as an empty stream at its end:
//    nothing is read or written outside the vector.
//  - The vector's address is taken from its rooted word at every access, so
//    a collection between accesses may move it; the file layer fills it
//    while the caller holds the heap.
#pragma once
#include <cstdint>

#include "kernel/fasl/fasl_source.h"
#include "lisp_object.h"

inline constexpr uint64_t kFaslStreamFieldBytes = 24;
inline constexpr uint64_t kFaslStreamRefillBytes = 4096;

class fasl_stream_source final : public fasl_source {
 public:
  // word: the rooted word holding the record; nil: the current nil.
  fasl_stream_source(const lisp_obj* word, lisp_obj nil);
  bool valid() const { return valid_; }
  int get_char() override;
  bool read(uint8_t* dst, uint64_t n) override;
  bool skip(uint64_t n) override;
  uint64_t tell() const override;
  bool seek(uint64_t position) override;
  uint64_t left() const override;
  // Moves the read position by delta: inside the buffer only the index
  // moves (a new index of 0 excepted); else the file layer seeks and the
  // buffer is emptied. False when the target lies outside the input.
  bool seek_relative(int64_t delta);

 private:
  struct fields {
    lisp_obj* words;  // descriptor, index, count
    uint8_t* buffer;
  };
  fields at() const;
  bool refill();
  const lisp_obj* word_;
  lisp_obj nil_;
  bool valid_ = false;
  int fd_ = -1;
  uint64_t capacity_ = 0;
  uint64_t file_at_ = 0;  // file position of the byte after the buffered ones
  uint64_t size_ = 0;     // file size when the source was made
};

extern "C" {
// The native callers' road (pure-library lookups): the next n bytes of the
// stream record into dst, bytes past the end as 0xFF, through the
// native-callable entry. 0, or -1 when the input ended first or the record
// is no stream.
int64_t rbytes(lisp_obj stream, int64_t n, uint8_t* dst);
}
