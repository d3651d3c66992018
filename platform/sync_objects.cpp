// Events, mutexes, semaphores, the objects other parts of the layer hang on
// handles, and the per-process names of objects.
//
// Invariants:
// - Every state change happens under the object's lock and is followed, under
//   the same lock, by satisfy_waiters, which hands the new state to waiting
//   threads before anyone else can see it.
// - Only the owning thread releases a mutex; an ended owner's mutexes are
//   released by the thread's end (thread_abandon_mutexes) and marked
//   abandoned for the next taker.
// - The name table holds no references: an object leaves it in its
//   destructor, and a lookup that races with that destruction creates a new
//   object instead of reviving the dying one.
// - Nothing under the name table's lock touches the C heap (a suspender may
//   take the lock, and a stopped thread may hold the heap's): entries, their
//   names and larger tables are made before it is taken, and what leaves the
//   table is freed after it is given back.
#include <unordered_map>

#include "platform/guarded_table.h"
#include "platform/objects.h"
#include "platform/thread_record.h"

namespace platform {
namespace {

using NameTable = std::unordered_map<std::string, Object*>;
GuardedMutex names_mutex;
NameTable* names = nullptr;  // under names_mutex

// Gives a new object a handle. With a name already taken by a live object,
// the handle names that object instead (ERROR_ALREADY_EXISTS), or nothing
// when that object is of another kind (ERROR_INVALID_HANDLE).
HANDLE publish(Object* fresh, LPCSTR name, bool* existed = nullptr) {
  if (existed != nullptr) *existed = false;
  if (name != nullptr && name[0] != '\0') {
    // The entry and the object's copy of the name, made before the lock;
    // an unused entry is freed after it.
    fresh->name = name;
    NameTable::node_type entry = table_entry<NameTable>(fresh->name, fresh);
    Object* found = with_room_for_one(names_mutex, names, [&](NameTable& t) -> Object* {
      auto it = t.find(entry.key());
      if (it != t.end() && try_ref(it->second)) return it->second;
      if (it != t.end()) it->second = fresh;  // its object is dying
      else t.insert(std::move(entry));
      return nullptr;
    });
    if (found != nullptr) {
      Kind wanted = fresh->kind;
      fresh->name.clear();  // never in the table
      delete fresh;  // never shared
      if (found->kind != wanted) {
        unref(found);
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
      HANDLE h = handle_insert(found);
      if (h != nullptr) SetLastError(ERROR_ALREADY_EXISTS);
      if (existed != nullptr) *existed = true;
      return h;
    }
  }
  HANDLE h = handle_insert(fresh);
  if (h != nullptr) SetLastError(ERROR_SUCCESS);
  return h;
}

// Holds a referenced object of one kind for the length of a call.
struct Held {
  Held(HANDLE h, Kind k) : o(handle_lookup_kind(h, k)) {}
  ~Held() {
    if (o != nullptr) unref(o);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Object* o;
};

}  // namespace

Object::~Object() {
  if (name.empty()) return;
  NameTable::node_type gone;  // freed after the unlock
  Lock lock(names_mutex);
  auto it = names->find(name);
  if (it != names->end() && it->second == this) gone = names->extract(it);
}

Object* event_new(bool manual_reset, bool initial) {
  Object* e = new Object(Kind::Event);
  e->manual_reset = manual_reset;
  e->signalled = initial;
  return e;
}

void event_set(Object* e) {
  Lock lock(e->lock);
  e->signalled = true;
  satisfy_waiters(e);
}

// The owned list is intrusive (links in the mutex), so taking a mutex inside
// a wait never allocates.
void thread_add_owned(ThreadRecord* t, Object* mutex) {
  ref(mutex);
  Lock lock(t->owned_lock);
  mutex->owned_prev = nullptr;
  mutex->owned_next = t->owned;
  if (t->owned != nullptr) t->owned->owned_prev = mutex;
  t->owned = mutex;
}

namespace {
void unlink_owned(ThreadRecord* t, Object* mutex) {
  if (mutex->owned_prev != nullptr) mutex->owned_prev->owned_next = mutex->owned_next;
  else t->owned = mutex->owned_next;
  if (mutex->owned_next != nullptr) mutex->owned_next->owned_prev = mutex->owned_prev;
  mutex->owned_prev = mutex->owned_next = nullptr;
}
}  // namespace

void thread_remove_owned(ThreadRecord* t, Object* mutex) {
  {
    Lock lock(t->owned_lock);
    unlink_owned(t, mutex);
  }
  // The caller still holds a reference and the mutex's lock: never the last.
  mutex->refs.fetch_sub(1, std::memory_order_acq_rel);
}

// At a thread's end: each mutex it still owns becomes free and abandoned.
void thread_abandon_mutexes(ThreadRecord* t) {
  for (;;) {
    Object* m;
    {
      Lock lock(t->owned_lock);
      m = t->owned;
      if (m == nullptr) return;
      unlink_owned(t, m);
    }
    {
      Lock lock(m->lock);
      if (m->owner == t) {
        m->owner = nullptr;
        m->recursion = 0;
        m->abandoned = true;
        satisfy_waiters(m);
      }
    }
    unref(m);
  }
}

}  // namespace platform

using namespace platform;

ZYL_PLATFORM_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state,
                                     LPCSTR name) {
  return publish(event_new(manual_reset != FALSE, initial_state != FALSE), name);
}

ZYL_PLATFORM_API BOOL SetEvent(HANDLE event) {
  Held e(event, Kind::Event);
  if (e.o == nullptr) return FALSE;
  event_set(e.o);
  return TRUE;
}

ZYL_PLATFORM_API BOOL ResetEvent(HANDLE event) {
  Held e(event, Kind::Event);
  if (e.o == nullptr) return FALSE;
  Lock lock(e.o->lock);
  e.o->signalled = false;
  return TRUE;
}

ZYL_PLATFORM_API BOOL PulseEvent(HANDLE event) {
  Held e(event, Kind::Event);
  if (e.o == nullptr) return FALSE;
  Lock lock(e.o->lock);
  e.o->signalled = true;
  satisfy_waiters(e.o);
  e.o->signalled = false;
  return TRUE;
}

ZYL_PLATFORM_API HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initial_owner, LPCSTR name) {
  Object* m = new Object(Kind::Mutex);
  ThreadRecord* self = current_thread();
  if (initial_owner) {
    // Owned before any other thread can find it by name.
    m->owner = self;
    m->recursion = 1;
  }
  bool existed;
  HANDLE h = publish(m, name, &existed);  // an existing mutex is opened, not taken
  if (h != nullptr && initial_owner && !existed) thread_add_owned(self, m);
  return h;
}

ZYL_PLATFORM_API BOOL ReleaseMutex(HANDLE mutex) {
  Held m(mutex, Kind::Mutex);
  if (m.o == nullptr) return FALSE;
  ThreadRecord* self = current_thread();
  Lock lock(m.o->lock);
  if (m.o->owner != self) return platform_fail(ERROR_NOT_OWNER);
  if (--m.o->recursion == 0) {
    m.o->owner = nullptr;
    thread_remove_owned(self, m.o);
    satisfy_waiters(m.o);
  }
  return TRUE;
}

ZYL_PLATFORM_API HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initial_count,
                                         LONG maximum_count, LPCSTR name) {
  if (maximum_count <= 0 || initial_count < 0 || initial_count > maximum_count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Object* s = new Object(Kind::Semaphore);
  s->count = initial_count;
  s->maximum = maximum_count;
  return publish(s, name);
}

ZYL_PLATFORM_API BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count,
                                       LONG* previous_count) {
  Held s(semaphore, Kind::Semaphore);
  if (s.o == nullptr) return FALSE;
  if (release_count <= 0) return platform_fail(ERROR_INVALID_PARAMETER);
  Lock lock(s.o->lock);
  if (release_count > s.o->maximum - s.o->count) return platform_fail(ERROR_TOO_MANY_POSTS);
  if (previous_count != nullptr) *previous_count = s.o->count;
  s.o->count += release_count;
  satisfy_waiters(s.o);
  return TRUE;
}

ZYL_PLATFORM_API HANDLE platform_object_create(void* payload, void (*close)(void* payload)) {
  auto* c = new CustomObject();
  c->payload = payload;
  c->close = close;
  return handle_insert(c);
}

ZYL_PLATFORM_API BOOL platform_object_signal(HANDLE object) {
  Held c(object, Kind::Custom);
  if (c.o == nullptr) return FALSE;
  Lock lock(c.o->lock);
  c.o->signalled = true;
  satisfy_waiters(c.o);
  return TRUE;
}

ZYL_PLATFORM_API void* platform_object_payload(HANDLE object, void (*close)(void* payload)) {
  Held c(object, Kind::Custom);
  if (c.o == nullptr) return nullptr;
  auto* custom = static_cast<CustomObject*>(c.o);
  if (custom->close != close) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return custom->payload;
}
