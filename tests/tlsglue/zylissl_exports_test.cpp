// The built library as Lisp code meets it: exactly the glue's names in its
// dynamic symbol table (the version number as data), no dependence on the
// kernel or on libssl, and the exports bound by name answering as they must.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "platform/win32.h"

namespace {

struct DynamicSection {
  std::map<std::string, int> defined;  // name -> STT_ type
  std::set<std::string> imported;
  std::set<std::string> needed;
};

// Reads the defined and the undefined global symbols of .dynsym and the
// DT_NEEDED entries.
DynamicSection read_dynamic(const std::string& path) {
  DynamicSection out;
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return out;
  struct stat st;
  fstat(fd, &st);
  auto* base = static_cast<const char*>(mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0));
  close(fd);
  auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
  auto* sections = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; i++) {
    const Elf64_Shdr& s = sections[i];
    const char* strings = base + sections[s.sh_link].sh_offset;
    if (s.sh_type == SHT_DYNSYM) {
      auto* syms = reinterpret_cast<const Elf64_Sym*>(base + s.sh_offset);
      for (size_t k = 0; k < s.sh_size / sizeof(Elf64_Sym); k++) {
        const Elf64_Sym& sym = syms[k];
        if (ELF64_ST_BIND(sym.st_info) == STB_LOCAL) continue;
        if (sym.st_shndx == SHN_UNDEF)
          out.imported.insert(strings + sym.st_name);
        else
          out.defined[strings + sym.st_name] = ELF64_ST_TYPE(sym.st_info);
      }
    } else if (s.sh_type == SHT_DYNAMIC) {
      auto* dyn = reinterpret_cast<const Elf64_Dyn*>(base + s.sh_offset);
      for (size_t k = 0; k < s.sh_size / sizeof(Elf64_Dyn); k++)
        if (dyn[k].d_tag == DT_NEEDED) out.needed.insert(strings + dyn[k].d_un.d_val);
    }
  }
  munmap(const_cast<char*>(base), st.st_size);
  return out;
}

std::string library_path() {
  const char* bin = std::getenv("ZYL_TEST_BIN");
  return std::string(bin ? bin : ".") + "/zylissl.so";
}

TEST(ZylisslLibrary, ExportsExactlyTheGlueNames) {
  DynamicSection d = read_dynamic(library_path());
  std::map<std::string, int> want = {
      {"init_zylssl", STT_FUNC},           {"init_zylssl_mplog", STT_FUNC},
      {"BIO_new_zylsock", STT_FUNC},       {"zylsock_retry_p", STT_FUNC},
      {"zylsock_should_retry", STT_FUNC},  {"zylsock_retry_type", STT_FUNC},
      {"zylssl_do_handshake", STT_FUNC},   {"zylssl_BIO_get_ssl", STT_FUNC},
      {"zylssl_lib_version", STT_FUNC},    {"zylssl_include_version", STT_FUNC},
      {"zylssl_shared_library_version", STT_OBJECT},
  };
  EXPECT_EQ(d.defined, want);
}

TEST(ZylisslLibrary, LinksLibcryptoButNeitherKernelNorLibssl) {
  DynamicSection d = read_dynamic(library_path());
  EXPECT_TRUE(d.needed.count("libcrypto.so.3"));
  for (const std::string& n : d.needed) {
    EXPECT_EQ(n.find("zyli10196s"), std::string::npos) << n;
    EXPECT_EQ(n.find("libssl"), std::string::npos) << n;
  }
}

// Session secrets must never reach a log: the glue calls nothing that
// writes output (libc's, the C++ streams', libcrypto's error and BIO
// printers, the platform's message functions).
TEST(ZylisslLibrary, ImportsNothingThatWritesOutput) {
  DynamicSection d = read_dynamic(library_path());
  ASSERT_TRUE(d.imported.count("BIO_new")) << "the imports were read";
  for (const char* name :
       {"printf", "fprintf", "vprintf", "vfprintf", "dprintf", "__printf_chk", "__fprintf_chk",
        "__vfprintf_chk", "__dprintf_chk", "puts", "fputs", "putchar", "fputc", "putc", "fwrite",
        "write", "writev", "perror", "syslog", "__syslog_chk", "_ZSt4cout", "_ZSt4cerr",
        "_ZSt4clog", "ERR_print_errors", "ERR_print_errors_fp", "ERR_print_errors_cb",
        "BIO_printf", "BIO_vprintf", "BIO_dump", "BIO_dump_fp", "BIO_new_fp", "BIO_s_file",
        "OutputDebugStringA", "MessageBoxA"})
    EXPECT_EQ(d.imported.count(name), 0u) << name;
}

TEST(ZylisslLibrary, BoundByNameAnswersItsVersions) {
  HMODULE glue = LoadLibraryA("zylissl.dll");
  ASSERT_NE(glue, nullptr) << GetLastError();
  auto* data = reinterpret_cast<const int32_t*>(GetProcAddress(glue, "zylssl_shared_library_version"));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(*data, 2);
  auto include = reinterpret_cast<int (*)()>(GetProcAddress(glue, "zylssl_include_version"));
  auto lib = reinterpret_cast<int (*)()>(GetProcAddress(glue, "zylssl_lib_version"));
  ASSERT_TRUE(include && lib);
  EXPECT_EQ(include(), (int)OPENSSL_VERSION_NUMBER);
  EXPECT_EQ(lib(), (int)OpenSSL_version_num());
  EXPECT_GE(lib(), 0x30000000);
  // A module without lisp_call_address (this program exports none): refused.
  auto init = reinterpret_cast<int (*)(void*, int)>(GetProcAddress(glue, "init_zylssl"));
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init(GetModuleHandleA(nullptr), 1), 0);
  EXPECT_EQ(GetProcAddress(glue, "zylsock_read"), nullptr);  // internal operations stay hidden
  FreeLibrary(glue);
}

}  // namespace
