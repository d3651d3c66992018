// The writer side of the sample file and the stack difference.
//
// Invariants:
// - A block holds at most 4092 data bytes; it is flushed the moment it is
//   full and when its thread stops sampling, as 2 bytes of id, 2 of length
//   and the data, in one locked write, so blocks never interleave.
// - Each sample is its changed frames (innermost first), the end marker,
//   the depth of the whole stack (16 bits) and the kind. The frames not
//   written are the outermost depth - k frames of the thread's previous
//   sample: the cache's top entry is always the innermost frame of the last
//   sample, and the cache's depth the whole depth of that sample.
// - The cache holds at most 2048 frames; a deeper stack, or a change deeper
//   than what the cache still holds, is written whole.
#include "kernel/diagnostics/profiler_samples.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <mutex>

#include "kernel/startup/kernel_entry.h"

namespace {
std::mutex* woven_write_lock = nullptr;
std::once_flag woven_once;
std::atomic<bool> write_failed{false};
constexpr int kCompareFrames = 5;
}  // namespace

extern "C" {

void initialize_woven(void) {
  std::call_once(woven_once, [] { woven_write_lock = new std::mutex; });
}

void ensure_woven_initialized(void) { initialize_woven(); }

void profiler_write(int fd, const void* bytes, size_t count) {
  ensure_woven_initialized();
  std::lock_guard<std::mutex> hold(*woven_write_lock);
  const auto* p = static_cast<const uint8_t*>(bytes);
  while (count > 0) {
    ssize_t n = ::write(fd, p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_failed.store(true);
      // The report may need locks a suspended thread holds.
      profiler_resume_suspended_target();
      std::perror("profiler failed to write samples");
      lisp_exit(1);
    }
    p += n;
    count -= size_t(n);
  }
}

int profiler_write_failed(void) { return write_failed.load() ? 1 : 0; }

void reset_woven(woven_block* block, uint16_t id, int fd) {
  block->id = id;
  block->length = 0;
  block->fd = fd;
  block->flush = nullptr;
  block->argument = nullptr;
  block->samples = 0;
}

void flush_woven(woven_block* block) {
  uint8_t out[4 + kWovenData];
  out[0] = uint8_t(block->id);
  out[1] = uint8_t(block->id >> 8);
  out[2] = uint8_t(block->length);
  out[3] = uint8_t(block->length >> 8);
  std::memcpy(out + 4, block->data, block->length);
  profiler_write(block->fd, out, size_t(block->length) + 4);
  block->length = 0;
  if (block->flush) block->flush(block, block->argument);
}

void write_byte_to_woven(woven_block* block, uint8_t byte) {
  block->data[block->length++] = byte;
  if (block->length == kWovenData) flush_woven(block);
}

void write_uint16_to_woven(woven_block* block, uint16_t value) {
  write_byte_to_woven(block, uint8_t(value));
  write_byte_to_woven(block, uint8_t(value >> 8));
}

void write_hash_code_to_woven(woven_block* block, uint32_t value) {
  for (int i = 0; i < 4; ++i) write_byte_to_woven(block, uint8_t(value >> (8 * i)));
}

void write_nat_to_woven(woven_block* block, uint64_t value) {
  for (int i = 0; i < 8; ++i) write_byte_to_woven(block, uint8_t(value >> (8 * i)));
}

void write_one_frame(woven_block* block, const frame_record* r) {
  write_byte_to_woven(block, r->flags);
  bool identified = r->flags & kFrameIdentified;
  if (identified) write_hash_code_to_woven(block, uint32_t(r->code));
  if (identified && (r->flags & kFrameTrampoline)) {
    write_byte_to_woven(block, uint8_t(r->value));
    write_byte_to_woven(block, r->trampoline_kind);
  } else {
    write_nat_to_woven(block, r->value);
  }
}

void write_end_frame(woven_block* block) { write_byte_to_woven(block, kFrameEndMarker); }

void end_of_one_sample(woven_block* block, uint32_t depth, uint32_t kind) {
  write_uint16_to_woven(block, uint16_t(depth));
  write_byte_to_woven(block, uint8_t(kind));
  block->samples += 1;
}

}  // extern "C"

namespace {

bool same(const frame_record& a, const frame_record& b) {
  return a.value == b.value && a.frame == b.frame && a.code == b.code && a.flags == b.flags;
}

}  // namespace

bool stack_frames_equal(const stack_cache* cache, const frame_record& record, int index, frame_source& stack) {
  if (!same(record, cache->frames[index])) return false;
  frame_record r = record;
  for (int k = 1; k < kCompareFrames; ++k) {
    if (index - k < 0) return true;
    r = stack.next(r);
    if (stack.bottom(r)) return true;
    if (!same(r, cache->frames[index - k])) return false;
  }
  return true;
}

int record_stack_difference(stack_cache* cache, frame_record* current, frame_source& stack, woven_block* block) {
  int i = cache->top, count = 0, walked = 0, dropped = 0;
  bool matched = false;
  frame_record r = stack.first();
  while (!stack.bottom(r)) {
    while (i >= 0 && cache->frames[i].frame < r.frame) {
      --i;
      ++dropped;
    }
    if (count < kStackCacheFrames) {
      current[count] = r;
      if (i >= 0 && stack_frames_equal(cache, r, i, stack)) {
        matched = true;
        break;
      }
      ++count;
    }
    write_one_frame(block, &r);
    r = stack.next(r);
    ++walked;
  }
  write_end_frame(block);
  bool bottom = !matched && count < kStackCacheFrames;
  if (bottom) --count;
  if (!matched) {
    // Rebuilt from this walk, outermost first.
    if (count == kStackCacheFrames) count = kStackCacheFrames - 1;
    for (int k = 0; k <= count; ++k) cache->frames[k] = current[count - k];
    cache->top = count;
    cache->depth = walked;
    return walked;
  }
  cache->depth += count - dropped;
  if (i + count + 1 <= kStackCacheFrames) {
    for (int k = 0; k <= count; ++k) cache->frames[i + k] = current[count - k];
    cache->top = i + count;
  } else if (count <= 1024) {
    // Keep the innermost cached frames outside the match, then the match
    // and the new frames.
    int keep = 1024 - count;
    std::memmove(&cache->frames[0], &cache->frames[i - keep], sizeof(frame_record) * size_t(keep));
    for (int k = 0; k <= count; ++k) cache->frames[keep + k] = current[count - k];
    cache->top = 1024;
  } else {
    for (int k = 0; k < 1024; ++k) cache->frames[k] = current[1023 - k];
    cache->top = 1023;
  }
  return walked;
}

void take_sample(stack_cache* cache, frame_record* current, frame_source& stack, woven_block* block, int kind) {
  if (cache->kind < 0) {
    cache->top = -1;
    cache->depth = 0;
  }
  cache->kind = kind;
  record_stack_difference(cache, current, stack, block);
  int depth = cache->depth;
  bool short_stack = depth < 5;
  if (short_stack) cache->kind = -1;
  end_of_one_sample(block, uint32_t(depth), short_stack ? 0xff : uint32_t(kind));
}
