// The handle table: every HANDLE the layer gives out is a tagged index into
// it, validated on each use.
//
// Invariants:
// - A handle value is ((generation << 18) | index) << 2 and stays below
//   2^31, so it is never null, never one of the negative pseudo-handles and
//   survives truncation to 32 bits. Anything else (misaligned, too large, an
//   unused slot, a stale generation) is refused with ERROR_INVALID_HANDLE; no
//   value given by a caller is ever dereferenced.
// - Closing bumps the slot's generation, and freed slots are reused oldest
//   first, so a stale handle keeps failing for a long while after its close.
// - Slots live in chunks that are never freed; a slot's object pointer and
//   generation change only under the slot's spin lock, and a lookup takes
//   its reference under that lock, so an object is never freed under a
//   lookup. The lock is a SuspendGuard region.
// - Nothing under table_mutex (a SuspendGuard region) touches the C heap:
//   the free line is linked through the slots themselves, and a new chunk
//   is allocated before the lock is taken. A thread inserting or closing a
//   handle therefore never waits for the heap's lock, which a thread stopped
//   inside malloc may hold, while it holds its own suspension off.
#include <mutex>

#include "platform/objects.h"
#include "platform/thread_record.h"

namespace platform {
namespace {

constexpr uint32_t kIndexBits = 18;
constexpr uint32_t kGenerationBits = 11;
constexpr uint32_t kChunkBits = 12;
constexpr uint32_t kChunkSize = 1u << kChunkBits;
constexpr uint32_t kMaxSlots = 1u << kIndexBits;
constexpr uint32_t kChunks = kMaxSlots / kChunkSize;
// Freed slots wait in line this long before reuse.
constexpr size_t kReuseDelay = 1024;

constexpr uint32_t kNoSlot = ~0u;

struct Slot {
  std::atomic<uint32_t> spin{0};
  uint32_t generation = 0;
  Object* object = nullptr;
  uint32_t next_free = kNoSlot;  // the next freed slot in line, under table_mutex
};

std::atomic<Slot*> chunks[kChunks];
GuardedMutex table_mutex;  // guards the free line, next_index, chunk creation
// The line of freed slots, oldest first, linked through next_free.
uint32_t free_head = kNoSlot;
uint32_t free_tail = kNoSlot;
size_t free_count = 0;
uint32_t next_index = 0;

struct SlotLock {
  explicit SlotLock(Slot& s) : slot(s) {
    while (slot.spin.exchange(1, std::memory_order_acquire) != 0) {
      while (slot.spin.load(std::memory_order_relaxed) != 0) __builtin_ia32_pause();
    }
  }
  ~SlotLock() { slot.spin.store(0, std::memory_order_release); }
  SuspendGuard guard;
  Slot& slot;
};

Slot* slot_of(uint32_t index) {
  Slot* chunk = chunks[index >> kChunkBits].load(std::memory_order_acquire);
  return chunk == nullptr ? nullptr : &chunk[index & (kChunkSize - 1)];
}

bool decode(HANDLE h, uint32_t* index, uint32_t* generation) {
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  if ((v & 3) != 0 || v >= (uintptr_t{1} << (2 + kIndexBits + kGenerationBits))) return false;
  v >>= 2;
  *index = static_cast<uint32_t>(v & (kMaxSlots - 1));
  *generation = static_cast<uint32_t>(v >> kIndexBits);
  return *generation != 0;
}

HANDLE encode(uint32_t index, uint32_t generation) {
  return reinterpret_cast<HANDLE>((uintptr_t{generation} << kIndexBits | index) << 2);
}

uint32_t next_generation(uint32_t g) {
  g = (g + 1) & ((1u << kGenerationBits) - 1);
  return g == 0 ? 1 : g;
}

}  // namespace

bool try_ref(Object* o) {
  int64_t n = o->refs.load(std::memory_order_relaxed);
  while (n > 0) {
    if (o->refs.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

HANDLE handle_insert(Object* o) {
  uint32_t index;
  Slot* fresh = nullptr;  // a chunk made unlocked, for the next index
  for (;;) {
    std::unique_lock<GuardedMutex> lock(table_mutex);
    if (free_count > kReuseDelay || next_index >= kMaxSlots) {
      if (free_count == 0) {
        lock.unlock();
        delete[] fresh;
        unref(o);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
      }
      index = free_head;
      Slot* s = slot_of(index);
      free_head = s->next_free;
      s->next_free = kNoSlot;
      if (free_head == kNoSlot) free_tail = kNoSlot;
      --free_count;
      break;
    }
    std::atomic<Slot*>& chunk = chunks[next_index >> kChunkBits];
    if (chunk.load(std::memory_order_relaxed) == nullptr) {
      if (fresh == nullptr) {
        lock.unlock();
        fresh = new Slot[kChunkSize];
        continue;
      }
      chunk.store(fresh, std::memory_order_release);
      fresh = nullptr;
    }
    index = next_index++;
    break;
  }
  delete[] fresh;  // another thread made that chunk meanwhile
  Slot* s = slot_of(index);
  SlotLock lock(*s);
  s->generation = next_generation(s->generation);
  s->object = o;
  return encode(index, s->generation);
}

Object* handle_lookup(HANDLE h) {
  if (h == reinterpret_cast<HANDLE>(LONG_PTR{-2})) {  // GetCurrentThread()
    ThreadRecord* t = current_thread();
    ref(t);
    return t;
  }
  uint32_t index, generation;
  if (decode(h, &index, &generation)) {
    if (Slot* s = slot_of(index)) {
      SlotLock lock(*s);
      if (s->generation == generation && s->object != nullptr) {
        ref(s->object);
        return s->object;
      }
    }
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

Object* handle_lookup_kind(HANDLE h, Kind k) {
  Object* o = handle_lookup(h);
  if (o != nullptr && o->kind != k) {
    unref(o);
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return o;
}

bool handle_remove(HANDLE h) {
  uint32_t index, generation;
  if (!decode(h, &index, &generation)) return false;
  Slot* s = slot_of(index);
  if (s == nullptr) return false;
  Object* o;
  {
    SlotLock lock(*s);
    if (s->generation != generation || s->object == nullptr) return false;
    o = s->object;
    s->object = nullptr;
  }
  {
    Lock lock(table_mutex);
    if (free_tail == kNoSlot) free_head = index;
    else slot_of(free_tail)->next_free = index;
    free_tail = index;
    ++free_count;
  }
  unref(o);
  return true;
}

}  // namespace platform

using namespace platform;

ZYL_PLATFORM_API BOOL CloseHandle(HANDLE h) {
  if (h == GetCurrentThread() || h == GetCurrentProcess()) return TRUE;  // pseudo-handles
  if (!handle_remove(h)) return platform_fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

ZYL_PLATFORM_API BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process,
                                      LPHANDLE target, DWORD, BOOL, DWORD options) {
  if (source_process != GetCurrentProcess() || target_process != GetCurrentProcess())
    return platform_fail(ERROR_INVALID_HANDLE);
  if (target == nullptr) return platform_fail(ERROR_INVALID_PARAMETER);
  Object* o = handle_lookup(source);
  if (o == nullptr) return FALSE;
  HANDLE h = handle_insert(o);
  if (h == nullptr) return FALSE;
  if ((options & DUPLICATE_CLOSE_SOURCE) != 0 && source != GetCurrentThread()) handle_remove(source);
  *target = h;
  return TRUE;
}
