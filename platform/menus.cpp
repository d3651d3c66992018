// Menus kept as data: popup menus with string items, separators and
// submenus, each window's system menu, and TrackPopupMenu answering the
// choices a test scripted (there is no user to choose).
//
// Invariants:
// - Menu handles are keys of one registry under menus_mutex; a destroyed or
//   made-up handle is refused. Destroying a menu destroys its submenus.
// - A scripted choice is consumed by exactly one TrackPopupMenu; without a
//   script the menu is dismissed (0).
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/objects.h"
#include "platform/window_internals.h"
#include "platform/window_test_hooks.h"

namespace platform {
namespace {

// Answers the menu calls from an in-memory table instead of drawing anything. A menu holds its
// items in order, and a popup item stores the handle of another entry, so nested menus are walked
// by looking handles up again. The exported calls take the lock and then use the unlocked helpers;
// the mutex is not recursive, so those helpers must never lock it themselves. Tracking a menu
// records its text for tests, takes the next scripted id, and either returns that id or posts it
// to the window.
constexpr DWORD kInvalidMenuHandle = 1401;

struct MenuItem {
  // The MF_* bits given at append time; EnableMenuItem later rewrites only the grayed and disabled
  // bits.
  UINT flags;
  UINT_PTR id;  // the submenu's handle for MF_POPUP
  std::string text;
};

struct Menu {
  std::vector<MenuItem> items;
};

std::mutex menus_mutex;
// Allocated once and never freed, so the table stays usable while static objects are destroyed at
// exit.
std::unordered_map<uintptr_t, Menu>& menus = *new std::unordered_map<uintptr_t, Menu>();
uintptr_t next_menu = 1;
std::deque<UINT>& scripted = *new std::deque<UINT>();
std::string& last_tracked = *new std::string();

// The pointer refers into the table, so it is good only while menus_mutex stays held and the entry
// is not erased.
Menu* find(HMENU menu) {
  auto it = menus.find(reinterpret_cast<uintptr_t>(menu));
  return it == menus.end() ? nullptr : &it->second;
}

// By position, only this menu's own items count, separators and popups included. By command,
// separators and popups never match, and the first match in this menu wins over the same id in a
// submenu.
MenuItem* item_of(Menu* m, UINT item, UINT flags) {
  if (m == nullptr) return nullptr;
  if (flags & MF_BYPOSITION) return item < m->items.size() ? &m->items[item] : nullptr;
  for (MenuItem& i : m->items)
    if (!(i.flags & MF_POPUP) && !(i.flags & MF_SEPARATOR) && i.id == item) return &i;
  for (MenuItem& i : m->items)  // then inside submenus, as the host searches
    if (i.flags & MF_POPUP)
      if (MenuItem* found = item_of(find(reinterpret_cast<HMENU>(i.id)), item, flags))
        return found;
  return nullptr;
}

HMENU make_menu() {
  std::lock_guard<std::mutex> lock(menus_mutex);
  // The counter only goes up, so a destroyed menu's handle is not handed out again: the first is
  // 0x20010, the next 0x20020. None is null.
  uintptr_t k = 0x20000 + (next_menu++ << 4);
  menus.emplace(k, Menu{});
  return reinterpret_cast<HMENU>(k);
}

// Writes one line per item, such as "61536 &Close" for SC_CLOSE, with submenu items indented two
// more spaces beneath their "popup" line. A popup whose menu is already destroyed gets just its
// own line.
void describe(const Menu& m, const std::string& indent, std::string& out) {
  for (const MenuItem& i : m.items) {
    if (i.flags & MF_SEPARATOR) {
      out += indent + "-\n";
      continue;
    }
    out += indent + ((i.flags & MF_POPUP) ? std::string("popup") : std::to_string(i.id)) + " " +
           i.text;
    if (i.flags & MF_GRAYED) out += " grayed";
    if (i.flags & MF_DISABLED) out += " disabled";
    out += "\n";
    if (i.flags & MF_POPUP)
      if (const Menu* sub = find(reinterpret_cast<HMENU>(i.id))) describe(*sub, indent + "  ", out);
  }
}

void destroy_locked(HMENU menu) {
  Menu* m = find(menu);
  if (m == nullptr) return;
  // The submenu handles are copied out first because erasing the entry frees the items that hold
  // them. Erasing before recursing also means a handle met twice is simply not found the second
  // time.
  std::vector<HMENU> subs;
  for (const MenuItem& i : m->items)
    if (i.flags & MF_POPUP) subs.push_back(reinterpret_cast<HMENU>(i.id));
  menus.erase(reinterpret_cast<uintptr_t>(menu));
  for (HMENU s : subs) destroy_locked(s);
}

}  // namespace

// Runs without menus_mutex held, since make_menu and each AppendMenuA lock it themselves.
HMENU new_system_menu() {
  HMENU m = make_menu();
  AppendMenuA(m, MF_STRING, SC_RESTORE, "&Restore");
  AppendMenuA(m, MF_STRING, SC_MINIMIZE, "Mi&nimize");
  AppendMenuA(m, MF_STRING, SC_MAXIMIZE, "Ma&ximize");
  AppendMenuA(m, MF_SEPARATOR, 0, nullptr);
  AppendMenuA(m, MF_STRING, SC_CLOSE, "&Close");
  return m;
}

void menu_test_script_choices(const std::vector<UINT>& ids) {
  std::lock_guard<std::mutex> lock(menus_mutex);
  // Replaces whatever choices were still waiting; a 0 in the list scripts a dismissal.
  scripted.assign(ids.begin(), ids.end());
}

std::string menu_test_last_tracked() {
  std::lock_guard<std::mutex> lock(menus_mutex);
  return last_tracked;
}

std::string menu_test_describe(HMENU menu) {
  std::lock_guard<std::mutex> lock(menus_mutex);
  std::string out;
  if (const Menu* m = find(menu)) describe(*m, "", out);
  return out;
}

}  // namespace platform

using namespace platform;

ZYL_PLATFORM_API HMENU CreatePopupMenu(void) { return make_menu(); }

ZYL_PLATFORM_API BOOL AppendMenuA(HMENU menu, UINT flags, UINT_PTR id, LPCSTR text) {
  std::lock_guard<std::mutex> lock(menus_mutex);
  Menu* m = find(menu);
  if (m == nullptr) return platform_fail(kInvalidMenuHandle);
  // A submenu must exist before it is attached, and from then on destroying this menu destroys it
  // too.
  if ((flags & MF_POPUP) && find(reinterpret_cast<HMENU>(id)) == nullptr)
    return platform_fail(kInvalidMenuHandle);
  m->items.push_back(MenuItem{flags, id, (text && !(flags & MF_SEPARATOR)) ? text : ""});
  return TRUE;
}

ZYL_PLATFORM_API BOOL DestroyMenu(HMENU menu) {
  std::lock_guard<std::mutex> lock(menus_mutex);
  if (find(menu) == nullptr) return platform_fail(kInvalidMenuHandle);
  destroy_locked(menu);
  return TRUE;
}

ZYL_PLATFORM_API int GetMenuItemCount(HMENU menu) {
  std::lock_guard<std::mutex> lock(menus_mutex);
  Menu* m = find(menu);
  // -1 marks an unknown handle, as 0 is the count of an empty menu.
  return m ? static_cast<int>(m->items.size()) : -1;
}

ZYL_PLATFORM_API UINT GetMenuState(HMENU menu, UINT item, UINT flags) {
  std::lock_guard<std::mutex> lock(menus_mutex);
  MenuItem* i = item_of(find(menu), item, flags);
  // A plain enabled item yields 0, so a missing one is told apart by all bits set.
  return i ? (i->flags & (MF_GRAYED | MF_DISABLED | MF_SEPARATOR | MF_POPUP)) : static_cast<UINT>(-1);
}

ZYL_PLATFORM_API int GetMenuStringA(HMENU menu, UINT item, LPSTR buffer, int size, UINT flags) {
  std::lock_guard<std::mutex> lock(menus_mutex);
  MenuItem* i = item_of(find(menu), item, flags);
  if (i == nullptr) return 0;
  // Without a buffer the full length is returned, terminator not counted.
  if (buffer == nullptr || size <= 0) return static_cast<int>(i->text.size());
  // One byte is kept for the terminator: "&Close" with size 4 stores "&Cl" and returns 3.
  size_t n = std::min(i->text.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, i->text.data(), n);
  buffer[n] = 0;
  return static_cast<int>(n);
}

ZYL_PLATFORM_API HMENU GetSubMenu(HMENU menu, int position) {
  std::lock_guard<std::mutex> lock(menus_mutex);
  Menu* m = find(menu);
  if (m == nullptr || position < 0 || static_cast<size_t>(position) >= m->items.size())
    return nullptr;
  const MenuItem& i = m->items[static_cast<size_t>(position)];
  return (i.flags & MF_POPUP) ? reinterpret_cast<HMENU>(i.id) : nullptr;
}

ZYL_PLATFORM_API DWORD EnableMenuItem(HMENU menu, UINT item, UINT enable) {
  std::lock_guard<std::mutex> lock(menus_mutex);
  MenuItem* i = item_of(find(menu), item, enable & MF_BYPOSITION);
  if (i == nullptr) return static_cast<DWORD>(-1);
  DWORD old = i->flags & (MF_GRAYED | MF_DISABLED);
  // Both bits are replaced together, so passing neither enables the item, and passing only
  // MF_DISABLED clears an earlier MF_GRAYED.
  i->flags = (i->flags & ~(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
  return old;
}

ZYL_PLATFORM_API HMENU GetSystemMenu(HWND window, BOOL revert) {
  return window_system_menu(window, revert != FALSE);
}

ZYL_PLATFORM_API BOOL TrackPopupMenu(HMENU menu, UINT flags, int, int, int, HWND window,
                                     const RECT*) {
  UINT choice = 0;
  {
    std::lock_guard<std::mutex> lock(menus_mutex);
    Menu* m = find(menu);
    if (m == nullptr) return platform_fail(kInvalidMenuHandle);
    last_tracked.clear();
    describe(*m, "", last_tracked);
    if (!scripted.empty()) {
      choice = scripted.front();
      // The choice is used up even if the check below turns it into 0, but a bad menu handle
      // returns earlier and leaves the script untouched.
      scripted.pop_front();
    }
    // A grayed or disabled item cannot be chosen.
    if (MenuItem* i = item_of(m, choice, MF_BYCOMMAND);
        i == nullptr || (i->flags & (MF_GRAYED | MF_DISABLED)))
      choice = 0;
  }
  // Here 0 means dismissed; without TPM_RETURNCMD the result is TRUE even when nothing was chosen,
  // and the id arrives only as the posted message. The lock is already released by this point.
  if (flags & TPM_RETURNCMD) return static_cast<BOOL>(choice);
  if (choice != 0) PostMessageA(window, 0x0111 /* WM_COMMAND */, choice, 0);
  return TRUE;
}

ZYL_PLATFORM_API BOOL GetCursorPos(POINT* point) {
  if (point == nullptr) return platform_fail(ERROR_INVALID_PARAMETER);
  *point = POINT{0, 0};
  return TRUE;
}
