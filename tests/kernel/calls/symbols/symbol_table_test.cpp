// The kernel symbol table: what get_c_symbol_table hands out agrees with nm
// on the library file, with dlsym and with dladdr's base; its checks refuse
// corrupt tables (crafted cases, then seeded mutations of the real one)
// without reading outside them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kernel/calls/kernel_symbol_table.h"
#include "platform/win32_modules.h"
#include "symbol_table_blob.h"
#include "symbol_table_fuzz_entry.h"

// Tests the kernel symbol table at two levels. The first tests go through get_c_symbol_table: 0
// asks for a block, and passing that block back releases it and returns 0. The later ones hand raw
// resource bytes to symbol_table_copy with an anchor address, and a non-null result is freed by
// the caller. That copy begins with magic, total and count, four bytes each, then 16-byte entries
// of address and name; the block from get_c_symbol_table is read from the count onward, so its
// offsets are 8 smaller.
extern "C" uint64_t get_c_symbol_table(uint64_t p);

namespace {

// A multimap, because one name may stand for several addresses, as with file-local functions of
// the same name.
struct table_view {
  std::multimap<std::string, uint64_t> by_name;
  int32_t count = 0;
};

table_view view(uint64_t p) {
  table_view v;
  std::memcpy(&v.count, reinterpret_cast<void*>(p), 4);
  for (int32_t i = 0; i < v.count; ++i) {
    uint64_t address, name;
    // Entries start 4 bytes after the count, so their 8-byte fields need not be aligned; memcpy
    // reads them without relying on it. Entry 2 has its address at p + 36 and its name pointer at
    // p + 44.
    std::memcpy(&address, reinterpret_cast<void*>(p + 4 + 16 * uint64_t(i)), 8);
    std::memcpy(&name, reinterpret_cast<void*>(p + 4 + 16 * uint64_t(i) + 8), 8);
    v.by_name.emplace(reinterpret_cast<const char*>(name), address);
  }
  return v;
}

// nm's defined symbols of the library: name -> (letter, value).
std::multimap<std::string, std::pair<char, uint64_t>> nm_symbols() {
  std::multimap<std::string, std::pair<char, uint64_t>> out;
  std::string cmd = std::string("nm --defined-only ") + ZYL_KERNEL_LIBRARY_PATH;
  FILE* f = popen(cmd.c_str(), "r");
  // A failed popen gives an empty map, which the caller's ASSERT_FALSE turns into a test failure.
  if (!f) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long value;
    char letter;
    char name[4000];
    // The widths keep the scan inside name, with one byte left for the NUL. Lines that do not
    // yield all three fields are skipped.
    if (std::sscanf(line, "%llx %c %3999s", &value, &letter, name) == 3)
      out.emplace(name, std::make_pair(letter, uint64_t(value)));
  }
  pclose(f);
  return out;
}

// The library's thread-local symbols: nm gives them the letter of their
// section (d for an initialised one), and their values are offsets into
// each thread's block, not addresses.
std::set<std::string> thread_local_symbols() {
  std::set<std::string> out;
  std::string cmd = std::string("readelf -sW ") + ZYL_KERNEL_LIBRARY_PATH;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    char type[32], name[4000];
    // The columns are number, value, size, type, binding, visibility, section and name; suppressed
    // fields do not count, so a full match returns 2. The heading line scans too, but its type
    // column is not TLS.
    if (std::sscanf(line, "%*s %*s %*s %31s %*s %*s %*s %3999s", type, name) == 2 &&
        std::strcmp(type, "TLS") == 0)
      out.insert(name);
  }
  pclose(f);
  return out;
}

TEST(SymbolTable, AgreesWithNmDlsymAndDladdr) {
  uint64_t p = get_c_symbol_table(0);
  ASSERT_NE(p, 0u);
  table_view t = view(p);
  ASSERT_GT(t.count, 1000);
  void* self = dlsym(RTLD_DEFAULT, "get_c_symbol_table");
  Dl_info info;
  ASSERT_TRUE(dladdr(self, &info));
  auto nm = nm_symbols();
  ASSERT_FALSE(nm.empty());
  const std::set<std::string> thread_locals = thread_local_symbols();
  ASSERT_FALSE(thread_locals.empty());
  auto anchor = nm.find("get_c_symbol_table");
  ASSERT_NE(anchor, nm.end());
  // nm's values are relative to the library's link base. One symbol known both ways gives the
  // shift for all: 0x2000 in nm and 0x7f0000002000 at run time make the bias 0x7f0000000000.
  uint64_t bias = reinterpret_cast<uint64_t>(self) - anchor->second.second;
  ASSERT_EQ(t.by_name.count("get_c_symbol_table"), 1u);
  EXPECT_EQ(t.by_name.find("get_c_symbol_table")->second, reinterpret_cast<uint64_t>(self));

  size_t compared = 0, exported = 0, missing = 0;
  for (const auto& [name, lv] : nm) {
    char letter = lv.first;
    // Other letters, such as A for absolute symbols, are left out because adding the bias to them
    // would be meaningless.
    if (!std::strchr("TtDdRrBbWV", letter) || thread_locals.count(name)) continue;
    auto range = t.by_name.equal_range(name);
    if (range.first == range.second) {
      // Bss symbols may be absent; code and data may not.
      if (std::strchr("TtDdRr", letter)) ++missing, ADD_FAILURE() << "missing " << name;
      // Weak symbols (W, V) that are absent are also passed over without a failure.
      continue;
    }
    bool found = false;
    // With a repeated name, one entry at the expected address is enough.
    for (auto it = range.first; it != range.second; ++it) found |= it->second == lv.second + bias;
    if (!std::strchr("Bb", letter)) {
      EXPECT_TRUE(found) << name;
    }
    ++compared;
    // Exported functions: the address dlsym gives, inside the module
    // dladdr names, from the same base.
    if (letter == 'T' && t.by_name.count(name) == 1) {
      void* d = dlsym(RTLD_DEFAULT, name.c_str());
      Dl_info di;
      // dlsym may find the name in another module, and dladdr may report an alias at the same
      // address; neither is comparable, so both are skipped.
      if (d && dladdr(d, &di) && di.dli_fbase == info.dli_fbase && std::string(di.dli_sname ? di.dli_sname : "") == name) {
        EXPECT_EQ(range.first->second, reinterpret_cast<uint64_t>(d)) << name;
        ++exported;
      }
    }
  }
  EXPECT_EQ(missing, 0u);
  // These floors keep the test from passing when the filters above have skipped nearly everything.
  EXPECT_GT(compared, 1000u);
  EXPECT_GT(exported, 100u);
  // A local symbol lies in the same module as dladdr sees it.
  auto local = t.by_name.find("lisp_addr_call_continue");
  ASSERT_NE(local, t.by_name.end());
  Dl_info li;
  ASSERT_TRUE(dladdr(reinterpret_cast<void*>(local->second), &li));
  EXPECT_EQ(li.dli_fbase, info.dli_fbase);
  EXPECT_EQ(get_c_symbol_table(p), 0u) << "giving the block back";
}

TEST(SymbolTable, EachCallMakesItsOwnCopy) {
  // Both blocks are held at once, so the allocator cannot hand the same address out twice.
  uint64_t a = get_c_symbol_table(0), b = get_c_symbol_table(0);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  int32_t n;
  std::memcpy(&n, reinterpret_cast<void*>(a), 4);
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(a), reinterpret_cast<void*>(b), 4), 0);
  uint64_t name_a, name_b;
  // Offset 12 is the 4-byte count plus the first entry's 8-byte address, so this is the first
  // entry's name pointer.
  std::memcpy(&name_a, reinterpret_cast<void*>(a + 12), 8);
  std::memcpy(&name_b, reinterpret_cast<void*>(b + 12), 8);
  EXPECT_STREQ(reinterpret_cast<const char*>(name_a), reinterpret_cast<const char*>(name_b));
  EXPECT_NE(name_a, name_b) << "names point into each copy";
  EXPECT_EQ(get_c_symbol_table(a), 0u);
  EXPECT_EQ(get_c_symbol_table(b), 0u);
}

// A small table: entries (address, name), names packed in order.
std::vector<uint8_t> make_table(const std::vector<std::pair<uint64_t, std::string>>& entries) {
  std::vector<uint8_t> names, t(kSymbolTableHeaderBytes + 16 * entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // Name offsets count from the start of the name area, not of the table. For the names alpha,
    // get_c_symbol_table and absolute they are 0, 6 and 25, each NUL included.
    uint64_t off = names.size();
    std::memcpy(&t[12 + 16 * i], &entries[i].first, 8);
    std::memcpy(&t[12 + 16 * i + 8], &off, 8);
    names.insert(names.end(), entries[i].second.begin(), entries[i].second.end());
    names.push_back(0);
  }
  t.insert(t.end(), names.begin(), names.end());
  // The total is taken only after the names are appended, so it covers the whole table.
  uint32_t magic = kSymbolTableMagic, total = uint32_t(t.size()), count = uint32_t(entries.size());
  std::memcpy(&t[0], &magic, 4);
  std::memcpy(&t[4], &total, 4);
  std::memcpy(&t[8], &count, 4);
  return t;
}

// Neither helper checks bounds: the whole 4 or 8 bytes from the given offset must lie inside the
// table.
void put32(std::vector<uint8_t>& t, size_t at, uint32_t v) { std::memcpy(&t[at], &v, 4); }
void put64(std::vector<uint8_t>& t, size_t at, uint64_t v) { std::memcpy(&t[at], &v, 8); }

TEST(SymbolTable, CorrectionAndRefusals) {
  auto good = make_table({{0x1000, "alpha"}, {0x2000, "get_c_symbol_table"}, {0, "absolute"}});
  auto addr = [](uint8_t* c, int i) {
    uint64_t a;
    std::memcpy(&a, c + 12 + 16 * i, 8);
    return a;
  };
  // Correction 0 and a moved library; a stored 0 comes back as the correction.
  for (uint64_t anchor : {uint64_t(0x2000), uint64_t(0x7f0000002000)}) {
    uint8_t* c = symbol_table_copy(good.data(), good.size(), anchor);
    ASSERT_NE(c, nullptr);
    // The stored anchor address is 0x2000, so an anchor of 0x7f0000002000 gives a correction of
    // 0x7f0000000000 and moves alpha to 0x7f0000001000.
    uint64_t correction = anchor - 0x2000;
    EXPECT_EQ(addr(c, 0), 0x1000 + correction);
    EXPECT_EQ(addr(c, 1), anchor);
    EXPECT_EQ(addr(c, 2), correction);
    uint64_t name;
    std::memcpy(&name, c + 12 + 16 * 2 + 8, 8);
    EXPECT_STREQ(reinterpret_cast<const char*>(name), "absolute");
    std::free(c);
  }
  // The anchor entry is also accepted with a leading underscore.
  EXPECT_NE(symbol_table_copy(make_table({{5, "_get_c_symbol_table"}}).data(),
                              make_table({{5, "_get_c_symbol_table"}}).size(), 9),
            nullptr);

  // The edits rely on the layout of good: three entries end at byte 60, where the names begin.
  // Byte 66 is therefore the first letter of the anchor's name, and the last byte is the NUL of
  // the last name.
  struct row {
    const char* what;
    void (*edit)(std::vector<uint8_t>&);
    size_t resource_bytes;  // 0: the table's size
  } rows[] = {
      {"wrong magic", [](std::vector<uint8_t>& t) { put32(t, 0, 0x00F00B0C); }, 0},
      {"total above the resource", [](std::vector<uint8_t>& t) { put32(t, 4, uint32_t(t.size() + 1)); }, 0},
      {"negative total", [](std::vector<uint8_t>& t) { put32(t, 4, 0x80000000u); }, 0},
      {"total below the header", [](std::vector<uint8_t>& t) { put32(t, 4, 11); }, 0},
      {"negative count", [](std::vector<uint8_t>& t) { put32(t, 8, 0xffffffffu); }, 0},
      {"entries past the total", [](std::vector<uint8_t>& t) { put32(t, 8, 1000); }, 0},
      {"name offset past the names", [](std::vector<uint8_t>& t) { put64(t, 12 + 8, 1u << 20); }, 0},
      {"huge name offset", [](std::vector<uint8_t>& t) { put64(t, 12 + 8, ~uint64_t(0) - 3); }, 0},
      {"last name unterminated", [](std::vector<uint8_t>& t) { t.back() = 'x'; }, 0},
      {"no anchor entry", [](std::vector<uint8_t>& t) { t[12 + 48 + 6] = 'X'; }, 0},
      {"resource shorter than the header", [](std::vector<uint8_t>&) {}, 8},
  };
  for (const row& r : rows) {
    // Each row edits a fresh copy, so a refusal can come only from that row's own damage.
    auto t = good;
    r.edit(t);
    EXPECT_EQ(symbol_table_copy(t.data(), r.resource_bytes ? r.resource_bytes : t.size(), 0x2000), nullptr)
        << r.what;
    // The vector stays full length even when a shorter size is passed, so a read past that size
    // would go unnoticed above. The fuzz entry copies just the given bytes, which lets the
    // sanitizers catch it.
    symbol_table_fuzz_one(t.data(), r.resource_bytes ? r.resource_bytes : t.size());
  }
}

// The real table, cut short at every length near its edges and mutated by
// seeded byte flips, through the fuzz entry (which checks what it accepts).
TEST(SymbolTable, MutationsOfTheRealTableNeverReadOutside) {
  Dl_info info;
  ASSERT_TRUE(dladdr(dlsym(RTLD_DEFAULT, "get_c_symbol_table"), &info));
  HMODULE m = GetModuleHandleA(info.dli_fname);
  ASSERT_NE(m, nullptr);
  HRSRC r = FindResourceA(m, "ZYLDATA", "MAPDATA");
  ASSERT_NE(r, nullptr);
  const auto* data = static_cast<const uint8_t*>(LockResource(LoadResource(m, r)));
  int32_t total;
  std::memcpy(&total, data + 4, 4);
  ASSERT_LE(size_t(total), size_t(SizeofResource(m, r)));
  // The resource may be longer than the table, so it is trimmed to the total; otherwise cutting
  // one byte off the end would not have to be refused.
  std::vector<uint8_t> real(data, data + total);
  // The unmodified table must be accepted first, or the refusals below would prove nothing. The
  // anchor of 0 only affects the corrected addresses, which are not looked at here.
  uint8_t* whole = symbol_table_copy(real.data(), real.size(), 0);
  ASSERT_NE(whole, nullptr);
  std::free(whole);
  for (size_t n : {size_t(0), size_t(4), size_t(11), size_t(12), size_t(13), real.size() - 1})
    EXPECT_EQ(symbol_table_copy(real.data(), n, 0), nullptr) << n;
  // The fixed seed makes a failing round repeat on the next run.
  std::mt19937_64 rng(0x5717ab);
  // Header and entries (where the checks are) more often than names.
  size_t header_and_entries = 12 + 16 * 64;
  for (int round = 0; round < 3000; ++round) {
    auto t = real;
    int flips = 1 + int(rng() % 4);
    for (int k = 0; k < flips; ++k) {
      // Half the flips land in the first 1036 bytes, the header and 64 entries; the rest fall
      // anywhere in the table.
      size_t at = (rng() & 1) ? rng() % header_and_entries : rng() % t.size();
      t[at] ^= uint8_t(1u << (rng() % 8));
    }
    // About one round in eight also cuts the table short, possibly to nothing, so damage and
    // truncation are tried together.
    size_t size = (rng() % 8 == 0) ? rng() % t.size() : t.size();
    // No refusal is expected here, since a flipped address bit can leave a well-formed table.
    symbol_table_fuzz_one(t.data(), size);
  }
}

}  // namespace
