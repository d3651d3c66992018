// The window registry: classes with their procedures and extra bytes,
// windows owned by the thread that created them, with their longs, text,
// styles, show state and geometry. Nothing is drawn.
//
// Invariants:
// - Window state is read and changed under registry_mutex by any thread;
//   what the window must hear of (text, size, show state) reaches its
//   procedure as a sent message, so the procedure still runs on the owner.
// - A window's children go with it, after its own WM_DESTROY.
// - Window handles are values of a registry map, never dereferenced; a
//   destroyed or made-up window is refused (ERROR_INVALID_WINDOW_HANDLE).
// - A window holds a reference to its owner's thread record until it is
//   destroyed, by DestroyWindow on the owner or by the owner's end.
// - Window procedures run with no registry lock held, only on the owner.
// - A window timer is a timer of the default timer queue whose callback
//   posts WM_TIMER; it is deleted (waiting for a running callback) with no
//   registry lock held, since the callback takes that lock.
// - Windows are made, destroyed, retitled and dropped at their owner's end,
//   and their timers set and killed, without touching the C heap under
//   registry_mutex (a suspender may take it while a stopped thread holds the
//   heap's lock): entries, texts and longer lists are made before it, lists
//   sized before it, what leaves freed after it. Registering a class still
//   allocates under it (once per class, at start-up).
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

#include <string>
#include <unordered_map>
#include <vector>

#include "platform/guarded_table.h"
#include "platform/objects.h"
#include "platform/thread_record.h"
#include "platform/win32_messages.h"
#include "platform/win32_timers.h"
#include "platform/win32_windows.h"
#include "platform/window_internals.h"
#include "platform/window_test_hooks.h"

namespace platform {
namespace {

constexpr DWORD kClassAlreadyExists = 1410;
constexpr DWORD kCannotFindClass = 1407;
constexpr DWORD kInvalidIndex = 1413;
// An atom is this base plus the class's index in the class list, so the built-in "EDIT" at index 0
// answers to 0xC000 and the first class a program registers to 0xC001. The room left below 0x10000
// allows 0x4000 classes.
constexpr ATOM kFirstAtom = 0xC000;

// Entries are only appended, so a class's index stays good for the life of the process. A pointer
// to an entry does not: appending may move the whole list, which is why windows keep an index and
// lookups copy what they need before the lock goes.
struct WindowClass {
  std::string name;
  WNDPROC procedure;
  int extra_bytes = 0;
  HICON icon = nullptr;
  HINSTANCE instance = nullptr;
};

// State of one window, reachable only through the registry and valid only while registry_mutex is
// held. The owner pointer stands for one counted reference, taken when the entry is inserted and
// given back after the entry has been extracted.
struct Window {
  WNDPROC procedure = nullptr;
  ThreadRecord* owner = nullptr;
  size_t class_index = 0;
  bool destroying = false;
  // Sized once from the class's extra bytes at creation and zero-filled. The window long calls
  // check their index against this size.
  std::vector<unsigned char> extra;
  LONG_PTR style = 0, ex_style = 0, user_data = 0, id = 0;
  HINSTANCE instance = nullptr;
  HWND parent = nullptr;
  std::string text;
  // needs_paint starts true so that the first UpdateWindow on a visible window sends WM_PAINT. The
  // visible flag is separate from the style bits: it is taken from WS_VISIBLE at creation and
  // afterwards follows ShowWindow and SetWindowPos only.
  bool visible = false, minimized = false, needs_paint = true, at_bottom = false;
  RECT rect{};
  // Stays null until window_system_menu makes one. The window owns it, and it is destroyed after
  // the window's entry has left the registry.
  HMENU system_menu = nullptr;
};

// The address of this record is the parameter of the timer callback, so it must stay allocated
// until the queue confirms that no callback is running. The callback reads hwnd, id and proc
// without a lock, which works because they are not changed after construction.
struct WindowTimer {
  HWND hwnd;
  UINT_PTR id;
  TIMERPROC proc;
  UINT elapse = 0;
  HANDLE timer = nullptr;
};

using WindowTable = std::unordered_map<uintptr_t, Window>;
GuardedMutex registry_mutex;
std::vector<WindowClass>* classes = nullptr;                 // under registry_mutex
WindowTable* windows = nullptr;                              // under registry_mutex
// Only counts up, so handles are not reused and a lower handle means an earlier window. The value
// 1 gives 0x10010, the value 2 gives 0x10020. FindWindowA relies on this order.
uintptr_t next_window = 1;
std::vector<WindowTimer*>* timers = nullptr;                 // under registry_mutex
HWND foreground = nullptr;                                   // under registry_mutex
HWND focus = nullptr;                                        // under registry_mutex

// In milliseconds. SetTimer raises shorter intervals to this, so a request for 0 or 1 fires every
// 10 ms.
constexpr UINT kMinimumElapse = 10;

// The tables, made on first use with no lock held.
void ensure() {
  {
    Lock lock(registry_mutex);
    // The three tables are installed together under one lock, so a non-null classes means that
    // windows and timers are set as well.
    if (classes != nullptr) return;
  }
  auto fresh_classes = std::make_unique<std::vector<WindowClass>>();
  auto fresh_windows = std::make_unique<WindowTable>();
  auto fresh_timers = std::make_unique<std::vector<WindowTimer*>>();
  // The built-in multi-line text control.
  fresh_classes->push_back(WindowClass{"EDIT", edit_control_procedure, 0, nullptr, nullptr});
  Lock lock(registry_mutex);  // given back before the unused ones are freed
  // Another thread may have installed its tables between the two locked sections. Its set must be
  // kept, since classes may already be registered in it.
  if (classes != nullptr) return;
  classes = fresh_classes.release();
  windows = fresh_windows.release();
  timers = fresh_timers.release();
}

// How many timers unlist_timers would take.
size_t count_timers(HWND hwnd, bool any_id, UINT_PTR id) {
  // Needs registry_mutex held and the timer list made. Callers use the count to reserve room in
  // their output list before unlist_timers fills it under the lock.
  size_t n = 0;
  for (WindowTimer* t : *timers) n += t->hwnd == hwnd && (any_id || t->id == id);
  return n;
}

// Takes the timers of a window (or, with any_id, all of them) out of the
// registry; the caller deletes them with no lock held.
void unlist_timers(HWND hwnd, bool any_id, UINT_PTR id, std::vector<WindowTimer*>& out) {
  // The last entry is moved into the freed slot, so the index stays put and the moved entry is
  // tested next. From [A, B, C], taking A leaves [C, B] and slot 0 is looked at again. The order
  // of the list therefore means nothing.
  for (size_t i = 0; i < timers->size();) {
    WindowTimer* t = (*timers)[i];
    if (t->hwnd == hwnd && (any_id || t->id == id)) {
      // The caller must have reserved enough room in out; otherwise this would allocate while
      // registry_mutex is held.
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
    // INVALID_HANDLE_VALUE makes the call wait for a running timer_fired, and only then may the
    // record it reads be freed. Calling this with registry_mutex held could deadlock, because
    // timer_fired takes that lock through window_owner.
    DeleteTimerQueueTimer(nullptr, t->timer, INVALID_HANDLE_VALUE);
    delete t;
  }
}

uintptr_t key(HWND w) { return reinterpret_cast<uintptr_t>(w); }

// Class by name or by atom (a name pointer below 0x10000).
const WindowClass* find_class(LPCSTR name) {
  // Needs registry_mutex held and the class list made; the result is good only until the lock is
  // given back. A value such as 0xC001 is read as an atom and gives index 1, while values below
  // 0xC000 or past the last class find nothing. Names compare without regard to case.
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

// Runs on the timer thread, so it does not call the window's procedure but posts to the owner. The
// reference returned by window_owner keeps the thread record alive during the post. A window that
// has already gone makes the tick a no-op.
void timer_fired(LPVOID parameter, BOOL) {
  auto* t = static_cast<WindowTimer*>(parameter);
  ThreadRecord* owner = window_owner(t->hwnd);
  if (owner == nullptr) return;
  post_timer_message(owner, t->hwnd, t->id, t->proc);
  unref(owner);
}

}  // namespace

namespace {

// The window under the registry lock, or null.
Window* find_window(HWND window) {
  // The table may not exist yet when no class or window was ever made. The pointer returned is
  // only usable while the caller still holds registry_mutex, since the owner can extract the entry
  // as soon as it is free.
  if (windows == nullptr) return nullptr;
  auto it = windows->find(key(window));
  return it == windows->end() ? nullptr : &it->second;
}

}  // namespace

// Succeeds only on the thread that owns the window. The procedure is copied out so that the caller
// can run it after the lock is given back; on false, the output is left untouched.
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
  // The reference is taken while the lock still pins the window. Taken later, the window could be
  // destroyed in between and its own reference, perhaps the last, dropped. The caller must unref a
  // non-null result.
  ref(it->second.owner);
  return it->second.owner;
}

// Removes the windows of an ending thread without sending them any message. Entries, timers and
// menus are first moved into local lists under the lock, then released once it is free.
void windows_thread_ended(ThreadRecord* t) {
  // Lists sized with the lock given back; the entries freed after it.
  std::vector<ThreadRecord*> released;
  std::vector<WindowTimer*> dead_timers;
  std::vector<std::pair<HWND, HMENU>> gone;
  std::vector<WindowTable::node_type> dropped;
  // The first pass normally only counts. With three windows and two timers it reserves room for 3
  // and 2 outside the lock, then counts again, because other threads may have added timers
  // meanwhile. A thread that owns nothing is done on the first pass, as zero fits into empty
  // lists.
  for (;;) {
    size_t owned = 0, owned_timers = 0;
    {
      Lock lock(registry_mutex);
      if (windows == nullptr) return;
      for (auto& [k, w] : *windows)
        if (w.owner == t) {
          owned++;
          owned_timers += count_timers(reinterpret_cast<HWND>(k), true, 0);
        }
      // Checking dropped covers released and gone too, since the three are reserved to the same
      // count below.
      if (owned <= dropped.capacity() && owned_timers <= dead_timers.capacity()) {
        for (auto it = windows->begin(); it != windows->end();) {
          if (it->second.owner == t) {
            // One entry per window, as each window holds its own reference to the thread record.
            released.push_back(t);
            HWND w = reinterpret_cast<HWND>(it->first);
            gone.emplace_back(w, it->second.system_menu);
            unlist_timers(w, true, 0, dead_timers);
            if (foreground == w) foreground = nullptr;
            if (focus == w) focus = nullptr;
            // The following position is taken first, because extracting a node makes its own
            // iterator unusable for stepping on.
            auto next = std::next(it);
            dropped.push_back(windows->extract(it));
            it = next;
          } else {
            ++it;
          }
        }
        break;
      }
    }
    released.reserve(owned);
    gone.reserve(owned);
    dropped.reserve(owned);
    dead_timers.reserve(owned_timers);
  }
  // Timers go first, so that no callback is still running for these windows when their side data
  // is dropped. The extracted entries themselves are freed when the function returns.
  delete_timers(dead_timers);
  for (auto& [w, menu] : gone) window_side_data_gone(w, menu);
  for (ThreadRecord* r : released) unref(r);
}

namespace {

HWND as_handle(uintptr_t k) { return reinterpret_cast<HWND>(k); }

// Minimized and visible state after a show command; false for a command we
// do not know.
bool apply_show(Window& w, int command) {
  switch (command) {
    // Hiding leaves the minimized flag alone, so a window hidden while minimized is still
    // minimized when SW_SHOW brings it back.
    case SW_HIDE: w.visible = false; return true;
    case SW_SHOWMINIMIZED: case SW_MINIMIZE: case SW_SHOWMINNOACTIVE:
      w.visible = true, w.minimized = true;
      return true;
    case SW_SHOWNORMAL: case SW_RESTORE: case SW_SHOWMAXIMIZED:
      w.visible = true, w.minimized = false;
      return true;
    // These commands show the window in whatever state it has and do not restore a minimized one;
    // only the group above clears that flag.
    case SW_SHOWNOACTIVATE: case SW_SHOW: case SW_SHOWNA:
      w.visible = true;
      return true;
    default:
      return false;
  }
}

// The WM_SIZE layout: height in the upper 16 bits, width in the lower. A 640 by 480 window gives
// 0x01E00280. Only the low 16 bits of each measure are kept.
LPARAM size_lparam(const RECT& r) {
  return static_cast<LPARAM>(((r.bottom - r.top) & 0xffff) << 16 | ((r.right - r.left) & 0xffff));
}

}  // namespace

void window_test_state(HWND window, window_state* out) {
  *out = window_state{};
  Lock lock(registry_mutex);
  Window* w = find_window(window);
  // For an unknown window the caller gets the defaults set above, with exists false.
  if (w == nullptr) return;
  out->exists = true;
  out->visible = w->visible;
  out->minimized = w->minimized;
  out->at_bottom = w->at_bottom;
  out->foreground = foreground == window;
  out->style = w->style;
  out->ex_style = w->ex_style;
  out->text = w->text;
  out->rect = w->rect;
}

bool window_test_timer(HWND window, UINT_PTR id, UINT* elapse) {
  Lock lock(registry_mutex);
  if (timers == nullptr) return false;
  for (WindowTimer* t : *timers)
    if (t->hwnd == window && t->id == id) {
      if (elapse) *elapse = t->elapse;
      return true;
    }
  return false;
}

// There are no borders or captions here, so the client size is the size of the whole window
// rectangle. The outputs are left as they were when false is returned.
bool window_client_size(HWND window, int* width, int* height) {
  Lock lock(registry_mutex);
  Window* w = find_window(window);
  if (w == nullptr) return false;
  *width = w->rect.right - w->rect.left;
  *height = w->rect.bottom - w->rect.top;
  return true;
}

}  // namespace platform

using namespace platform;

namespace {

ATOM register_class(const char* name, WNDPROC procedure, int extra, HICON icon,
                    HINSTANCE instance) {
  // A name pointer below 0x10000 would be taken for an atom by find_class, so it cannot serve as a
  // new name. The cap of 4096 bounds the extra bytes that CreateWindowExA allocates for each
  // window of the class.
  if (procedure == nullptr || name == nullptr || reinterpret_cast<uintptr_t>(name) < 0x10000 ||
      extra < 0 || extra > 4096) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ensure();
  Lock lock(registry_mutex);
  // ensure has put "EDIT" in the list by now, so that name is refused too, in upper or lower case.
  if (find_class(name) != nullptr) {
    SetLastError(kClassAlreadyExists);
    return 0;
  }
  if (classes->size() >= 0x10000 - kFirstAtom) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  classes->push_back(WindowClass{name, procedure, extra, icon, instance});
  // The size is read after the append, so the second class in the list gets 0xC001. A valid atom
  // is at least 0xC000, which leaves 0 free to mean failure.
  return static_cast<ATOM>(kFirstAtom + classes->size() - 1);
}

}  // namespace

ZYL_PLATFORM_API ATOM RegisterClassA(const WNDCLASSA* c) {
  if (c == nullptr) return platform_fail(ERROR_INVALID_PARAMETER);
  return register_class(c->lpszClassName, c->lpfnWndProc, c->cbWndExtra, c->hIcon, c->hInstance);
}

ZYL_PLATFORM_API ATOM RegisterClassExA(const WNDCLASSEXA* c) {
  // The size must match this layout exactly; it is checked before the other fields are used.
  if (c == nullptr || c->cbSize != sizeof(WNDCLASSEXA)) return platform_fail(ERROR_INVALID_PARAMETER);
  return register_class(c->lpszClassName, c->lpfnWndProc, c->cbWndExtra, c->hIcon, c->hInstance);
}

// Works in three steps: look up the class and parent under the lock, build the entry without it,
// then insert the entry under it again. WM_CREATE is sent last, when the handle already works in
// other calls.
ZYL_PLATFORM_API HWND CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR window_name,
                                      DWORD style, int x, int y, int width, int height,
                                      HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  if (class_name == nullptr) {
    SetLastError(kCannotFindClass);
    return nullptr;
  }
  ThreadRecord* self = current_thread();
  ensure();
  WNDPROC procedure;
  size_t class_index;
  int extra_bytes;
  {
    Lock lock(registry_mutex);
    const WindowClass* c = find_class(class_name);
    if (c == nullptr) {
      SetLastError(kCannotFindClass);
      return nullptr;
    }
    // Checked here to fail early. The parent can still go while the entry is being built, so the
    // insertion step below checks it once more.
    if (parent != nullptr && find_window(parent) == nullptr) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    // Copied out because c points into the class list, which another thread's registration may
    // move once the lock is given back.
    procedure = c->procedure;
    class_index = static_cast<size_t>(c - classes->data());
    extra_bytes = c->extra_bytes;  // classes are never changed once registered
  }
  // The window's entry, made with the lock given back; its key is set once
  // its handle is given.
  WindowTable::node_type entry;
  {
    Window w;
    w.procedure = procedure;
    w.owner = self;
    w.class_index = class_index;
    w.extra.assign(static_cast<size_t>(extra_bytes), 0);
    w.style = style;
    w.ex_style = ex_style;
    w.instance = instance;
    w.parent = parent;
    // The menu argument is kept as the window's id, the value that GWLP_ID reads; no menu is
    // attached to the window.
    w.id = reinterpret_cast<LONG_PTR>(menu);
    w.text = window_name ? window_name : "";
    w.visible = (style & WS_VISIBLE) != 0;
    int cx = width == CW_USEDEFAULT ? 0 : width, cy = height == CW_USEDEFAULT ? 0 : height;
    int left = x == CW_USEDEFAULT ? 0 : x, top = y == CW_USEDEFAULT ? 0 : y;
    // Default positions and sizes have become 0 by now, and negative sizes are raised to 0, so
    // right is not less than left. With x 10 and width -5 the rectangle runs from 10 to 10.
    w.rect = RECT{left, top, left + (cx > 0 ? cx : 0), top + (cy > 0 ? cy : 0)};
    entry = table_entry<WindowTable>(uintptr_t{0}, std::move(w));
  }
  HWND hwnd = with_room_for_one(registry_mutex, windows, [&](WindowTable& t) -> HWND {
    if (parent != nullptr && find_window(parent) == nullptr) return nullptr;  // gone meanwhile
    // Odd multiples of 16 from 0x10010: never null, never a pseudo-handle.
    HWND made = reinterpret_cast<HWND>(0x10000 + (next_window++ << 4));
    // Taken only after the parent check has passed, so a refused creation has no reference to give
    // back. DestroyWindow or the end of the thread drops it.
    ref(self);
    // The entry was built under the placeholder key 0. A node that is outside its map may have its
    // key changed in place, so this needs no allocation under the lock.
    entry.key() = key(made);
    t.insert(std::move(entry));
    return made;
  });
  if (hwnd == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  CREATESTRUCTA cs{param, instance, menu, parent, height, width, y, x, static_cast<LONG>(style),
                   window_name, class_name, ex_style};
  // Called directly and with no lock held, since the creating thread is the owner and the
  // procedure may call back into this layer.
  if (procedure(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(hwnd);
    // Set after DestroyWindow, because the calls made during destruction may change the last error
    // themselves.
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return hwnd;
}

// The order is WM_DESTROY, then the children, then the window's own entry and timers, then side
// data and the thread reference. While WM_DESTROY runs, the window is still registered, so its
// handler can read text, longs and geometry.
ZYL_PLATFORM_API BOOL DestroyWindow(HWND window) {
  WNDPROC procedure;
  {
    Lock lock(registry_mutex);
    Window* w = find_window(window);
    if (w == nullptr) return platform_fail(ERROR_INVALID_WINDOW_HANDLE);
    if (w->owner != current_thread_if_any()) return platform_fail(ERROR_ACCESS_DENIED);
    if (w->destroying) return TRUE;  // from inside its own WM_DESTROY
    // Set before the procedure is called, so that a nested DestroyWindow returns at once instead
    // of sending WM_DESTROY again. FindWindowA also skips the window from here on.
    w->destroying = true;
    procedure = w->procedure;
  }
  procedure(window, WM_DESTROY, 0, 0);
  // Lists are sized with the lock given back, the entry freed after it.
  std::vector<HWND> children;
  // Child handles are collected first and destroyed after the lock is given back, since destroying
  // one takes the lock and changes the map being walked. The count is repeated after reserving, as
  // children may come or go in between.
  for (;;) {
    size_t count = 0;
    {
      Lock lock(registry_mutex);
      for (auto& [k, w] : *windows) count += w.parent == window;
      if (count <= children.capacity()) {
        for (auto& [k, w] : *windows)
          if (w.parent == window) children.push_back(as_handle(k));
        break;
      }
    }
    children.reserve(count);
  }
  for (HWND child : children) DestroyWindow(child);
  ThreadRecord* owner = nullptr;
  HMENU menu = nullptr;
  std::vector<WindowTimer*> dead_timers;
  WindowTable::node_type gone;
  for (;;) {
    size_t count;
    {
      Lock lock(registry_mutex);
      count = count_timers(window, true, 0);
      if (count <= dead_timers.capacity()) {
        // Looked up afresh, because handlers ran without the lock since the first lookup. When the
        // entry is already gone, owner stays null and no reference is dropped below.
        auto it = windows->find(key(window));
        if (it != windows->end()) {
          owner = it->second.owner;
          menu = it->second.system_menu;
          gone = windows->extract(it);
        }
        if (foreground == window) foreground = nullptr;
        if (focus == window) focus = nullptr;
        unlist_timers(window, true, 0, dead_timers);
        break;
      }
    }
    dead_timers.reserve(count);
  }
  delete_timers(dead_timers);
  window_side_data_gone(window, menu);
  if (owner != nullptr) unref(owner);
  return TRUE;
}

ZYL_PLATFORM_API LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CLOSE:
      // A window closes by default. A procedure that wants to stay open must handle WM_CLOSE
      // itself and not pass it on here.
      DestroyWindow(window);
      return 0;
    case WM_SETTEXT: {
      const char* text = reinterpret_cast<const char*>(lparam);
      std::string fresh = text ? text : "";  // made before the lock, the old text freed after
      Lock lock(registry_mutex);
      Window* w = find_window(window);
      if (w == nullptr) return FALSE;
      // Swapping moves the old text into fresh, which was declared before the lock and so is freed
      // after it. That keeps heap work out of the locked section.
      w->text.swap(fresh);
      return TRUE;
    }
    case WM_GETTEXTLENGTH: {
      Lock lock(registry_mutex);
      Window* w = find_window(window);
      return w ? static_cast<LRESULT>(w->text.size()) : 0;
    }
    case WM_GETTEXT: {
      char* buffer = reinterpret_cast<char*>(lparam);
      if (buffer == nullptr || wparam == 0) return 0;
      Lock lock(registry_mutex);
      Window* w = find_window(window);
      // wparam is the buffer size with the terminator included, so one byte is held back. The text
      // "hello" with a size of 4 copies "hel" and returns 3. An unknown window gives an empty
      // string.
      size_t n = w ? std::min<size_t>(w->text.size(), wparam - 1) : 0;
      if (n) std::memcpy(buffer, w->text.data(), n);
      buffer[n] = 0;
      return static_cast<LRESULT>(n);
    }
    case WM_SYSCOMMAND:
      // The low four bits are not part of the command and are masked off, so 0xF063 acts as
      // SC_CLOSE.
      switch (wparam & 0xFFF0) {
        // Posted, not handled on the spot, so that the window's own procedure sees WM_CLOSE and
        // can refuse it.
        case SC_CLOSE: PostMessageA(window, WM_CLOSE, 0, 0); break;
        case SC_MINIMIZE: ShowWindow(window, SW_MINIMIZE); break;
        case SC_RESTORE: ShowWindow(window, SW_RESTORE); break;
        default: break;
      }
      return 0;
    default:
      return 0;
  }
}

ZYL_PLATFORM_API DWORD GetWindowThreadProcessId(HWND window, LPDWORD process_id) {
  ThreadRecord* t = window_owner(window);
  if (t == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Read before the reference is dropped, since the record may be freed by unref.
  DWORD tid = t->tid;
  unref(t);
  if (process_id != nullptr) *process_id = GetCurrentProcessId();
  return tid;
}

ZYL_PLATFORM_API BOOL IsWindow(HWND window) {
  Lock lock(registry_mutex);
  return find_window(window) != nullptr ? TRUE : FALSE;
}

ZYL_PLATFORM_API LONG_PTR GetWindowLongPtrA(HWND window, int index) {
  Lock lock(registry_mutex);
  Window* w = find_window(window);
  if (w == nullptr) return platform_fail(ERROR_INVALID_WINDOW_HANDLE);
  switch (index) {
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->procedure);
    case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(w->instance);
    case GWLP_ID: return w->id;
    case GWL_STYLE: return w->style;
    case GWL_EXSTYLE: return w->ex_style;
    case GWLP_USERDATA: return w->user_data;
    default: break;
  }
  // The whole value must fit: with 16 extra bytes and an 8-byte LONG_PTR, index 8 is the last one
  // accepted. The test for a negative index comes first because the cast would turn it into a huge
  // number.
  if (index < 0 || static_cast<size_t>(index) + sizeof(LONG_PTR) > w->extra.size())
    return platform_fail(kInvalidIndex);
  LONG_PTR v;
  // Copied bytewise because the index need not be a multiple of the value's alignment.
  std::memcpy(&v, w->extra.data() + index, sizeof v);
  return v;
}

ZYL_PLATFORM_API LONG_PTR SetWindowLongPtrA(HWND window, int index, LONG_PTR value) {
  Lock lock(registry_mutex);
  Window* w = find_window(window);
  if (w == nullptr) return platform_fail(ERROR_INVALID_WINDOW_HANDLE);
  LONG_PTR old;
  switch (index) {
    case GWLP_WNDPROC:
      // Refused because the stored procedure is later called without a null check, for instance by
      // DestroyWindow.
      if (value == 0) return platform_fail(ERROR_INVALID_PARAMETER);
      // A subclassing caller keeps this old value and hands it to CallWindowProcA for the messages
      // it does not handle.
      old = reinterpret_cast<LONG_PTR>(w->procedure);
      w->procedure = reinterpret_cast<WNDPROC>(value);
      return old;
    case GWLP_HINSTANCE:
      old = reinterpret_cast<LONG_PTR>(w->instance);
      w->instance = reinterpret_cast<HINSTANCE>(value);
      return old;
    case GWLP_ID: old = w->id, w->id = value; return old;
    // Changes only the stored number. Setting or clearing WS_VISIBLE here neither shows nor hides
    // the window.
    case GWL_STYLE: old = w->style, w->style = value; return old;
    case GWL_EXSTYLE: old = w->ex_style, w->ex_style = value; return old;
    case GWLP_USERDATA: old = w->user_data, w->user_data = value; return old;
    default: break;
  }
  if (index < 0 || static_cast<size_t>(index) + sizeof(LONG_PTR) > w->extra.size())
    return platform_fail(kInvalidIndex);
  std::memcpy(&old, w->extra.data() + index, sizeof old);
  std::memcpy(w->extra.data() + index, &value, sizeof value);
  // The old value may well be 0, which is also the failure result; a last error of 0 lets the
  // caller tell them apart.
  SetLastError(0);
  return old;
}

ZYL_PLATFORM_API LONG GetWindowLongA(HWND window, int index) {
  return static_cast<LONG>(GetWindowLongPtrA(window, index));
}
ZYL_PLATFORM_API LONG SetWindowLongA(HWND window, int index, LONG value) {
  // Styles are widened without sign. WS_POPUP is negative as a LONG and would otherwise be stored
  // as 0xFFFFFFFF80000000 instead of 0x80000000. Other values keep their sign.
  LONG_PTR v = index == GWL_STYLE || index == GWL_EXSTYLE ? static_cast<LONG_PTR>(static_cast<DWORD>(value)) : value;
  return static_cast<LONG>(SetWindowLongPtrA(window, index, v));
}

ZYL_PLATFORM_API LRESULT CallWindowProcA(WNDPROC procedure, HWND window, UINT message,
                                         WPARAM wparam, LPARAM lparam) {
  return procedure ? procedure(window, message, wparam, lparam) : 0;
}

ZYL_PLATFORM_API ULONG_PTR GetClassLongPtrA(HWND window, int index) {
  Lock lock(registry_mutex);
  Window* w = find_window(window);
  if (w == nullptr) return platform_fail(ERROR_INVALID_WINDOW_HANDLE);
  if (index != GCLP_HICON) return platform_fail(kInvalidIndex);
  return reinterpret_cast<ULONG_PTR>((*classes)[w->class_index].icon);
}

ZYL_PLATFORM_API ULONG_PTR SetClassLongPtrA(HWND window, int index, LONG_PTR value) {
  Lock lock(registry_mutex);
  Window* w = find_window(window);
  if (w == nullptr) return platform_fail(ERROR_INVALID_WINDOW_HANDLE);
  if (index != GCLP_HICON) return platform_fail(kInvalidIndex);
  WindowClass& c = (*classes)[w->class_index];
  ULONG_PTR old = reinterpret_cast<ULONG_PTR>(c.icon);
  // The icon belongs to the class, so the change shows for every window of that class, not just
  // the one named.
  c.icon = reinterpret_cast<HICON>(value);
  return old;
}

ZYL_PLATFORM_API BOOL SetWindowTextA(HWND window, LPCSTR text) {
  // Checked up front so that a bad handle sets its error code; the message result alone is just
  // zero. The text then goes through the window's procedure, which lets controls and subclasses
  // keep it their own way.
  if (!IsWindow(window)) return platform_fail(ERROR_INVALID_WINDOW_HANDLE);
  return SendMessageA(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) ? TRUE : FALSE;
}

ZYL_PLATFORM_API int GetWindowTextA(HWND window, LPSTR buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  return static_cast<int>(
      SendMessageA(window, WM_GETTEXT, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buffer)));
}

ZYL_PLATFORM_API int GetWindowTextLengthA(HWND window) {
  return static_cast<int>(SendMessageA(window, WM_GETTEXTLENGTH, 0, 0));
}

ZYL_PLATFORM_API BOOL ShowWindow(HWND window, int command) {
  bool was_visible, was_minimized, now_minimized;
  LPARAM size;
  {
    Lock lock(registry_mutex);
    Window* w = find_window(window);
    if (w == nullptr) return platform_fail(ERROR_INVALID_WINDOW_HANDLE);
    was_visible = w->visible;
    was_minimized = w->minimized;
    // An unknown command changes nothing in the window, so returning here leaves the state and the
    // foreground window as they were.
    if (!apply_show(*w, command)) return platform_fail(ERROR_INVALID_PARAMETER);
    // What remains are SW_SHOWNORMAL, SW_SHOWMINIMIZED, SW_SHOWMAXIMIZED, SW_SHOW and SW_RESTORE:
    // these make the window the foreground one.
    if (command != SW_SHOWNOACTIVATE && command != SW_SHOWMINNOACTIVE && command != SW_SHOWNA &&
        command != SW_HIDE && command != SW_MINIMIZE)
      foreground = window;
    if (command == SW_HIDE && foreground == window) foreground = nullptr;
    if (w->visible && !was_visible) w->needs_paint = true;
    now_minimized = w->minimized;
    size = size_lparam(w->rect);
  }
  // Sent after the lock is given back, because the procedure may call back into this layer. Plain
  // showing or hiding sends nothing; only a change of the minimized state does, with a size of 0
  // when minimizing.
  if (now_minimized != was_minimized)
    SendMessageA(window, WM_SIZE, now_minimized ? SIZE_MINIMIZED : SIZE_RESTORED,
                 now_minimized ? 0 : size);
  return was_visible ? TRUE : FALSE;
}

ZYL_PLATFORM_API BOOL IsWindowVisible(HWND window) {
  Lock lock(registry_mutex);
  Window* w = find_window(window);
  return w && w->visible ? TRUE : FALSE;
}

ZYL_PLATFORM_API BOOL IsIconic(HWND window) {
  Lock lock(registry_mutex);
  Window* w = find_window(window);
  return w && w->minimized ? TRUE : FALSE;
}

ZYL_PLATFORM_API BOOL SetWindowPos(HWND window, HWND after, int x, int y, int cx, int cy,
                                   UINT flags) {
  bool resized = false;
  LPARAM size;
  {
    Lock lock(registry_mutex);
    Window* w = find_window(window);
    if (w == nullptr) return platform_fail(ERROR_INVALID_WINDOW_HANDLE);
    if (!(flags & SWP_NOMOVE)) {
      // The size is saved so that a move keeps it. A window at 0,0 to 100,50 moved to 10,20
      // becomes 10,20 to 110,70; a width of 200 given in the same call is then measured from the
      // new left edge, so right becomes 210.
      LONG dx = w->rect.right - w->rect.left, dy = w->rect.bottom - w->rect.top;
      w->rect = RECT{x, y, x + dx, y + dy};
    }
    if (!(flags & SWP_NOSIZE)) {
      w->rect.right = w->rect.left + std::max(cx, 0);
      w->rect.bottom = w->rect.top + std::max(cy, 0);
      // Set even when the new size equals the old one, so WM_SIZE follows unless SWP_NOSIZE is
      // given.
      resized = true;
    }
    // Only HWND_BOTTOM is told apart; another value of after just clears the flag, as no full
    // stacking order is kept.
    if (!(flags & SWP_NOZORDER)) w->at_bottom = after == HWND_BOTTOM;
    if (flags & SWP_SHOWWINDOW) {
      if (!w->visible) w->needs_paint = true;
      w->visible = true;
    }
    // Comes after the show flag, so hiding wins when both are given, and the window then does not
    // become the foreground one.
    if (flags & SWP_HIDEWINDOW) w->visible = false;
    if (!(flags & SWP_NOACTIVATE) && w->visible) foreground = window;
    size = size_lparam(w->rect);
  }
  if (resized) SendMessageA(window, WM_SIZE, SIZE_RESTORED, size);
  return TRUE;
}

ZYL_PLATFORM_API BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL) {
  return SetWindowPos(window, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

ZYL_PLATFORM_API BOOL GetClientRect(HWND window, LPRECT rect) {
  if (rect == nullptr) return platform_fail(ERROR_INVALID_PARAMETER);
  Lock lock(registry_mutex);
  Window* w = find_window(window);
  if (w == nullptr) return platform_fail(ERROR_INVALID_WINDOW_HANDLE);
  *rect = RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
  return TRUE;
}

ZYL_PLATFORM_API BOOL GetWindowRect(HWND window, LPRECT rect) {
  if (rect == nullptr) return platform_fail(ERROR_INVALID_PARAMETER);
  Lock lock(registry_mutex);
  Window* w = find_window(window);
  if (w == nullptr) return platform_fail(ERROR_INVALID_WINDOW_HANDLE);
  *rect = w->rect;
  return TRUE;
}

ZYL_PLATFORM_API HWND GetParent(HWND window) {
  Lock lock(registry_mutex);
  Window* w = find_window(window);
  return w ? w->parent : nullptr;
}

ZYL_PLATFORM_API HWND FindWindowA(LPCSTR class_name, LPCSTR title) {
  Lock lock(registry_mutex);
  if (windows == nullptr) return nullptr;
  const WindowClass* wanted = class_name ? find_class(class_name) : nullptr;
  if (class_name && wanted == nullptr) return nullptr;
  uintptr_t best = 0;
  for (const auto& [k, w] : *windows) {
    // Comparing addresses is enough, since both point into the same class list, which cannot move
    // while the lock is held.
    if (w.destroying || (wanted && &(*classes)[w.class_index] != wanted)) continue;
    if (title && w.text != title) continue;
    // The map has no useful order, so the whole table is scanned for the lowest handle, which is
    // the earliest window. Handles start at 0x10010, so 0 can mean that nothing was found.
    if (best == 0 || k < best) best = k;
  }
  return best ? as_handle(best) : nullptr;
}

ZYL_PLATFORM_API BOOL SetForegroundWindow(HWND window) {
  Lock lock(registry_mutex);
  if (find_window(window) == nullptr) return FALSE;
  foreground = window;
  return TRUE;
}

ZYL_PLATFORM_API HWND GetForegroundWindow(void) {
  Lock lock(registry_mutex);
  return foreground;
}

ZYL_PLATFORM_API BOOL BringWindowToTop(HWND window) {
  Lock lock(registry_mutex);
  Window* w = find_window(window);
  if (w == nullptr) return platform_fail(ERROR_INVALID_WINDOW_HANDLE);
  w->at_bottom = false;
  return TRUE;
}

ZYL_PLATFORM_API HWND SetFocus(HWND window) {
  Lock lock(registry_mutex);
  HWND old = focus;
  // Null is accepted and clears the focus. An unknown window leaves the focus where it was and
  // returns null.
  if (window != nullptr && find_window(window) == nullptr) return nullptr;
  focus = window;
  return old;
}

ZYL_PLATFORM_API BOOL InvalidateRect(HWND window, const RECT*, BOOL) {
  Lock lock(registry_mutex);
  Window* w = find_window(window);
  if (w == nullptr) return FALSE;
  // The rectangle is ignored and the whole window counts as unpainted. No message is sent from
  // here; UpdateWindow does that.
  w->needs_paint = true;
  return TRUE;
}

ZYL_PLATFORM_API BOOL UpdateWindow(HWND window) {
  {
    Lock lock(registry_mutex);
    Window* w = find_window(window);
    if (w == nullptr) return platform_fail(ERROR_INVALID_WINDOW_HANDLE);
    // Nothing to do still counts as success. The flag is not cleared here but by EndPaint through
    // window_painted, so a procedure that skips EndPaint gets WM_PAINT again on the next call.
    if (!w->visible || !w->needs_paint) return TRUE;
  }
  SendMessageA(window, WM_PAINT, 0, 0);
  return TRUE;
}

// Called by EndPaint: the window is painted.
void platform::window_painted(HWND window) {
  Lock lock(registry_mutex);
  if (Window* w = find_window(window)) w->needs_paint = false;
}

HMENU platform::window_system_menu(HWND window, bool revert) {
  HMENU fresh = nullptr, old = nullptr;
  {
    Lock lock(registry_mutex);
    Window* w = find_window(window);
    if (w == nullptr) return nullptr;
    if (w->system_menu != nullptr && !revert) return w->system_menu;
    // Detached under the lock and destroyed after it, so no other caller can be handed the old
    // menu meanwhile. A revert stops there, and the next plain request builds a fresh menu.
    old = w->system_menu;
    w->system_menu = nullptr;
  }
  if (old) DestroyMenu(old);
  if (revert) return nullptr;
  fresh = new_system_menu();
  {
    Lock lock(registry_mutex);
    Window* w = find_window(window);
    // Two threads may both have made a menu while the lock was free. The first to get here
    // installs its own; the other destroys its copy and returns the installed one, or null when
    // the window has gone.
    if (w != nullptr && w->system_menu == nullptr) {
      w->system_menu = fresh;
      return fresh;
    }
    HMENU kept = w ? w->system_menu : nullptr;
    if (fresh) DestroyMenu(fresh);
    return kept;
  }
}

// Setting an id that is already in use replaces that timer: the old one is stopped first, then the
// new one is made and listed. The lock is given back between these steps, so the window is checked
// again at the end.
ZYL_PLATFORM_API UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc) {
  if (elapse < kMinimumElapse) elapse = kMinimumElapse;
  // Lists are sized, and the timer list grown, with the lock given back.
  std::vector<WindowTimer*> replaced;
  for (;;) {
    size_t count;
    {
      Lock lock(registry_mutex);
      if (find_window(window) == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
      }
      count = count_timers(window, false, id);
      if (count <= replaced.capacity()) {
        unlist_timers(window, false, id, replaced);
        break;
      }
    }
    replaced.reserve(count);
  }
  // Waits for a running callback of the old timer, so it posts nothing more by the time the new
  // one starts.
  delete_timers(replaced);
  auto* t = new WindowTimer{window, id, proc, elapse};
  // The interval serves as both first delay and period, so the timer repeats until killed. It may
  // fire before it is listed, which does no harm, as the callback uses only fields that are
  // already set.
  if (!CreateTimerQueueTimer(&t->timer, nullptr, timer_fired, t, elapse, elapse, 0)) {
    delete t;
    return 0;
  }
  std::vector<WindowTimer*> orphaned;  // the window went while the timer was made
  std::vector<WindowTimer*> bigger;    // a longer timer list, or the old one's storage
  for (;;) {
    size_t list_need, orphan_need;
    {
      Lock lock(registry_mutex);
      bool window_gone = find_window(window) == nullptr;
      list_need = timers->size() + 1;
      // The extra one is for the new timer, which is listed below and taken out again together
      // with the others when the window has gone.
      orphan_need = window_gone ? count_timers(window, true, 0) + 1 : 0;
      // A full list is replaced by the larger one prepared outside the lock. With 8 entries and
      // room for 8, the first pass reserves 2 * 9 + 8 = 26 slots, and the second copies and swaps.
      // The old storage ends up in bigger and is freed later.
      if (list_need > timers->capacity() && bigger.capacity() >= list_need) {
        bigger.assign(timers->begin(), timers->end());  // within its capacity
        timers->swap(bigger);
      }
      if (list_need <= timers->capacity() && orphan_need <= orphaned.capacity()) {
        // Listed even when the window has gone, so that one call to unlist_timers collects this
        // timer along with leftovers of the same window. Room was checked just above, so this does
        // not allocate.
        timers->push_back(t);
        if (window_gone) unlist_timers(window, true, 0, orphaned);
        break;
      }
    }
    bigger.reserve(2 * list_need + 8);
    orphaned.reserve(orphan_need);
  }
  delete_timers(orphaned);
  // delete_timers frees the records but leaves the list's length alone, so it still tells whether
  // the window was lost. The pointers in it must not be followed any more.
  if (!orphaned.empty()) return platform_fail(ERROR_INVALID_WINDOW_HANDLE);
  return id;
}

ZYL_PLATFORM_API BOOL KillTimer(HWND window, UINT_PTR id) {
  std::vector<WindowTimer*> killed;  // sized with the lock given back
  for (;;) {
    size_t count;
    {
      Lock lock(registry_mutex);
      // The list does not exist until a class or window has been made; then there is nothing to
      // kill and the call fails below.
      count = timers != nullptr ? count_timers(window, false, id) : 0;
      if (count <= killed.capacity()) {
        if (timers != nullptr) unlist_timers(window, false, id, killed);
        break;
      }
    }
    killed.reserve(count);
  }
  if (killed.empty()) return platform_fail(ERROR_INVALID_PARAMETER);
  // Waits for a running callback, so once KillTimer returns the killed timer posts no further
  // WM_TIMER.
  delete_timers(killed);
  return TRUE;
}

void platform::window_side_data_gone(HWND window, HMENU system_menu) {
  // The menu is handed in because the window's entry, where it was stored, has already left the
  // registry and can no longer be looked up.
  if (system_menu) DestroyMenu(system_menu);
  edit_control_gone(window);
  gdi_window_gone(window);
  notify_icons_window_gone(window);
}
