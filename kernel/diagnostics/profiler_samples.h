// The profiler's samples: frame records, a thread's block buffer and the
// cache of its previous stack, and the writers that turn one walked stack
// into the bytes of the sample file.
//
// Calling context: a thread's block and caches are used only under its
// profile-data lock; whole blocks reach the file under woven_write_lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

// Frame-record flags.
enum : uint8_t {
  kFrameRaw = 0x01,         // no Lisp function identified: value is the pc
  kFrameIdentified = 0x02,  // code is valid
  kFrameClosure = 0x04,     // code is the closure's index in the closure table
  kFrameTrampoline = 0x08,  // value is the offset into the trampoline copy
  kFrameUnsubsumed = 0x10,  // value is a pc in the runtime or zylmalloc heap
  kFrameOrphaned = 0x20,    // value is the return address about to be taken
  kFrameEndMarker = 0x40,   // never a frame's flags: the end of a sample's frames
  kFrameOffset = 0x80,      // value is an offset from the function's code start
};

struct frame_record {
  uint64_t value;
  uint64_t frame;
  int32_t code;
  uint8_t flags;
  uint8_t trampoline_kind;
};

inline constexpr int kStackCacheFrames = 2048;
inline constexpr uint16_t kWovenData = 4092;

struct stack_cache {
  int32_t top;    // index of the innermost frame, -1 when empty
  int32_t depth;  // frames of the whole stack (may exceed what is cached)
  int32_t kind;   // sample kind of the last sample, -1 when none
  frame_record frames[kStackCacheFrames];  // outermost first
};

struct woven_block;
using woven_flush_proc = void (*)(woven_block* block, void* argument);

struct woven_block {
  uint16_t id;
  uint16_t length;
  uint8_t data[kWovenData];
  int fd;
  woven_flush_proc flush;
  void* argument;
  uint64_t samples;  // samples ended since the last flush
};

// The file write lock, made once.
void initialize_woven(void);
void ensure_woven_initialized(void);
// One write of the whole buffer to fd, under woven_write_lock; a write that
// fails is fatal ("profiler failed to write samples"). Interrupted and
// partial writes are continued.
void profiler_write(int fd, const void* bytes, size_t count);
// 1 once a write of samples has failed (the exit path then writes no more).
int profiler_write_failed(void);
// Resumes the thread the calling timer thread holds suspended, if any
// (before a fatal report); nothing on any other thread.
void profiler_resume_suspended_target(void);

void reset_woven(woven_block* block, uint16_t id, int fd);
void flush_woven(woven_block* block);
void write_byte_to_woven(woven_block* block, uint8_t byte);
void write_uint16_to_woven(woven_block* block, uint16_t value);
void write_hash_code_to_woven(woven_block* block, uint32_t value);
void write_nat_to_woven(woven_block* block, uint64_t value);
void write_one_frame(woven_block* block, const frame_record* record);
void write_end_frame(woven_block* block);
void end_of_one_sample(woven_block* block, uint32_t depth, uint32_t kind);
}

// A stack as record_stack_difference walks it: the innermost record, the
// record of the caller of a record, and whether a record is past the
// bottom of the stack.
struct frame_source {
  virtual ~frame_source() = default;
  virtual frame_record first() = 0;
  virtual frame_record next(const frame_record& record) = 0;
  virtual bool bottom(const frame_record& record) = 0;
};

// Writes the frames of the stack that differ from the cached previous
// stack, then the end marker, and brings the cache up to date. Returns the
// number of frames walked.
int record_stack_difference(stack_cache* cache, frame_record* current, frame_source& stack, woven_block* block);
bool stack_frames_equal(const stack_cache* cache, const frame_record& record, int index, frame_source& stack);

// One whole sample of the given kind: the difference, then depth and kind
// (0xff for a stack of fewer than 5 frames, after which the next sample
// writes its whole stack).
void take_sample(stack_cache* cache, frame_record* current, frame_source& stack, woven_block* block, int kind);
