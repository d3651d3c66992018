// symtabgen: the build step that gives the kernel library its own symbol
// table (include/symbol_table_blob.h).
//
//   symtabgen placeholder OUT   writes the placeholder the library embeds as
//                               its MAPDATA/ZYLDATA resource: the mark, then
//                               filler up to the placeholder's size
//   symtabgen patch LIBRARY     reads the linked library's .symtab (functions
//                               and data, local and exported), builds the
//                               table and writes it over the placeholder
//
// Invariants: the placeholder is found exactly once, whole and untouched,
// inside one section's file bytes; a table that does not fit fails the build;
// after writing, the library is read again and its symbols must be exactly
// those the table was built from (nothing moved), and the table must read
// back as written. Any failure leaves a message and exit status 1.
#include <elf.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "symbol_table_blob.h"

namespace {

constexpr uint8_t kFiller = 0xa5;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "symtabgen: %s\n", why.c_str());
  std::exit(1);
}

std::vector<uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(std::string("cannot read ") + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const char* path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) fail(std::string("cannot write ") + path);
}

std::vector<uint8_t> placeholder() {
  std::vector<uint8_t> p(kSymbolTablePlaceholderBytes, kFiller);
  std::memcpy(p.data(), kSymbolTablePlaceholderMark, sizeof kSymbolTablePlaceholderMark);
  return p;
}

struct symbol {
  uint64_t address;
  std::string name;
  bool operator==(const symbol&) const = default;
};

template <class T>
const T& at(const std::vector<uint8_t>& f, uint64_t off) {
  if (off > f.size() || f.size() - off < sizeof(T)) fail("the library is cut short");
  return *reinterpret_cast<const T*>(f.data() + off);
}

const Elf64_Shdr& section(const std::vector<uint8_t>& f, unsigned i) {
  const auto& eh = at<Elf64_Ehdr>(f, 0);
  if (i >= eh.e_shnum) fail("section index out of range");
  return at<Elf64_Shdr>(f, eh.e_shoff + uint64_t(i) * eh.e_shentsize);
}

// Defined functions and data objects, local and exported; defined untyped
// symbols too (labels of assembly); thread-local ones are offsets, not
// addresses, and are left out.
std::vector<symbol> symbols(const std::vector<uint8_t>& f) {
  const auto& eh = at<Elf64_Ehdr>(f, 0);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
    fail("not a 64-bit ELF file");
  std::vector<symbol> out;
  bool found = false;
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr& sh = section(f, i);
    if (sh.sh_type != SHT_SYMTAB) continue;
    found = true;
    const Elf64_Shdr& strtab = section(f, sh.sh_link);
    for (uint64_t k = 1; k < sh.sh_size / sizeof(Elf64_Sym); ++k) {
      const auto& s = at<Elf64_Sym>(f, sh.sh_offset + k * sizeof(Elf64_Sym));
      unsigned type = ELF64_ST_TYPE(s.st_info);
      if (s.st_shndx == SHN_UNDEF || s.st_name == 0) continue;
      bool wanted = type == STT_FUNC || type == STT_OBJECT || type == STT_NOTYPE;
      if (!wanted) continue;
      if (s.st_name >= strtab.sh_size) fail("a symbol name lies outside its string table");
      const char* name = reinterpret_cast<const char*>(f.data() + strtab.sh_offset + s.st_name);
      size_t room = strtab.sh_size - s.st_name;
      size_t len = strnlen(name, room);
      if (len == room) fail("an unterminated symbol name");
      out.push_back({s.st_value, std::string(name, len)});
    }
  }
  if (!found) fail("the library has no .symtab (stripped?)");
  return out;
}

std::vector<uint8_t> table(const std::vector<symbol>& syms) {
  std::vector<uint8_t> names;
  std::vector<uint8_t> out(kSymbolTableHeaderBytes + kSymbolTableEntryBytes * syms.size());
  bool anchor = false;
  for (size_t i = 0; i < syms.size(); ++i) {
    uint64_t off = names.size();
    std::memcpy(&out[kSymbolTableHeaderBytes + 16 * i], &syms[i].address, 8);
    std::memcpy(&out[kSymbolTableHeaderBytes + 16 * i + 8], &off, 8);
    names.insert(names.end(), syms[i].name.begin(), syms[i].name.end());
    names.push_back(0);
    anchor |= syms[i].name == "get_c_symbol_table";
  }
  if (!anchor) fail("no get_c_symbol_table among the library's symbols");
  out.insert(out.end(), names.begin(), names.end());
  if (out.size() > kSymbolTablePlaceholderBytes)
    fail("the table (" + std::to_string(out.size()) + " bytes) outgrows its placeholder (" +
         std::to_string(kSymbolTablePlaceholderBytes) + " bytes): raise kSymbolTablePlaceholderBytes");
  uint32_t magic = kSymbolTableMagic, total = uint32_t(out.size()), count = uint32_t(syms.size());
  std::memcpy(&out[0], &magic, 4);
  std::memcpy(&out[4], &total, 4);
  std::memcpy(&out[8], &count, 4);
  return out;
}

// The file offset of the untouched placeholder, found exactly once inside
// one section's file bytes.
uint64_t find_placeholder(const std::vector<uint8_t>& f) {
  std::vector<uint8_t> p = placeholder();
  const uint8_t* mark = p.data();
  size_t mark_bytes = sizeof kSymbolTablePlaceholderMark;
  uint64_t found = 0;
  int hits = 0;
  for (const uint8_t* q = f.data(); q + mark_bytes <= f.data() + f.size(); ++q) {
    q = static_cast<const uint8_t*>(std::memchr(q, mark[0], size_t(f.data() + f.size() - q)));
    if (!q || q + mark_bytes > f.data() + f.size()) break;
    if (std::memcmp(q, mark, mark_bytes) == 0) found = uint64_t(q - f.data()), ++hits;
  }
  if (hits != 1) fail("the placeholder is found " + std::to_string(hits) + " times, not once");
  if (f.size() - found < p.size() || std::memcmp(f.data() + found, p.data(), p.size()) != 0)
    fail("the placeholder is not whole");
  const auto& eh = at<Elf64_Ehdr>(f, 0);
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr& sh = section(f, i);
    if (sh.sh_type == SHT_PROGBITS && found >= sh.sh_offset && found + p.size() <= sh.sh_offset + sh.sh_size)
      return found;
  }
  fail("the placeholder lies in no section's file bytes");
}

int patch(const char* path) {
  std::vector<uint8_t> f = read_file(path);
  std::vector<symbol> before = symbols(f);
  std::vector<uint8_t> t = table(before);
  uint64_t at_offset = find_placeholder(f);
  std::memcpy(f.data() + at_offset, t.data(), t.size());
  write_file(path, f);
  std::vector<uint8_t> again = read_file(path);
  if (again.size() != f.size() || std::memcmp(again.data() + at_offset, t.data(), t.size()) != 0)
    fail("the table does not read back as written");
  if (symbols(again) != before) fail("the library's symbols moved while the table was written");
  std::printf("symtabgen: %zu symbols, %zu of %zu bytes\n", before.size(), t.size(),
              kSymbolTablePlaceholderBytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "placeholder") == 0) {
    write_file(argv[2], placeholder());
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "patch") == 0) return patch(argv[2]);
  std::fprintf(stderr, "usage: symtabgen placeholder OUT | symtabgen patch LIBRARY\n");
  return 2;
}
