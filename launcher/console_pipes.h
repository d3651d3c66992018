// The console pipe pair: two growable byte buffers between the Lisp (which
// writes the output buffer and reads the input buffer) and the console (which
// drains output and puts input).
//
// Invariants:
// - Every buffer operation runs under the pair's one mutex.
// - A buffer's data event (auto-reset) is set while bytes are pending that no
//   woken reader is yet to take, or the pair has been closed: reads and waits
//   set or reset it by the pending count under the mutex; a write sets it,
//   after releasing the mutex, only when it found the buffer empty (one
//   wake-up per batch, not per piece). A waiter woken by it may still find
//   nothing (another reader took the bytes first) and must wait again; it
//   never takes an empty buffer for the end of input.
// - Buffers grow geometrically and consume by advancing a read offset, so a
//   burst of n bytes costs O(n) however it is split into reads and writes.
// - Closing (free) never releases the buffers' memory or events: a thread
//   still inside an operation or a wait on another thread stays valid. The
//   pair answers "closed" from then on until it is created again, except that
//   output written before the close stays readable until it is drained.
// - After end_input, the input buffer's event stays set: once the pending
//   input is read, reads answer 0 (the end of input) instead of waiting.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/win32.h"

class console_buffer {
 public:
  console_buffer() = default;
  console_buffer(const console_buffer&) = delete;
  console_buffer& operator=(const console_buffer&) = delete;

  // Inside a pair, each of these runs under the pair's mutex.
  void append(const char* bytes, size_t n);
  void consume(size_t n);
  size_t get(char* destination, size_t n);
  size_t pending() const { return length_; }
  void clear() { start_ = length_ = 0; }
  void reserve(size_t n) {
    if (data_.size() < n) data_.resize(n);
  }
  size_t capacity() const { return data_.size(); }
  // The first pending byte (pending() of them follow).
  const char* front() const { return data_.data() + start_; }
  // Exchanges contents and storage (not the event).
  void swap_contents(console_buffer& other) {
    data_.swap(other.data_);
    std::swap(start_, other.start_);
    std::swap(length_, other.length_);
  }

  HANDLE event = nullptr;

 private:
  std::vector<char> data_;
  size_t start_ = 0;   // offset of the first pending byte
  size_t length_ = 0;  // bytes pending
};

class console_pipe_pair {
 public:
  // Opens the pair with its mutex (unnamed, not owned); a no-op while open.
  void create(HANDLE mutex);
  bool exists();
  // 1 when input is pending (or the pair closed, or input ended), 0 otherwise;
  // with pump, waits
  // for input and answers 2 when a window message arrived for this thread.
  int wait_input(bool pump);
  // Bytes read (at least 1 unless n is 0 or nothing was pending: 0), or -1
  // when the pair is closed.
  int64_t read(char* destination, size_t n);
  int64_t put_input(const char* bytes, size_t n);
  int64_t put_input_string(const char* text);
  int64_t put_output(const char* bytes, size_t n);
  int64_t read_output(char* destination, size_t n);
  // Moves every pending output byte into spare (which must hold none) by
  // exchanging storage, not copying: the count, or -1 when the pair is
  // closed and empty. The output buffer keeps spare's storage for reuse.
  int64_t take_output(console_buffer& spare);
  bool input_ready();
  // The output buffer's data event, brought in line with its contents.
  HANDLE output_event();
  // Closes the pair: pending input is dropped and every waiter wakes.
  void free();
  // No more input will come (the terminal's end of file).
  void end_input();
  bool input_ended() { return input_ended_.load(); }

 private:
  struct lock_guard;
  int64_t put(console_buffer& b, const char* bytes, size_t n);
  int64_t get(console_buffer& b, char* destination, size_t n);
  HANDLE sync_event(console_buffer& b);

  HANDLE mutex_ = nullptr;
  std::atomic<bool> open_{false};  // changed under mutex_
  std::atomic<bool> input_ended_{false};  // changed under mutex_
  console_buffer input_;
  console_buffer output_;
};

// Pair 0 is the one every console-kind descriptor with object 0 uses.
inline constexpr int CONSOLE_PIPE_PAIR_COUNT = 1;
extern console_pipe_pair console_pipe_pairs[CONSOLE_PIPE_PAIR_COUNT];
