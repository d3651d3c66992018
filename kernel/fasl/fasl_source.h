// The bytes a fasl is read from: a memory span or an open file. Every read
// is bounded by what the source really holds: `left()` is the number of bytes
// between the read position and the end, so a count in the file can be
// refused before anything is allocated or copied for it.
//
// The file source reads a pseudo file descriptor through the file layer
// (cl_read, cl_seek) into a buffer laid out as a Lisp byte vector outside
// the heap, so no collection can move it while the layer fills it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "lisp_object.h"

class fasl_source {
 public:
  virtual ~fasl_source() = default;
  // The next byte 0..255, or -1 at the end (and ever after).
  virtual int get_char() = 0;
  // Copies n bytes; false when fewer than n are left (nothing is promised
  // about dst then).
  virtual bool read(uint8_t* dst, uint64_t n) = 0;
  // Skips n bytes; false when fewer than n are left.
  virtual bool skip(uint64_t n) = 0;
  // Position of the next unread byte, from the start of the input.
  virtual uint64_t tell() const = 0;
  // Moves to an absolute position; false when it lies past the end.
  virtual bool seek(uint64_t position) = 0;
  // Bytes left to read.
  virtual uint64_t left() const = 0;
  // Copies n bytes into the data of a long vector (from its word 2), which
  // the caller keeps from moving (it holds the heap); false as read().
  virtual bool read_into(lisp_obj vector, uint64_t n) {
    return read(reinterpret_cast<uint8_t*>(vector + lisp::LONG_VECTOR_DATA_DISPLACEMENT), n);
  }
};

class fasl_memory_source final : public fasl_source {
 public:
  explicit fasl_memory_source(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  int get_char() override { return at_ < bytes_.size() ? bytes_[at_++] : -1; }
  bool read(uint8_t* dst, uint64_t n) override;
  bool skip(uint64_t n) override;
  uint64_t tell() const override { return at_; }
  bool seek(uint64_t position) override;
  uint64_t left() const override { return bytes_.size() - at_; }

 private:
  std::span<const uint8_t> bytes_;
  uint64_t at_ = 0;
};

// Reads an open pseudo file descriptor from its current position through a
// buffer of kFileBufferBytes (few calls into the file layer per fasl; code
// longer than what is buffered is read straight into its code vector); the
// descriptor stays open (its owner closes it).
class fasl_file_source final : public fasl_source {
 public:
  explicit fasl_file_source(int pseudofd);
  int get_char() override;
  bool read(uint8_t* dst, uint64_t n) override;
  bool skip(uint64_t n) override;
  uint64_t tell() const override { return file_at_ - (count_ - index_); }
  bool seek(uint64_t position) override;
  uint64_t left() const override { return size_ > tell() ? size_ - tell() : 0; }
  // What the buffer holds, then the rest straight into the vector.
  bool read_into(lisp_obj vector, uint64_t n) override;

 private:
  bool refill();
  int fd_;
  uint64_t size_ = 0;     // file size when opened
  uint64_t file_at_ = 0;  // file position of the byte after the buffer
  uint32_t index_ = 0, count_ = 0;
  // A short 8-bit vector: header word, then the bytes.
  static constexpr uint32_t kFileBufferBytes = 64 * 1024;
  std::unique_ptr<uint64_t[]> vector_{new uint64_t[1 + kFileBufferBytes / 8]};
  uint8_t* buffer_ = reinterpret_cast<uint8_t*>(vector_.get() + 1);
};
