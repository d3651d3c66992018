// Thread priorities: SetThreadPriority and GetThreadPriority.
//
// Invariants:
// - A thread's priority is the value last set through this layer (0 for a
//   thread never set); it is kept in the thread's record, so it reads back
//   whatever the host allowed.
// - The host sees it as the thread's nice value, negated (raising needs the
//   right to; without it the thread keeps its nice value and the call still
//   succeeds, as a raise within the normal class does on the system we
//   stand in for).
#include <sys/resource.h>

#include "platform/objects.h"
#include "platform/thread_record.h"
#include "platform/win32_threads.h"

using namespace platform;

namespace {

bool known_priority(int p) { return (p >= -2 && p <= 2) || p == -15 || p == 15; }

}  // namespace

ZYL_PLATFORM_API BOOL SetThreadPriority(HANDLE thread, int priority) {
  if (!known_priority(priority)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* t = static_cast<ThreadRecord*>(handle_lookup_kind(thread, Kind::Thread));
  if (t == nullptr) return FALSE;
  t->priority.store(priority, std::memory_order_relaxed);
  // An ended thread's id may already name another thread.
  if (!t->ended.load(std::memory_order_acquire))
    setpriority(PRIO_PROCESS, static_cast<id_t>(thread_id_of(t)), -priority);
  unref(t);
  return TRUE;
}

ZYL_PLATFORM_API int GetThreadPriority(HANDLE thread) {
  auto* t = static_cast<ThreadRecord*>(handle_lookup_kind(thread, Kind::Thread));
  if (t == nullptr) return THREAD_PRIORITY_ERROR_RETURN;
  int p = t->priority.load(std::memory_order_relaxed);
  unref(t);
  return p;
}
