// Console pipe pair. See console_pipes.h for the invariants.
#include "launcher/console_pipes.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

console_pipe_pair console_pipe_pairs[CONSOLE_PIPE_PAIR_COUNT];

namespace {
// Room a fresh buffer has, and the least a growing one adds.
constexpr size_t kInitialCapacity = 200;
// Tries at a held lock before sleeping.
constexpr int kSpins = 100;
}  // namespace

void console_buffer::append(const char* bytes, size_t n) {
  if (n == 0) return;
  size_t need = length_ + n;
  if (start_ + need > data_.size()) {
    if (need <= data_.size() && start_ >= length_) {
      // Moving the pending bytes costs no more than what was consumed since
      // the last move.
      std::memmove(data_.data(), data_.data() + start_, length_);
    } else {
      std::vector<char> grown(std::max(need + kInitialCapacity, data_.size() * 2));
      if (length_) std::memcpy(grown.data(), data_.data() + start_, length_);
      data_.swap(grown);
    }
    start_ = 0;
  }
  std::memcpy(data_.data() + start_ + length_, bytes, n);
  length_ = need;
}

void console_buffer::consume(size_t n) {
  if (n < length_) {
    start_ += n;
    length_ -= n;
  } else {
    start_ = length_ = 0;
  }
}

size_t console_buffer::get(char* destination, size_t n) {
  size_t count = std::min(n, length_);
  if (count) std::memcpy(destination, data_.data() + start_, count);
  consume(count);
  return count;
}

struct console_pipe_pair::lock_guard {
  // The lock is held for a copy or an exchange of buffers: a taker that
  // finds it held tries again a while before it sleeps, as the Lisp's many
  // short writes and the console's drains otherwise put each other to sleep.
  explicit lock_guard(HANDLE m) : mutex(m) {
    if (!mutex) return;
    for (int i = 0; i < kSpins; ++i) {
      if (WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0) return;
      _mm_pause();
    }
    WaitForSingleObject(mutex, INFINITE);
  }
  ~lock_guard() {
    if (mutex) ReleaseMutex(mutex);
  }
  HANDLE mutex;
};

void console_pipe_pair::create(HANDLE mutex) {
  if (mutex_ == nullptr) mutex_ = mutex;
  lock_guard hold(mutex_);
  if (open_.load()) return;
  for (console_buffer* b : {&input_, &output_}) {
    if (b->event == nullptr) {
      b->event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
      b->reserve(kInitialCapacity);
    }
    b->clear();
    ResetEvent(b->event);
  }
  input_ended_.store(false);
  open_.store(true);
}

bool console_pipe_pair::exists() { return open_.load(); }

HANDLE console_pipe_pair::sync_event(console_buffer& b) {
  if (b.pending() || !open_.load() || (&b == &input_ && input_ended_.load()))
    SetEvent(b.event);
  else
    ResetEvent(b.event);
  return b.event;
}

int64_t console_pipe_pair::put(console_buffer& b, const char* bytes, size_t n) {
  bool was_empty;
  {
    lock_guard hold(mutex_);
    if (!open_.load()) return -1;
    was_empty = b.pending() == 0;
    b.append(bytes, n);
  }
  // One wake-up per batch, given once the lock is free: bytes added to a
  // non-empty buffer are taken by the drain the earlier wake-up started (a
  // drain leaving bytes behind sets the event again), and a woken reader
  // does not at once block on the lock its writer still holds.
  if (was_empty && n > 0) SetEvent(b.event);
  return static_cast<int64_t>(n);
}

int64_t console_pipe_pair::get(console_buffer& b, char* destination, size_t n) {
  lock_guard hold(mutex_);
  if (!open_.load() && !(&b == &output_ && b.pending())) {
    SetEvent(b.event);  // pass the wake-up on to the next waiter
    return -1;
  }
  size_t count = b.get(destination, n);
  sync_event(b);
  return static_cast<int64_t>(count);
}

bool console_pipe_pair::input_ready() {
  lock_guard hold(mutex_);
  return open_.load() && (input_.pending() > 0 || input_ended_.load());
}

int console_pipe_pair::wait_input(bool pump) {
  if (!pump) return input_ready() || !open_.load() ? 1 : 0;
  MSG msg;
  if (PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE)) return 2;
  HANDLE event;
  {
    lock_guard hold(mutex_);
    event = sync_event(input_);
  }
  DWORD r = MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_ALLINPUT);
  return r == WAIT_OBJECT_0 ? 1 : 2;
}

int64_t console_pipe_pair::read(char* destination, size_t n) { return get(input_, destination, n); }

int64_t console_pipe_pair::put_input(const char* bytes, size_t n) { return put(input_, bytes, n); }

int64_t console_pipe_pair::put_input_string(const char* text) {
  return put(input_, text, std::strlen(text));
}

int64_t console_pipe_pair::put_output(const char* bytes, size_t n) {
  return put(output_, bytes, n);
}

int64_t console_pipe_pair::read_output(char* destination, size_t n) {
  return get(output_, destination, n);
}

int64_t console_pipe_pair::take_output(console_buffer& spare) {
  lock_guard hold(mutex_);
  if (!open_.load() && !output_.pending()) {
    SetEvent(output_.event);  // pass the wake-up on, as get does
    return -1;
  }
  size_t count = output_.pending();
  spare.clear();
  if (count) output_.swap_contents(spare);
  sync_event(output_);
  return static_cast<int64_t>(count);
}

HANDLE console_pipe_pair::output_event() {
  lock_guard hold(mutex_);
  return sync_event(output_);
}

void console_pipe_pair::free() {
  lock_guard hold(mutex_);
  if (!open_.load()) return;
  open_.store(false);
  // Output already written is still the console's to show.
  input_.clear();
  SetEvent(input_.event);
  SetEvent(output_.event);
}

void console_pipe_pair::end_input() {
  lock_guard hold(mutex_);
  input_ended_.store(true);
  SetEvent(input_.event);
}
