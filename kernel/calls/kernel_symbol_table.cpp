// get_c_symbol_table: the kernel's own symbol table (symbol_table_blob.h),
// copied out of the loaded library with every address corrected to where
// the library lies and every name offset made an address, for Lisp code
// that finds kernel functions and globals by name.
//
// Invariants:
// - The resource is checked whole before anything is allocated: magic, a
//   total size between the header and the resource's own size, an entry
//   count whose entries fit, every name offset inside the names area with
//   its NUL inside the table. Any failure gives 0; the resource is never
//   written.
// - The module is found from this function's own address (the library's
//   name is not known before start-up), and the correction from its loaded
//   address through a hidden alias, never a PLT or an interposed copy.
// - The block is the runtime library's malloc; the caller gives back the
//   pointer it got (8 bytes into the block) to free it.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "kernel/calls/kernel_symbol_table.h"
#include "platform/win32_modules.h"
#include "symbol_table_blob.h"

extern "C" uint64_t get_c_symbol_table(uint64_t p);
extern "C" uint64_t get_c_symbol_table_self(uint64_t p)
    __attribute__((alias("get_c_symbol_table"), visibility("hidden")));

namespace {

uint32_t u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

bool named(const char* name, size_t room, const char* want) {
  size_t n = std::strlen(want);
  return room > n && std::memcmp(name, want, n + 1) == 0;
}

}  // namespace

uint8_t* symbol_table_copy(const uint8_t* resource, size_t resource_bytes, uint64_t anchor) {
  if (!resource || resource_bytes < kSymbolTableHeaderBytes) return nullptr;
  if (u32(resource) != kSymbolTableMagic) return nullptr;
  int32_t total = int32_t(u32(resource + 4)), count = int32_t(u32(resource + 8));
  if (total < int32_t(kSymbolTableHeaderBytes) || size_t(total) > resource_bytes || count < 0)
    return nullptr;
  size_t size = size_t(total);
  if (uint64_t(count) > (size - kSymbolTableHeaderBytes) / kSymbolTableEntryBytes) return nullptr;
  size_t names = kSymbolTableHeaderBytes + kSymbolTableEntryBytes * size_t(count);
  size_t names_bytes = size - names;
  const char* area = reinterpret_cast<const char*>(resource + names);
  int64_t anchor_entry = -1;
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* e = resource + kSymbolTableHeaderBytes + kSymbolTableEntryBytes * size_t(i);
    uint64_t off = u64(e + 8);
    if (off >= names_bytes || !std::memchr(area + off, 0, names_bytes - off)) return nullptr;
    size_t room = names_bytes - off;
    if (anchor_entry < 0 && (named(area + off, room, "get_c_symbol_table") ||
                             named(area + off, room, "_get_c_symbol_table")))
      anchor_entry = i;
  }
  if (anchor_entry < 0) return nullptr;
  auto* copy = static_cast<uint8_t*>(std::malloc(size));
  if (!copy) return nullptr;
  std::memcpy(copy, resource, size);
  uint64_t correction =
      anchor - u64(copy + kSymbolTableHeaderBytes + kSymbolTableEntryBytes * size_t(anchor_entry));
  uint64_t area_address = reinterpret_cast<uint64_t>(copy + names);
  for (int32_t i = 0; i < count; ++i) {
    uint8_t* e = copy + kSymbolTableHeaderBytes + kSymbolTableEntryBytes * size_t(i);
    uint64_t address = u64(e) + correction, name = area_address + u64(e + 8);
    std::memcpy(e, &address, 8);
    std::memcpy(e + 8, &name, 8);
  }
  return copy;
}

extern "C" __attribute__((visibility("default"))) uint64_t get_c_symbol_table(uint64_t p) {
  if (p != 0) {
    std::free(reinterpret_cast<void*>(p - 8));
    return 0;
  }
  uint64_t self = reinterpret_cast<uint64_t>(&get_c_symbol_table_self);
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(self), &info) || !info.dli_fname) return 0;
  HMODULE module = GetModuleHandleA(info.dli_fname);
  if (!module) return 0;
  HRSRC found = FindResourceA(module, "zyldata", "mapdata");
  if (!found) return 0;
  HGLOBAL loaded = LoadResource(module, found);
  if (!loaded) return 0;
  const auto* data = static_cast<const uint8_t*>(LockResource(loaded));
  uint8_t* copy = symbol_table_copy(data, SizeofResource(module, found), self);
  return copy ? reinterpret_cast<uint64_t>(copy) + 8 : 0;
}
