// The notification-area icon table behind Shell_NotifyIconA: one entry per
// (window, uID) with its icon, tip and callback message.
//
// Invariants:
// - The table is under its own mutex; any thread may add, change or remove
//   an icon. Adding an icon that is present, or changing or removing one
//   that is not, fails, as the shell does.
// - The record's size field must be the 528 of this layout; the tip is read
//   no further than its 128 bytes, NUL or not.
// - Scripted failures (window_test_hooks.h) stand in for a shell that is
//   not running.
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/objects.h"
#include "platform/window_internals.h"
#include "platform/window_test_hooks.h"

namespace platform {
namespace {

struct Entry {
  bool present = false;
  HICON icon = nullptr;
  std::string tip;
  UINT callback = 0;
  int operations = 0;
};

std::mutex icons_mutex;
std::map<std::pair<HWND, UINT>, Entry>& table = *new std::map<std::pair<HWND, UINT>, Entry>();
int failures[3] = {0, 0, 0};  // scripted, per operation

void take(Entry& e, const NOTIFYICONDATAA& d) {
  if (d.uFlags & NIF_ICON) e.icon = d.hIcon;
  if (d.uFlags & NIF_TIP) e.tip.assign(d.szTip, strnlen(d.szTip, sizeof d.szTip));
  if (d.uFlags & NIF_MESSAGE) e.callback = d.uCallbackMessage;
}

}  // namespace

void notify_test_script_failures(DWORD operation, int count) {
  std::lock_guard<std::mutex> lock(icons_mutex);
  if (operation < 3) failures[operation] = count;
}

notify_icon_state notify_test_icon(HWND window, UINT id) {
  std::lock_guard<std::mutex> lock(icons_mutex);
  auto it = table.find({window, id});
  if (it == table.end()) return {};
  const Entry& e = it->second;
  return notify_icon_state{e.present, e.icon, e.tip, e.callback, e.operations};
}

void notify_test_reset() {
  std::lock_guard<std::mutex> lock(icons_mutex);
  table.clear();
  failures[0] = failures[1] = failures[2] = 0;
}

void notify_icons_window_gone(HWND window) {
  std::lock_guard<std::mutex> lock(icons_mutex);
  for (auto it = table.begin(); it != table.end();)
    it = it->first.first == window ? table.erase(it) : std::next(it);
}

}  // namespace platform

using namespace platform;

ZYL_PLATFORM_API BOOL Shell_NotifyIconA(DWORD operation, NOTIFYICONDATAA* data) {
  if (data == nullptr || data->cbSize != sizeof(NOTIFYICONDATAA) || operation > NIM_DELETE)
    return platform_fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lock(icons_mutex);
  Entry& e = table[{data->hWnd, data->uID}];
  ++e.operations;
  if (failures[operation] > 0) {
    --failures[operation];
    return platform_fail(ERROR_TIMEOUT);
  }
  switch (operation) {
    case NIM_ADD:
      if (e.present) return platform_fail(ERROR_ALREADY_EXISTS);
      e.present = true;
      take(e, *data);
      return TRUE;
    case NIM_MODIFY:
      if (!e.present) return platform_fail(ERROR_FILE_NOT_FOUND);
      take(e, *data);
      return TRUE;
    default:
      if (!e.present) return platform_fail(ERROR_FILE_NOT_FOUND);
      e.present = false;
      return TRUE;
  }
}
