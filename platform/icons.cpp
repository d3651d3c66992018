// Icons, cursors, brushes and fonts: handles of records that name what they
// stand for. Icons come from a module's embedded ICON or GROUP_ICON
// resources or are the system's own; nothing is decoded or drawn.
//
// Invariants:
// - One record per distinct icon, made on first load and kept for the life
//   of the process, so loading the same icon twice gives the same handle.
// - A missing resource gives null with ERROR_RESOURCE_NAME_NOT_FOUND.
#include <strings.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/objects.h"
#include "platform/win32_modules.h"
#include "platform/window_test_hooks.h"

namespace platform {
namespace {

struct IconRecord {
  HMODULE module;
  std::string name;  // upper case, or "#n"
};

std::mutex icons_mutex;
std::vector<std::unique_ptr<IconRecord>>& icons = *new std::vector<std::unique_ptr<IconRecord>>();

std::string name_of(LPCSTR name) {
  auto v = reinterpret_cast<uintptr_t>(name);
  if (v < 0x10000) return "#" + std::to_string(v);
  std::string s = name;
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void* record_for(HMODULE module, const std::string& name) {
  std::lock_guard<std::mutex> lock(icons_mutex);
  for (auto& r : icons)
    if (r->module == module && r->name == name) return r.get();
  icons.push_back(std::make_unique<IconRecord>(IconRecord{module, name}));
  return icons.back().get();
}

bool is_icon(const void* handle) {
  std::lock_guard<std::mutex> lock(icons_mutex);
  for (auto& r : icons)
    if (r.get() == handle) return true;
  return false;
}

// Stock objects and fonts need only be distinct, valid-looking handles.
char stock_objects[8];
char font_record;

}  // namespace

std::string icon_test_name(HICON icon) {
  if (icon == nullptr || !is_icon(icon)) return "";
  return static_cast<IconRecord*>(icon)->name;
}

}  // namespace platform

using namespace platform;

ZYL_PLATFORM_API HICON LoadIconA(HINSTANCE instance, LPCSTR name) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (instance == nullptr && reinterpret_cast<uintptr_t>(name) < 0x10000)
    return record_for(nullptr, name_of(name));
  auto module = static_cast<HMODULE>(instance);
  if (FindResourceA(module, name, RT_GROUP_ICON) == nullptr &&
      FindResourceA(module, name, RT_ICON) == nullptr) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  return record_for(module, name_of(name));
}

ZYL_PLATFORM_API HCURSOR LoadCursorA(HINSTANCE instance, LPCSTR name) {
  if (name == nullptr || instance != nullptr) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  return record_for(reinterpret_cast<HMODULE>(1), name_of(name));
}

ZYL_PLATFORM_API HGDIOBJ GetStockObject(int index) {
  if (index < 0 || index >= 8) return nullptr;
  return &stock_objects[index];
}

ZYL_PLATFORM_API HFONT CreateFontA(int, int, int, int, int, DWORD, DWORD, DWORD, DWORD, DWORD,
                                   DWORD, DWORD, DWORD, LPCSTR) {
  return &font_record;
}
