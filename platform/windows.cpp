// A minimal window registry: classes with their procedures, windows owned
// by the thread that created them. Nothing is drawn.
//
// Invariants:
// - Window handles are values of a registry map, never dereferenced; a
//   destroyed or made-up window is refused (ERROR_INVALID_WINDOW_HANDLE).
// - A window holds a reference to its owner's thread record until it is
//   destroyed, by DestroyWindow on the owner or by the owner's end.
// - Window procedures run with no registry lock held, only on the owner.
// - A window timer is a timer of the default timer queue whose callback
//   posts WM_TIMER; it is deleted (waiting for a running callback) with no
//   registry lock held, since the callback takes that lock.
#include <strings.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "platform/objects.h"
#include "platform/thread_record.h"
#include "platform/win32_messages.h"
#include "platform/win32_timers.h"

namespace platform {
namespace {

constexpr DWORD kClassAlreadyExists = 1410;
constexpr DWORD kCannotFindClass = 1407;
constexpr ATOM kFirstAtom = 0xC000;

struct WindowClass {
  std::string name;
  WNDPROC procedure;
};

struct Window {
  WNDPROC procedure;
  ThreadRecord* owner;
  bool destroying = false;
};

struct WindowTimer {
  HWND hwnd;
  UINT_PTR id;
  TIMERPROC proc;
  HANDLE timer = nullptr;
};

GuardedMutex registry_mutex;
std::vector<WindowClass>* classes = nullptr;                 // under registry_mutex
std::unordered_map<uintptr_t, Window>* windows = nullptr;    // under registry_mutex
uintptr_t next_window = 1;
std::vector<WindowTimer*>* timers = nullptr;                 // under registry_mutex

constexpr UINT kMinimumElapse = 10;

void ensure() {
  if (classes == nullptr) {
    classes = new std::vector<WindowClass>();
    windows = new std::unordered_map<uintptr_t, Window>();
    timers = new std::vector<WindowTimer*>();
  }
}

// Takes the timers of a window (or, with any_id, all of them) out of the
// registry; the caller deletes them with no lock held.
void unlist_timers(HWND hwnd, bool any_id, UINT_PTR id, std::vector<WindowTimer*>& out) {
  for (size_t i = 0; i < timers->size();) {
    WindowTimer* t = (*timers)[i];
    if (t->hwnd == hwnd && (any_id || t->id == id)) {
      out.push_back(t);
      (*timers)[i] = timers->back();
      timers->pop_back();
    } else {
      ++i;
    }
  }
}

void delete_timers(const std::vector<WindowTimer*>& list) {
  for (WindowTimer* t : list) {
    DeleteTimerQueueTimer(nullptr, t->timer, INVALID_HANDLE_VALUE);
    delete t;
  }
}

uintptr_t key(HWND w) { return reinterpret_cast<uintptr_t>(w); }

// Class by name or by atom (a name pointer below 0x10000).
const WindowClass* find_class(LPCSTR name) {
  uintptr_t v = reinterpret_cast<uintptr_t>(name);
  if (v < 0x10000) {
    if (v < kFirstAtom || v - kFirstAtom >= classes->size()) return nullptr;
    return &(*classes)[v - kFirstAtom];
  }
  for (const WindowClass& c : *classes)
    if (strcasecmp(c.name.c_str(), name) == 0) return &c;
  return nullptr;
}

}  // namespace

bool post_timer_message(ThreadRecord* t, HWND hwnd, UINT_PTR id, TIMERPROC proc);
ThreadRecord* window_owner(HWND window);

namespace {

void timer_fired(LPVOID parameter, BOOL) {
  auto* t = static_cast<WindowTimer*>(parameter);
  ThreadRecord* owner = window_owner(t->hwnd);
  if (owner == nullptr) return;
  post_timer_message(owner, t->hwnd, t->id, t->proc);
  unref(owner);
}

}  // namespace

bool window_procedure_here(HWND window, WNDPROC* procedure) {
  Lock lock(registry_mutex);
  if (windows == nullptr) return false;
  auto it = windows->find(key(window));
  if (it == windows->end() || it->second.owner != current_thread_if_any()) return false;
  *procedure = it->second.procedure;
  return true;
}

ThreadRecord* window_owner(HWND window) {
  Lock lock(registry_mutex);
  if (windows == nullptr) return nullptr;
  auto it = windows->find(key(window));
  if (it == windows->end()) return nullptr;
  ref(it->second.owner);
  return it->second.owner;
}

void windows_thread_ended(ThreadRecord* t) {
  std::vector<ThreadRecord*> released;
  std::vector<WindowTimer*> dead_timers;
  {
    Lock lock(registry_mutex);
    if (windows == nullptr) return;
    for (auto it = windows->begin(); it != windows->end();) {
      if (it->second.owner == t) {
        released.push_back(t);
        unlist_timers(reinterpret_cast<HWND>(it->first), true, 0, dead_timers);
        it = windows->erase(it);
      } else {
        ++it;
      }
    }
  }
  delete_timers(dead_timers);
  for (ThreadRecord* r : released) unref(r);
}

}  // namespace platform

using namespace platform;

ZYL_PLATFORM_API ATOM RegisterClassA(const WNDCLASSA* window_class) {
  if (window_class == nullptr || window_class->lpfnWndProc == nullptr ||
      window_class->lpszClassName == nullptr ||
      reinterpret_cast<uintptr_t>(window_class->lpszClassName) < 0x10000) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Lock lock(registry_mutex);
  ensure();
  if (find_class(window_class->lpszClassName) != nullptr) {
    SetLastError(kClassAlreadyExists);
    return 0;
  }
  if (classes->size() >= 0x10000 - kFirstAtom) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  classes->push_back(WindowClass{window_class->lpszClassName, window_class->lpfnWndProc});
  return static_cast<ATOM>(kFirstAtom + classes->size() - 1);
}

ZYL_PLATFORM_API HWND CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR window_name,
                                      DWORD style, int x, int y, int width, int height,
                                      HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  if (class_name == nullptr) {
    SetLastError(kCannotFindClass);
    return nullptr;
  }
  ThreadRecord* self = current_thread();
  HWND hwnd;
  WNDPROC procedure;
  {
    Lock lock(registry_mutex);
    ensure();
    const WindowClass* c = find_class(class_name);
    if (c == nullptr) {
      SetLastError(kCannotFindClass);
      return nullptr;
    }
    procedure = c->procedure;
    // Odd multiples of 16 from 0x10010: never null, never a pseudo-handle.
    hwnd = reinterpret_cast<HWND>(0x10000 + (next_window++ << 4));
    ref(self);
    windows->emplace(key(hwnd), Window{procedure, self});
  }
  CREATESTRUCTA cs{param, instance, menu, parent, height, width, y, x, static_cast<LONG>(style),
                   window_name, class_name, ex_style};
  if (procedure(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(hwnd);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return hwnd;
}

ZYL_PLATFORM_API BOOL DestroyWindow(HWND window) {
  WNDPROC procedure;
  {
    Lock lock(registry_mutex);
    if (windows == nullptr) return platform_fail(ERROR_INVALID_WINDOW_HANDLE);
    auto it = windows->find(key(window));
    if (it == windows->end()) return platform_fail(ERROR_INVALID_WINDOW_HANDLE);
    if (it->second.owner != current_thread_if_any()) return platform_fail(ERROR_ACCESS_DENIED);
    if (it->second.destroying) return TRUE;  // from inside its own WM_DESTROY
    it->second.destroying = true;
    procedure = it->second.procedure;
  }
  procedure(window, WM_DESTROY, 0, 0);
  ThreadRecord* owner = nullptr;
  std::vector<WindowTimer*> dead_timers;
  {
    Lock lock(registry_mutex);
    auto it = windows->find(key(window));
    if (it != windows->end()) {
      owner = it->second.owner;
      windows->erase(it);
    }
    unlist_timers(window, true, 0, dead_timers);
  }
  delete_timers(dead_timers);
  if (owner != nullptr) unref(owner);
  return TRUE;
}

ZYL_PLATFORM_API LRESULT DefWindowProcA(HWND window, UINT message, WPARAM, LPARAM) {
  if (message == WM_CLOSE) DestroyWindow(window);
  return 0;
}

ZYL_PLATFORM_API DWORD GetWindowThreadProcessId(HWND window, LPDWORD process_id) {
  ThreadRecord* t = window_owner(window);
  if (t == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  DWORD tid = t->tid;
  unref(t);
  if (process_id != nullptr) *process_id = GetCurrentProcessId();
  return tid;
}

ZYL_PLATFORM_API BOOL IsWindow(HWND window) {
  Lock lock(registry_mutex);
  return windows != nullptr && windows->count(key(window)) != 0 ? TRUE : FALSE;
}

ZYL_PLATFORM_API UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc) {
  if (elapse < kMinimumElapse) elapse = kMinimumElapse;
  std::vector<WindowTimer*> replaced;
  {
    Lock lock(registry_mutex);
    if (windows == nullptr || windows->count(key(window)) == 0) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    unlist_timers(window, false, id, replaced);
  }
  delete_timers(replaced);
  auto* t = new WindowTimer{window, id, proc};
  if (!CreateTimerQueueTimer(&t->timer, nullptr, timer_fired, t, elapse, elapse, 0)) {
    delete t;
    return 0;
  }
  std::vector<WindowTimer*> orphaned;  // the window went while the timer was made
  {
    Lock lock(registry_mutex);
    timers->push_back(t);
    if (windows->count(key(window)) == 0) unlist_timers(window, true, 0, orphaned);
  }
  delete_timers(orphaned);
  if (!orphaned.empty()) return platform_fail(ERROR_INVALID_WINDOW_HANDLE);
  return id;
}

ZYL_PLATFORM_API BOOL KillTimer(HWND window, UINT_PTR id) {
  std::vector<WindowTimer*> killed;
  {
    Lock lock(registry_mutex);
    if (timers != nullptr) unlist_timers(window, false, id, killed);
  }
  if (killed.empty()) return platform_fail(ERROR_INVALID_PARAMETER);
  delete_timers(killed);
  return TRUE;
}
