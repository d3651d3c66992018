// The wait mechanism: registration of waiters on objects, claims, and the
// WaitFor... entries built on it.
//
// A wait for any of n objects goes through these phases:
//   1. For i = 0, 1, ...: under object i's lock, stop when the waiter was
//      already claimed; when object i is signalled for this waiter, claim the
//      waiter (compare-and-swap 0 -> i + 1) and consume object i, then stop;
//      otherwise append the waiter to object i's list.
//   2. Sleep on the waiter's futex word until the state is not 0 or the
//      deadline passes; at the deadline, claim the waiter for the timeout
//      (compare-and-swap 0 -> kTimedOut), which fails when an object got
//      there first, and then that object's claim stands.
//   3. Leave every list joined in phase 1 (each under its object's lock).
// Because claiming is one compare-and-swap and the claimer consumes the
// object under its lock, a signal either finds a waiter to satisfy or leaves
// the object signalled; it is never lost nor spent twice.
// A wait for all objects locks them all (address order), takes all when all
// are signalled, and otherwise joins every list and sleeps until poked.
// No wait touches the C heap: a suspender may wait while the thread it
// stopped holds the allocator's lock. Arrays of up to kInlineHandles live on
// the stack; larger ones come from the thread's scratch stack (mapped pages,
// taken and given back in last-in first-out order, kept until the thread
// ends), or from pages mapped for the one wait when a nested wait (a window
// procedure run inside a message wait) finds the scratch stack in use.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sys/mman.h>

#include <type_traits>

#include "platform/objects.h"
#include "platform/thread_record.h"

namespace platform {
namespace {

// Far above any array the system builds (216); refuses counts that can only
// be garbage before they are used to read the caller's array.
constexpr DWORD kMaxWaitHandles = 1u << 16;

bool signalled_for(Object* o, const Waiter* w) {
  switch (o->kind) {
    case Kind::Event:
    case Kind::Thread:
    case Kind::Custom:
      return o->signalled;
    case Kind::Semaphore:
      return o->count > 0;
    case Kind::Mutex:
      return o->owner == nullptr || o->owner == w->thread;
    case Kind::Queue:
      return queue_ready_for(o, w);
  }
  return false;
}

// Takes o for w; returns true when o was a mutex abandoned by its owner.
bool consume(Object* o, Waiter* w) {
  switch (o->kind) {
    case Kind::Event:
      if (!o->manual_reset) o->signalled = false;
      return false;
    case Kind::Semaphore:
      --o->count;
      return false;
    case Kind::Mutex: {
      if (o->owner == w->thread) {
        ++o->recursion;
        return false;
      }
      o->owner = w->thread;
      o->recursion = 1;
      thread_add_owned(w->thread, o);
      bool abandoned = o->abandoned;
      o->abandoned = false;
      return abandoned;
    }
    default:
      return false;
  }
}

uint32_t claim_code(Object* o, uint32_t index) {
  bool abandoned = o->kind == Kind::Mutex && o->abandoned;
  return (index + 1) | (abandoned ? kAbandonedBit : 0);
}

thread_local std::atomic<uint32_t>* owed_wakes[kMaxOwedWakes];

// Under the object's lock: the waiter's word changes now, the wake follows
// the unlock.
void poke(Waiter* w) {
  w->seq.fetch_add(1, std::memory_order_release);
  if (owed_wake_count < kMaxOwedWakes) owed_wakes[owed_wake_count++] = &w->seq;
  else futex_wake(&w->seq, 1);
}

void link_append(Object* o, WaitLink* l) {
  l->next = nullptr;
  l->prev = o->tail;
  if (o->tail != nullptr) o->tail->next = l;
  else o->head = l;
  o->tail = l;
}

void link_remove(Object* o, WaitLink* l) {
  if (l->prev != nullptr) l->prev->next = l->next;
  else o->head = l->next;
  if (l->next != nullptr) l->next->prev = l->prev;
  else o->tail = l->prev;
  l->prev = l->next = nullptr;
}

DWORD result_of(uint32_t state) {
  if (state == kTimedOut) return WAIT_TIMEOUT;
  uint32_t index = (state & ~kAbandonedBit) - 1;
  return ((state & kAbandonedBit) != 0 ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + index;
}

constexpr uint32_t kInlineHandles = 64;
constexpr size_t kScratchSize = 256 * 1024;  // holds the arrays of a wait on ~5000 handles

struct Scratch {
  char* base = nullptr;
  size_t used = 0;
};
thread_local constinit Scratch scratch;

void* map_pages(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// An array of n trivial T for one wait: inline when small, else from the
// thread's scratch stack or pages of its own. null data() when out of memory.
template <typename T, uint32_t kInline>
class WaitArray {
  static_assert(std::is_trivial_v<T>);

 public:
  explicit WaitArray(uint32_t n) : bytes_((static_cast<size_t>(n) * sizeof(T) + 15) & ~size_t{15}) {
    if (n <= kInline) {
      p_ = local_;
      return;
    }
    if (scratch.base == nullptr) scratch.base = static_cast<char*>(map_pages(kScratchSize));
    if (scratch.base != nullptr && scratch.used + bytes_ <= kScratchSize) {
      p_ = reinterpret_cast<T*>(scratch.base + scratch.used);
      scratch.used += bytes_;
      from_ = From::Scratch;
    } else {
      p_ = static_cast<T*>(map_pages(bytes_));
      from_ = From::Pages;
    }
  }
  ~WaitArray() {
    if (p_ == nullptr) return;
    if (from_ == From::Scratch) scratch.used -= bytes_;
    else if (from_ == From::Pages) munmap(p_, bytes_);
  }
  WaitArray(const WaitArray&) = delete;
  WaitArray& operator=(const WaitArray&) = delete;
  T* data() { return p_; }
  T& operator[](uint32_t i) { return p_[i]; }

 private:
  enum class From { Inline, Scratch, Pages };
  size_t bytes_;
  T* p_ = nullptr;
  From from_ = From::Inline;
  T local_[kInline];
};

using Links = WaitArray<WaitLink, kInlineHandles + 1>;
using ObjectArray = WaitArray<Object*, kInlineHandles>;

DWORD out_of_memory() {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return WAIT_FAILED;
}

DWORD wait_any(Object* const* objects, uint32_t n, Object* queue, Waiter& w,
               const WaitDeadline& deadline) {
  uint32_t total = n + (queue != nullptr ? 1 : 0);
  Links links(total);
  if (links.data() == nullptr) return out_of_memory();
  uint32_t registered = 0;
  for (uint32_t i = 0; i < total; ++i) {
    Object* o = i < n ? objects[i] : queue;
    Lock lock(o->lock);
    if (w.state.load(std::memory_order_acquire) != 0) break;
    if (signalled_for(o, &w)) {
      uint32_t expected = 0;
      if (w.state.compare_exchange_strong(expected, claim_code(o, i), std::memory_order_acq_rel) &&
          o->kind != Kind::Queue)
        consume(o, &w);
      break;
    }
    links[i].waiter = &w;
    links[i].index = i;
    link_append(o, &links[i]);
    registered = i + 1;
  }
  for (;;) {
    uint32_t seq = w.seq.load(std::memory_order_acquire);
    if (w.state.load(std::memory_order_acquire) != 0) break;
    if (!futex_wait(&w.seq, seq, deadline)) {
      uint32_t expected = 0;
      w.state.compare_exchange_strong(expected, kTimedOut, std::memory_order_acq_rel);
      break;
    }
  }
  for (uint32_t i = 0; i < registered; ++i) {
    Object* o = i < n ? objects[i] : queue;
    Lock lock(o->lock);
    link_remove(o, &links[i]);
  }
  return result_of(w.state.load(std::memory_order_acquire));
}

DWORD wait_all(Object* const* objects, uint32_t n, Waiter& w, const WaitDeadline& deadline) {
  WaitArray<uint32_t, kInlineHandles> order(n);
  Links links(n);
  if (order.data() == nullptr || links.data() == nullptr) return out_of_memory();
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.data(), order.data() + n,
            [&](uint32_t a, uint32_t b) { return objects[a] < objects[b]; });
  bool registered = false;
  auto lock_all = [&] {
    for (uint32_t k = 0; k < n; ++k) objects[order[k]]->lock.lock();
  };
  auto unlock_all = [&] {
    for (uint32_t k = n; k-- > 0;) objects[order[k]]->lock.unlock();
  };
  for (;;) {
    lock_all();
    bool all = true;
    for (uint32_t i = 0; i < n && all; ++i) all = signalled_for(objects[i], &w);
    if (all) {
      int abandoned = -1;
      for (uint32_t i = 0; i < n; ++i)
        if (consume(objects[i], &w) && abandoned < 0) abandoned = static_cast<int>(i);
      if (registered)
        for (uint32_t i = 0; i < n; ++i) link_remove(objects[i], &links[i]);
      unlock_all();
      return abandoned >= 0 ? WAIT_ABANDONED_0 + abandoned : WAIT_OBJECT_0;
    }
    if (!registered) {
      for (uint32_t i = 0; i < n; ++i) {
        links[i].waiter = &w;
        links[i].index = i;
        link_append(objects[i], &links[i]);
      }
      registered = true;
    }
    uint32_t seq = w.seq.load(std::memory_order_acquire);
    unlock_all();
    bool woken = true;
    while (woken && w.seq.load(std::memory_order_acquire) == seq)
      woken = futex_wait(&w.seq, seq, deadline);
    if (!woken) {
      for (uint32_t i = 0; i < n; ++i) {
        Lock lock(objects[i]->lock);
        link_remove(objects[i], &links[i]);
      }
      return WAIT_TIMEOUT;
    }
  }
}

}  // namespace

thread_local constinit int owed_wake_count = 0;

void wake_owed() {
  int n = owed_wake_count;
  owed_wake_count = 0;
  for (int i = 0; i < n; ++i) futex_wake(owed_wakes[i], 1);
}

void GuardedMutex::lock_slow() {
  for (int spin = 0; spin < 100; ++spin) {
    uint32_t expected = 0;
    if (state_.load(std::memory_order_relaxed) == 0 &&
        state_.compare_exchange_weak(expected, 1, std::memory_order_acquire))
      return;
    __builtin_ia32_pause();
  }
  while (state_.exchange(2, std::memory_order_acquire) != 0) futex_wait(&state_, 2, WaitDeadline{});
}

void GuardedMutex::wake_one() { futex_wake(&state_, 1); }

void futex_wake(std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr,
          0);
}

bool futex_wait(std::atomic<uint32_t>* word, uint32_t expected, const WaitDeadline& deadline) {
  // Sleeping until a deadline already past would still cost the timer's
  // slack, tens of microseconds, on every look at an unsignalled object.
  if (deadline.zero) return false;
  long r = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET_PRIVATE,
                   expected, deadline.infinite ? nullptr : &deadline.at, nullptr,
                   FUTEX_BITSET_MATCH_ANY);
  return !(r == -1 && errno == ETIMEDOUT);
}

WaitDeadline deadline_after(DWORD milliseconds) {
  WaitDeadline d;
  if (milliseconds == INFINITE) return d;
  d.infinite = false;
  d.zero = milliseconds == 0;
  clock_gettime(CLOCK_MONOTONIC, &d.at);
  d.at.tv_sec += milliseconds / 1000;
  d.at.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (d.at.tv_nsec >= 1000000000L) {
    d.at.tv_nsec -= 1000000000L;
    ++d.at.tv_sec;
  }
  return d;
}

void satisfy_waiters(Object* o) {
  for (WaitLink* l = o->head; l != nullptr; l = l->next) {
    Waiter* w = l->waiter;
    if (!signalled_for(o, w)) {
      if (o->kind == Kind::Queue) continue;
      break;
    }
    if (w->wait_all) {
      poke(w);
      continue;
    }
    uint32_t expected = 0;
    if (w->state.compare_exchange_strong(expected, claim_code(o, l->index),
                                         std::memory_order_acq_rel)) {
      if (o->kind != Kind::Queue) consume(o, w);
      poke(w);
    }
  }
}

DWORD wait_objects(Object* const* objects, uint32_t n, bool all, const WaitDeadline& deadline,
                   Object* queue, DWORD queue_mask, DWORD queue_flags) {
  struct in_wait {
    in_wait() { ++wait_depth; }
    ~in_wait() { --wait_depth; }
  } marked;
  Waiter w;
  w.thread = current_thread();
  w.wait_all = all;
  w.queue_mask = queue_mask;
  w.queue_flags = queue_flags;
  if (all) return wait_all(objects, n, w, deadline);
  return wait_any(objects, n, queue, w, deadline);
}

// Resolves the handles into referenced objects in out[0, count); false (with
// the last error set) when one of them names nothing or out is missing.
bool resolve(DWORD count, const HANDLE* handles, Object** out) {
  if (out == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  for (DWORD i = 0; i < count; ++i) {
    Object* o = handle_lookup(handles[i]);
    if (o == nullptr || o->kind == Kind::Queue) {
      if (o != nullptr) unref(o);
      for (DWORD k = 0; k < i; ++k) unref(out[k]);
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    out[i] = o;
  }
  return true;
}

void release(Object** objects, DWORD count) {
  for (DWORD i = 0; i < count; ++i) unref(objects[i]);
}

bool has_duplicates(Object* const* objects, DWORD count) {
  WaitArray<Object*, kInlineHandles> sorted(count);
  if (sorted.data() == nullptr) return true;
  std::copy(objects, objects + count, sorted.data());
  std::sort(sorted.data(), sorted.data() + count);
  return std::adjacent_find(sorted.data(), sorted.data() + count) != sorted.data() + count;
}

void wait_scratch_release() {
  if (scratch.base != nullptr) munmap(scratch.base, kScratchSize);
  scratch = Scratch{};
}

}  // namespace platform

using namespace platform;

ZYL_PLATFORM_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  Object* o = handle_lookup(handle);
  if (o == nullptr) return WAIT_FAILED;
  DWORD r = wait_objects(&o, 1, false, deadline_after(milliseconds));
  unref(o);
  return r;
}

ZYL_PLATFORM_API DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL) {
  return WaitForSingleObject(handle, milliseconds);
}

ZYL_PLATFORM_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                                              DWORD milliseconds) {
  if (count == 0 || handles == nullptr || count > kMaxWaitHandles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  current_thread();  // a thread with scratch pages has a record, whose end gives them back
  ObjectArray objects(count);
  if (!resolve(count, handles, objects.data())) return WAIT_FAILED;
  DWORD r;
  if (wait_all && has_duplicates(objects.data(), count)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    r = WAIT_FAILED;
  } else {
    r = wait_objects(objects.data(), count, wait_all != FALSE, deadline_after(milliseconds));
  }
  release(objects.data(), count);
  return r;
}

ZYL_PLATFORM_API DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL wait_all,
                                                DWORD milliseconds, BOOL) {
  return WaitForMultipleObjects(count, handles, wait_all, milliseconds);
}

ZYL_PLATFORM_API DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles,
                                                   DWORD milliseconds, DWORD wake_mask,
                                                   DWORD flags) {
  if ((flags & MWMO_WAITALL) != 0 || (count > 0 && handles == nullptr) ||
      count > kMaxWaitHandles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  MessageQueue* q = current_queue();
  ObjectArray objects(count);
  if (!resolve(count, handles, objects.data())) return WAIT_FAILED;
  WaitDeadline deadline = deadline_after(milliseconds);
  DWORD r;
  for (;;) {
    serve_sent_messages(q);
    r = wait_objects(objects.data(), count, false, deadline, queue_object(q), wake_mask, flags);
    if (r != WAIT_OBJECT_0 + count) break;
    // The queue woke us: serve what was sent, report only posted input.
    serve_sent_messages(q);
    if (queue_has_input(q, wake_mask, flags)) break;
  }
  release(objects.data(), count);
  return r;
}

ZYL_PLATFORM_API DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                                                 DWORD milliseconds, DWORD wake_mask) {
  return MsgWaitForMultipleObjectsEx(count, handles, milliseconds, wake_mask,
                                     wait_all ? MWMO_WAITALL : 0);
}
