// File versions read from a binary's own resource tables. See
// win32_version.h for the invariants.
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/resources.h"
#include "platform/win32_version.h"

namespace {

using platform_resources::TableEntry;
using platform_resources::TableHeader;

constexpr uint32_t kVersionType = 16;
constexpr uint32_t kVersionName = 1;
// The section cmake/resources.cmake puts the tables in (kept by name).
constexpr const char* kResourceSection = "zyl_resources";
// Upper bound on the entry count a table header may claim; version_block passes over a header with
// more.
constexpr uint32_t kMostEntries = 1 << 16;

// Reads a whole file into memory. Anything but a non-empty regular file below 1 GiB gives nullopt,
// as does a read that returns fewer bytes than fstat reported.
std::optional<std::vector<unsigned char>> slurp(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<std::vector<unsigned char>> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size < (1 << 30)) {
    std::vector<unsigned char> b(static_cast<size_t>(st.st_size));
    if (::pread(fd, b.data(), b.size(), 0) == static_cast<ssize_t>(b.size())) out = std::move(b);
  }
  ::close(fd);
  return out;
}

// Subtracts instead of adding so that huge values from the file cannot wrap around. Offset 90,
// size 20, limit 100: 20 <= 10 is false, so the range is refused.
bool within(uint64_t offset, uint64_t size, uint64_t limit) {
  return offset <= limit && size <= limit - offset;
}

// The bytes of the named section, or an empty span.
std::pair<const unsigned char*, size_t> section(const std::vector<unsigned char>& f, const char* name) {
  if (f.size() < sizeof(Elf64_Ehdr) || std::memcmp(f.data(), ELFMAG, SELFMAG) != 0 ||
      f[EI_CLASS] != ELFCLASS64)
    return {nullptr, 0};
  Elf64_Ehdr eh;
  std::memcpy(&eh, f.data(), sizeof eh);
  // header() below indexes by sizeof(Elf64_Shdr) without checks of its own, so the entry size and
  // the whole table's range are settled here. The index test also refuses a file with no sections.
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum ||
      !within(eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr), f.size()))
    return {nullptr, 0};
  auto header = [&](size_t i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, f.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
    return sh;
  };
  Elf64_Shdr names = header(eh.e_shstrndx);
  if (!within(names.sh_offset, names.sh_size, f.size())) return {nullptr, 0};
  // Counting the terminating zero makes the comparison match whole names: "zyl_resources" needs 14
  // bytes, so a longer name that merely starts with it differs at the last one.
  size_t want = std::strlen(name) + 1;
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh = header(i);
    // SHT_NOBITS sections have no bytes in the file. The sh_name test must come before the
    // subtraction, which would otherwise wrap.
    if (sh.sh_type == SHT_NOBITS || sh.sh_name >= names.sh_size || names.sh_size - sh.sh_name < want)
      continue;
    if (std::memcmp(f.data() + names.sh_offset + sh.sh_name, name, want) != 0) continue;
    if (!within(sh.sh_offset, sh.sh_size, f.size())) return {nullptr, 0};
    // The pointer leads into f and is valid only while that vector lives and is not resized.
    return {f.data() + sh.sh_offset, sh.sh_size};
  }
  return {nullptr, 0};
}

// The version block of a file: every resource table of the section is
// found by its magic and checked before its entries are read.
std::optional<std::vector<unsigned char>> version_block(const char* path) {
  if (path == nullptr) return std::nullopt;
  std::optional<std::vector<unsigned char>> f = slurp(path);
  if (!f) return std::nullopt;
  auto [base, size] = section(*f, kResourceSection);
  // Table headers are looked for at every multiple of 8 from the section's start. A table without
  // a usable version entry does not end the search; the scan simply moves on 8 bytes.
  for (size_t at = 0; base && at + sizeof(TableHeader) <= size; at += 8) {
    TableHeader th;
    std::memcpy(&th, base + at, sizeof th);
    if (th.magic != platform_resources::kResourceTableMagic || th.count > kMostEntries ||
        !within(at + sizeof th, uint64_t(th.count) * sizeof(TableEntry), size))
      continue;
    for (uint32_t i = 0; i < th.count; ++i) {
      TableEntry e;
      // Entries are copied out because the byte buffer promises no alignment for them.
      std::memcpy(&e, base + at + sizeof th + i * sizeof e, sizeof e);
      if (e.type_id != kVersionType || e.name_id != kVersionName) continue;
      // An entry's data offset counts from its own table's header, not from the section: a table
      // at 64 with offset 200 has its data at 264. The sum is signed so that a negative result can
      // be refused before the range check.
      int64_t data = int64_t(at) + e.data_offset;
      if (data < 0 || !within(uint64_t(data), e.size, size)) continue;
      // Return a copy, since the file's bytes are freed when this function returns.
      return std::vector<unsigned char>(base + data, base + data + e.size);
    }
  }
  return std::nullopt;
}

}  // namespace

ZYL_PLATFORM_API DWORD GetFileVersionInfoSizeA(LPCSTR path, DWORD* handle) {
  if (handle) *handle = 0;
  std::optional<std::vector<unsigned char>> b = version_block(path);
  // A block too short for the fixed info counts as no version at all, so a nonzero size covers at
  // least that structure.
  if (!b || b->size() < sizeof(VS_FIXEDFILEINFO)) {
    platform_fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  return static_cast<DWORD>(b->size());
}

ZYL_PLATFORM_API BOOL GetFileVersionInfoA(LPCSTR path, DWORD, DWORD size, void* data) {
  if (data == nullptr) return platform_fail(ERROR_INVALID_PARAMETER);
  // The file is read again here, independently of the size call, so the block's length is checked
  // afresh against the caller's buffer. A buffer that is too small is left untouched.
  std::optional<std::vector<unsigned char>> b = version_block(path);
  if (!b || b->size() < sizeof(VS_FIXEDFILEINFO)) return platform_fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
  if (size < b->size()) return platform_fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(data, b->data(), b->size());
  return TRUE;
}

// Answers only the root query "\". The result points into the caller's block, so it lives as long
// as that buffer, which must hold at least a VS_FIXEDFILEINFO because no length is passed in.
// Failures leave both outputs unchanged and set no last error.
ZYL_PLATFORM_API BOOL VerQueryValueA(const void* block, LPCSTR sub_block, void** value,
                                     UINT* length) {
  if (block == nullptr || sub_block == nullptr || value == nullptr || length == nullptr ||
      std::strcmp(sub_block, "\\") != 0)
    return FALSE;
  VS_FIXEDFILEINFO info;
  std::memcpy(&info, block, sizeof info);
  if (info.dwSignature != VS_FFI_SIGNATURE) return FALSE;
  *value = const_cast<void*>(block);
  *length = sizeof(VS_FIXEDFILEINFO);
  return TRUE;
}
