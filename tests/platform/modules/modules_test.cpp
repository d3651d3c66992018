// Library loading by name, exports, and resources embedded per binary.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/win32.h"

namespace {

// Loads a small test library under Windows-style names, follows its handle through lookup, sharing
// and unloading, and reads resources through the find, load, lock and size calls. Two helpers turn
// a source file and a resource into strings, so embedded bytes are compared with the file they
// were made from. An unreadable file gives an empty string while a missing resource gives a marker
// text, so two absences never compare equal. A null module stands for the program itself. Handles
// that are stale or made up are passed on purpose and must be refused.
std::string file_text(const char* relative) {
  std::string path = std::string(ZYL_TEST_SOURCE_DIR) + "/" + relative;
  FILE* f = std::fopen(path.c_str(), "rb");
  std::string s;
  char buffer[4096];
  size_t n;
  while (f != nullptr && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0) s.append(buffer, n);
  if (f != nullptr) std::fclose(f);
  return s;
}

std::string resource_text(HMODULE module, LPCSTR name, LPCSTR type) {
  HRSRC r = FindResourceA(module, name, type);
  if (r == nullptr) return "<missing>";
  HGLOBAL g = LoadResource(module, r);
  const char* p = static_cast<const char*>(LockResource(g));
  // The length is passed explicitly because binary data may contain zero bytes, which would
  // otherwise end the string early.
  return p == nullptr ? "<unloadable>" : std::string(p, SizeofResource(module, r));
}

TEST(PlatformModules, LoadsByDllNameFindsExportsAndUnloads) {
  HMODULE m = LoadLibraryA("zyltestmod.dll");
  ASSERT_NE(m, nullptr) << GetLastError();
  auto answer = reinterpret_cast<int (*)()>(GetProcAddress(m, "test_module_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(GetModuleHandleA("zyltestmod.dll"), m);
  // Lookup ignores the directory, the case and the missing extension, so this still names the
  // loaded library.
  EXPECT_EQ(GetModuleHandleA("C:\\somewhere\\ZYLTESTMOD"), m);
  char path[4096];
  DWORD n = GetModuleFileNameA(m, path, sizeof path);
  ASSERT_GT(n, 0u);
  // The reported path is that of the real file: forward slashes and .so, although the load asked
  // for .dll.
  EXPECT_EQ(std::string(path).substr(std::string(path).rfind('/')), "/zyltestmod.so");
  char small[8];
  // A short buffer returns its own size, 8, and holds 7 characters of the path plus the
  // terminating NUL.
  EXPECT_EQ(GetModuleFileNameA(m, small, sizeof small), sizeof small);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::strlen(small), sizeof small - 1);

  // The last row is an ordinal: a small integer carried in the pointer, which must be recognised
  // before anything reads it as a string.
  struct Missing {
    const char* name;
    DWORD error;
  } missing[] = {
      {"no_such_export", ERROR_PROC_NOT_FOUND},
      {"platform_register_resources", ERROR_PROC_NOT_FOUND},  // a dependency's export, not the module's
      {MAKEINTRESOURCEA(1), ERROR_PROC_NOT_FOUND},
  };
  for (const Missing& c : missing) {
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(m, c.name), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }

  // A second load shares the module; it stays until both are freed.
  HMODULE again = LoadLibraryA("zyltestmod.so");
  // Both extensions lead to one module, so the handle is the same and only the number of loads
  // grows.
  EXPECT_EQ(again, m);
  EXPECT_TRUE(FreeLibrary(again));
  // One load is still outstanding after the first FreeLibrary, so the name must still resolve.
  EXPECT_EQ(GetModuleHandleA("zyltestmod.dll"), m);
  EXPECT_TRUE(FreeLibrary(m));
  SetLastError(0);
  EXPECT_EQ(GetModuleHandleA("zyltestmod.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // The handle is stale now; it has to be rejected with an error, not followed.
  EXPECT_EQ(GetProcAddress(m, "test_module_answer"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(FreeLibrary(m));
}

TEST(PlatformModules, LoadFailuresSetTheLastError) {
  // The backslash must work as a path separator: the file has to be found before it can be
  // rejected as not being a library.
  std::string text_file = std::string(ZYL_TEST_SOURCE_DIR) + "\\module_data.txt";
  struct Case {
    std::string name;
    DWORD error;
  } table[] = {
      {"no_such_library.dll", ERROR_MOD_NOT_FOUND},
      {"/nowhere/zyltestmod.dll", ERROR_MOD_NOT_FOUND},
      {text_file, ERROR_BAD_EXE_FORMAT},
  };
  for (const Case& c : table) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA(c.name.c_str()), nullptr) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
  EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(0x1234), "x"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(0x1234), nullptr, 0), 0u);
}

TEST(PlatformResources, FoundByTypeAndNameWithoutRegardToCase) {
  std::string table = file_text("table.bin");
  std::string command = file_text("command.txt");
  // A number can be given as an integer in the pointer or as text after "#", so "#10" equals
  // RT_RCDATA and "#5" equals MAKEINTRESOURCEA(5). Letter case does not matter in names or types.
  struct Case {
    LPCSTR name, type;
    const std::string* want;
  } cases[] = {
      {"zyldata", "mapdata", &table},
      {"ZYLDATA", "MAPDATA", &table},
      {"ZylData", "MapData", &table},
      {"rzylcmd", RT_RCDATA, &command},
      {"RZYLCMD", "#10", &command},
      {MAKEINTRESOURCEA(5), RT_BITMAP, &table},
      {"#5", RT_BITMAP, &table},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resource_text(nullptr, c.name, c.type), *c.want);
    // The program's own handle must give the same answers as null.
    EXPECT_EQ(resource_text(GetModuleHandleA(nullptr), c.name, c.type), *c.want);
  }
  // The data is followed by a NUL that the size does not count.
  HRSRC r = FindResourceA(nullptr, "rzylcmd", RT_RCDATA);
  // Index command.size() is the first byte past the counted data, so text resources can be used as
  // C strings.
  EXPECT_EQ(static_cast<const char*>(LockResource(LoadResource(nullptr, r)))[command.size()], 0);
}

TEST(PlatformResources, EachModuleSeesOnlyItsOwnAndMissingOnesFail) {
  HMODULE m = LoadLibraryA("zyltestmod.dll");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(resource_text(m, "moduledata", RT_RCDATA), file_text("module_data.txt"));
  HMODULE platform = GetModuleHandleA("libzylplatform.so");
  ASSERT_NE(platform, nullptr);
  // The error tells how far the search got: the type exists but not the name, the type is absent,
  // the module has no resources at all, or the handle is not a module.
  struct Case {
    HMODULE module;
    LPCSTR name, type;
    DWORD error;
  } table[] = {
      {nullptr, "moduledata", RT_RCDATA, ERROR_RESOURCE_NAME_NOT_FOUND},
      {nullptr, "zyldata", "nosuchtype", ERROR_RESOURCE_TYPE_NOT_FOUND},
      {nullptr, MAKEINTRESOURCEA(6), RT_BITMAP, ERROR_RESOURCE_NAME_NOT_FOUND},
      {m, "zyldata", "mapdata", ERROR_RESOURCE_TYPE_NOT_FOUND},
      {platform, "zyldata", "mapdata", ERROR_RESOURCE_DATA_NOT_FOUND},
      {reinterpret_cast<HMODULE>(0x1234), "zyldata", "mapdata", ERROR_INVALID_HANDLE},
  };
  for (const Case& c : table) {
    SetLastError(0);
    EXPECT_EQ(FindResourceA(c.module, c.name, c.type), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // Found while the module is loaded and kept past the unload, to give the checks below a resource
  // handle whose owner is gone.
  HRSRC own = FindResourceA(m, "moduledata", RT_RCDATA);
  EXPECT_TRUE(FreeLibrary(m));
  // Its table went with it.
  SetLastError(0);
  EXPECT_EQ(LoadResource(nullptr, own), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A made-up resource handle has size zero, and locking null gives null.
  EXPECT_EQ(SizeofResource(nullptr, reinterpret_cast<HRSRC>(0x1234)), 0u);
  EXPECT_EQ(LockResource(nullptr), nullptr);
}

}  // namespace

// A library loaded with the program (not through LoadLibraryA) has no search
// list of its own in the dynamic loader: looking a name up through its
// link-map entry used to crash inside the loader.
TEST(PlatformModules, ExportsOfALibraryLoadedWithTheProgramAreFoundByName) {
  HMODULE platform = GetModuleHandleA("libzylplatform.so");
  ASSERT_NE(platform, nullptr);
  // Compares the looked-up address with the one the program itself links to; a different address
  // would mean another function was found.
  EXPECT_EQ(GetProcAddress(platform, "GetModuleHandleA"), reinterpret_cast<FARPROC>(&GetModuleHandleA));
  SetLastError(0);
  // A failed search through the same handle must also return normally, with null and an error
  // code.
  EXPECT_EQ(GetProcAddress(platform, "no_such_export_here"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
}
