// Resources embedded in each binary at build time, found by type and name.
//
// Invariants:
// - Each binary's resource tables register themselves when the binary is
//   loaded and unregister when it is unloaded (init/fini entries written by
//   zyl_embed_resources), keyed by the binary's module; a lookup reads only
//   the tables of the module asked about.
// - Types and names given as strings match without regard to case; a string
//   "#n" or an integer id (MAKEINTRESOURCE) matches the id n.
// - A resource handle (HRSRC) is the address of a table entry; handles are
//   checked against the registered tables before use.
#include <dlfcn.h>
#include <link.h>
#include <strings.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/module_list.h"
#include "platform/objects.h"
#include "platform/resources.h"

namespace {

using namespace platform_resources;

struct Registered {
  link_map* module;
  const TableHeader* table;
};

platform::GuardedMutex tables_mutex;  // a SuspendGuard region
std::vector<Registered> tables;

const TableEntry* entries(const TableHeader* t) { return reinterpret_cast<const TableEntry*>(t + 1); }

const char* text_at(const TableHeader* t, int64_t offset) { return reinterpret_cast<const char*>(t) + offset; }

// A type or name as asked for: an id, or a string.
struct Key {
  uint32_t id = 0;
  const char* text = nullptr;
};

Key key_of(LPCSTR s) {
  Key k;
  if (IS_INTRESOURCE(s)) {
    k.id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s));
  } else if (s[0] == '#') {
    k.id = static_cast<uint32_t>(std::strtoul(s + 1, nullptr, 10));
  } else {
    k.text = s;
  }
  return k;
}

bool matches(const Key& k, uint32_t id, const char* text) {
  if (k.text == nullptr) return id != 0 && id == k.id;
  return id == 0 && strcasecmp(k.text, text) == 0;
}

// The table holding entry, or nullptr. Caller holds tables_mutex.
const TableHeader* table_of(const void* entry) {
  for (const Registered& r : tables) {
    const TableEntry* first = entries(r.table);
    const TableEntry* e = static_cast<const TableEntry*>(entry);
    if (e >= first && e < first + r.table->count &&
        (reinterpret_cast<uintptr_t>(e) - reinterpret_cast<uintptr_t>(first)) % sizeof(TableEntry) == 0)
      return r.table;
  }
  return nullptr;
}

}  // namespace

// Called from the init entry of every binary that embeds resources.
ZYL_PLATFORM_API void platform_register_resources(const void* table) {
  auto* t = static_cast<const TableHeader*>(table);
  if (t == nullptr || t->magic != kResourceTableMagic) return;
  Dl_info info;
  link_map* lm = nullptr;
  if (dladdr1(table, &info, reinterpret_cast<void**>(&lm), RTLD_DL_LINKMAP) == 0 || lm == nullptr) return;
  std::lock_guard<platform::GuardedMutex> lock(tables_mutex);
  tables.push_back({lm, t});
}

// Called from the fini entry of the same binaries.
ZYL_PLATFORM_API void platform_unregister_resources(const void* table) {
  std::lock_guard<platform::GuardedMutex> lock(tables_mutex);
  for (auto it = tables.begin(); it != tables.end(); ++it) {
    if (it->table == table) {
      tables.erase(it);
      return;
    }
  }
}

ZYL_PLATFORM_API HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
  link_map* lm = platform_modules::module_from_handle(module);
  if (lm == nullptr) {
    platform_fail(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (name == nullptr || type == nullptr) {
    platform_fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Key want_type = key_of(type), want_name = key_of(name);
  bool type_seen = false, any_table = false;
  std::lock_guard<platform::GuardedMutex> lock(tables_mutex);
  for (const Registered& r : tables) {
    if (r.module != lm) continue;
    any_table = true;
    for (uint32_t i = 0; i < r.table->count; ++i) {
      const TableEntry& e = entries(r.table)[i];
      if (!matches(want_type, e.type_id, text_at(r.table, e.type_offset))) continue;
      type_seen = true;
      if (matches(want_name, e.name_id, text_at(r.table, e.name_offset)))
        return const_cast<TableEntry*>(&e);
    }
  }
  platform_fail(!any_table ? ERROR_RESOURCE_DATA_NOT_FOUND
                : type_seen ? ERROR_RESOURCE_NAME_NOT_FOUND
                            : ERROR_RESOURCE_TYPE_NOT_FOUND);
  return nullptr;
}

ZYL_PLATFORM_API HGLOBAL LoadResource(HMODULE, HRSRC resource) {
  std::lock_guard<platform::GuardedMutex> lock(tables_mutex);
  const TableHeader* t = resource == nullptr ? nullptr : table_of(resource);
  if (t == nullptr) {
    platform_fail(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return const_cast<char*>(text_at(t, static_cast<const TableEntry*>(resource)->data_offset));
}

ZYL_PLATFORM_API LPVOID LockResource(HGLOBAL data) { return data; }

ZYL_PLATFORM_API DWORD SizeofResource(HMODULE, HRSRC resource) {
  std::lock_guard<platform::GuardedMutex> lock(tables_mutex);
  if (resource == nullptr || table_of(resource) == nullptr) {
    platform_fail(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<DWORD>(static_cast<const TableEntry*>(resource)->size);
}
