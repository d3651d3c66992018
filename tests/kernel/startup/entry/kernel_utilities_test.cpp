// The image search and the small utilities of the start-up code.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "kernel/startup/host_entries.h"
#include "kernel/startup/kernel_entry.h"
#include "launcher_contract.h"

namespace fs = std::filesystem;

// --- write() observed, for xwrite's pieces.
namespace {
// Lengths go into pieces only while watched_fd names a real descriptor; -1 keeps recording off
// outside the xwrite test.
int watched_fd = -1;
std::vector<size_t> pieces;
}  // namespace

// Takes the place of the C library's write for calls bound through the dynamic symbol table. C
// linkage and default visibility are what let the kernel library's calls resolve to it.
extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* data,
                                                                size_t length) {
  using write_fn = ssize_t (*)(int, const void*, size_t);
  // RTLD_NEXT skips this definition and finds the one behind it; a plain call to write here would
  // recurse without end.
  static write_fn real = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
  // The length recorded is the one asked for, not the count that was written.
  if (fd == watched_fd && fd >= 0) pieces.push_back(length);
  return real(fd, data, length);
}

namespace {

// The hash as its definition reads, one byte at a time.
uint32_t ReferenceHash(const std::u16string& text) {
  std::vector<unsigned char> bytes(text.size() * 2);
  if (!bytes.empty()) std::memcpy(bytes.data(), text.data(), bytes.size());
  uint64_t length = bytes.size();
  // An empty string must leave here, since length - 1 below would wrap around.
  if (length == 0) return 0;
  // m is the index of the last 8-byte word and t the last used byte in it. "abcde" is 10 bytes, so
  // k = 9, m = 1 and t = 1: word 1 holds bytes 8 and 9.
  uint64_t k = length - 1, t = k % 8, m = k / 8;
  auto byte_at = [&](uint64_t i) -> uint64_t { return i < length ? bytes[i] : 0; };
  auto word = [&](uint64_t w) {
    uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = v << 8 | byte_at(8 * w + b);
    return v;
  };
  uint64_t last = 0;
  // Only bytes that exist get the 0x20 bit; the missing ones stay zero. "ab" gives 0x20622061, the
  // zero high byte of each character having become 0x20.
  for (uint64_t b = 0; b <= t; ++b) last |= (byte_at(8 * m + b) | 0x20) << (8 * b);
  uint64_t x = length + last * 0x20409;
  // Runs from word m - 1 down to word 0, and not at all when the string fits in one word.
  for (uint64_t i = m; i-- > 0;) {
    // Setting 0x20 in each byte makes 'X' (0x58) equal 'x' (0x78), which is where the case folding
    // comes from.
    uint64_t e = 3 * x + (word(i) | 0x2020202020202020ull);
    x = (e + (e >> 5)) ^ 0x12515264;
  }
  return static_cast<uint32_t>(x + (x >> 3) + (x >> 39) + (x >> 34) + (x >> 29));
}

// sshash takes a pointer 2 bytes past the first character, and a length in characters, not bytes.
uint32_t Hash(const std::u16string& text) {
  return sshash(reinterpret_cast<const char*>(text.data()) + 2, text.size());
}

TEST(Sshash, MatchesItsDefinitionAndFoldsCase) {
  // Zero to five characters make 0 to 10 bytes: empty, part of a word, exactly one word at "abcd",
  // and a second word begun at "abcde".
  for (std::u16string text : {u"", u"a", u"ab", u"abc", u"abcd", u"abcde", u"CAR", u"car",
                              u"multiple-value-bind", u"MULTIPLE-VALUE-BIND", u"\u00e9t\u00e9"})
    EXPECT_EQ(Hash(text), ReferenceHash(text)) << text.size();
  EXPECT_EQ(Hash(u""), 0u);
  EXPECT_EQ(Hash(u"x"), Hash(u"X"));
  EXPECT_EQ(Hash(u"Multiple-Value-Bind"), Hash(u"multiple-value-bind"));
  EXPECT_NE(Hash(u"car"), Hash(u"cdr"));
}

TEST(Sshash, ReadsNoByteBeyondTheString) {
  long page = sysconf(_SC_PAGESIZE);
  auto* area = static_cast<char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  // All of these but 4 end in a partly filled word, so loading the whole last word from its start
  // would touch the guard page and fault.
  for (size_t n : {1, 3, 4, 5, 11}) {
    char16_t* text = reinterpret_cast<char16_t*>(area + page) - n;  // ends at the guard page
    for (size_t i = 0; i < n; ++i) text[i] = u'a' + static_cast<char16_t>(i);
    EXPECT_EQ(sshash(reinterpret_cast<char*>(text) + 2, n),
              ReferenceHash(std::u16string(text, n)));
  }
  munmap(area, 2 * page);
}

// Gives each test a scratch directory as the current directory, with a home and an extra directory
// inside it. The working directory and home_location belong to the whole process, so both are put
// back afterwards.
class ImageSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("image_search_" + std::to_string(getpid()));
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "extra");
    fs::create_directories(dir_ / "d.v1");
    fs::current_path(dir_);
    for (const char* file : {"here.hpi", "x.old", "home/athome.hpi", "home/lisp.hpi",
                             "extra/far.hpi", "d.v1/y.hpi"})
      std::ofstream(dir_ / file) << "image";
    // home_location is a bare pointer into home_, so the string has to stay unchanged until
    // TearDown restores the old value.
    home_ = (dir_ / "home").string();
    saved_home_ = home_location;
    home_location = home_.c_str();
  }
  // The current directory is left before the scratch tree is removed. The default image name is
  // cleared here because one of the tests sets it.
  void TearDown() override {
    home_location = saved_home_;
    lisp_default_image_name = nullptr;
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // Owns the string the search returns: copies it, frees it, and turns a null result into "(none)"
  // so that cases compare as plain text.
  std::string Find(const char* name, const char* extra = nullptr) {
    char* found = find_image_file(name, ".hpi", extra, 0);
    std::string text = found ? found : "(none)";
    std::free(found);
    return text;
  }
  fs::path old_, dir_;
  std::string home_;
  const char* saved_home_;
};

TEST_F(ImageSearch, FindImageFile) {
  std::string extra = (dir_ / "extra").string();
  struct Case {
    const char* name;
    std::string found;
  } cases[] = {
      {"here", "here.hpi"},
      {"here.hpi", "here.hpi"},
      {"x.old", "x.old"},  // a name with an extension is tried unchanged
      {"athome", home_ + "/athome.hpi"},
      {"far", extra + "/far.hpi"},
      {"d.v1/y", "d.v1/y.hpi"},  // the '.' is in the directory, not the name
      {"d.v1/athome", "(none)"},  // a name with a directory is tried only as given
      {"nowhere", "(none)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Find(c.name, extra.c_str()), c.found) << c.name;
  // Names longer than any fixed path buffer are searched, not cut or overrun.
  std::string long_name(5000, 'q');
  EXPECT_EQ(Find(long_name.c_str()), "(none)");
  // The current directory does hold here.hpi, so "(none)" also shows that an unusable directory
  // part is not dropped to try the bare name.
  std::string long_dir = std::string(3000, 'z') + "/";
  EXPECT_EQ(Find((long_dir + "here").c_str()), "(none)");
}

TEST_F(ImageSearch, DefaultImageFromTheExecutableName) {
  // The executable's extension gives way to the image's: lisp.exe leads to lisp.hpi in the home
  // directory.
  char* found = get_default_image_file(home_.c_str(), "lisp.exe", nullptr, 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), home_ + "/lisp.hpi");
  found = get_default_image_file(home_.c_str(), "here", nullptr, 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), "here.hpi");  // the current directory comes second
  EXPECT_EQ(get_default_image_file(home_.c_str(), "nothing", nullptr, 0), nullptr);
  // Static, so the lambda can name it without a capture and still convert to a function pointer.
  // The comparison is of addresses: the callback's own pointer must come back.
  static char chosen[] = "chosen.hpi";
  EXPECT_EQ(get_default_image_file(home_.c_str(), "nothing", [] { return chosen; }, 0), chosen);
  // An empty answer from the callback counts as no image.
  EXPECT_EQ(get_default_image_file(home_.c_str(), "nothing",
                                   [] { return const_cast<char*>(""); }, 0),
            nullptr);
  // This name wins over the executable's, although home/lisp.hpi exists and would otherwise be
  // found.
  lisp_default_image_name = const_cast<char*>("athome");
  found = get_default_image_file(home_.c_str(), "lisp.exe", nullptr, 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), home_ + "/athome.hpi");
}

TEST_F(ImageSearch, FileProbesAndPathSearch) {
  // Both probes answer 0 for present and 1 for absent, and a plain file does not count as a
  // directory.
  EXPECT_EQ(cl_dir_does_not_exist("home"), 0);
  EXPECT_EQ(cl_dir_does_not_exist("here.hpi"), 1);
  EXPECT_EQ(cl_file_does_not_exist("here.hpi"), 0);
  EXPECT_EQ(cl_file_does_not_exist("nothing"), 1);
  char result[64];
  setenv("ZYL_TEST_SEARCH", "nowhere:extra:home", 1);
  EXPECT_EQ(find_file_using_pathstring("athome.hpi", result, sizeof result, "ZYL_TEST_SEARCH"), 0);
  EXPECT_STREQ(result, "home/athome.hpi");
  EXPECT_EQ(find_file_using_pathstring("here.hpi", result, sizeof result, "ZYL_TEST_SEARCH"), 0);
  EXPECT_STREQ(result, "here.hpi");  // the empty last element: the name alone
  EXPECT_EQ(find_file_using_pathstring("none", result, sizeof result, "ZYL_TEST_SEARCH"), -1);
  char tiny[8];
  // "home/athome.hpi" needs 16 bytes with its terminator, so an 8-byte buffer must give -1 and not
  // a cut path.
  EXPECT_EQ(find_file_using_pathstring("athome.hpi", tiny, sizeof tiny, "ZYL_TEST_SEARCH"), -1);
  unsetenv("ZYL_TEST_SEARCH");
  // Without the variable nothing is searched, not even the current directory, which holds
  // here.hpi.
  EXPECT_EQ(find_file_using_pathstring("here.hpi", result, sizeof result, "ZYL_TEST_SEARCH"), -1);
  // Only the last part of the path is kept and placed under home_location; the caller frees the
  // result.
  char* placed = home_file("/some/where/files.bu");
  EXPECT_EQ(std::string(placed), home_ + "/files.bu");
  std::free(placed);
}

TEST(HostEntries, WinMainArgumentsVersionAndBuild) {
  EXPECT_EQ(get_zyl_dll_version(), 3);
  EXPECT_EQ(ZYL_ID_lisp_build(), 4961);
  EXPECT_EQ(return_7(), 7);
  zyl_session* session = get_ZylSession();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->methods->poke, &ilisp_method_poke);

  // The pointer values are mere marks that tell the fields apart in the output.
  redir_record record{};
  record.instance = reinterpret_cast<void*>(0x11);
  record.console_window = reinterpret_cast<void*>(0x22);
  record.splash_window = reinterpret_cast<void*>(0x33);
  EXPECT_EQ(setup_redir(&record), &record);
  void* words[8];
  // The 0x99 filler shows which words are written: a second argument of 0 leaves word 0 alone, and
  // 7 fills words 0 to 4 but not word 5.
  std::fill(std::begin(words), std::end(words), reinterpret_cast<void*>(0x99));
  GetWinMainArgs2(words, 0);
  EXPECT_EQ(words[0], reinterpret_cast<void*>(0x99));
  GetWinMainArgs2(words, 7);
  EXPECT_EQ(words[0], record.instance);
  EXPECT_EQ(words[1], nullptr);
  EXPECT_STREQ(static_cast<char*>(words[2]), "");
  EXPECT_EQ(words[3], record.console_window);
  EXPECT_EQ(words[4], record.splash_window);
  EXPECT_EQ(words[5], reinterpret_cast<void*>(0x99));
  // The record is a local, so the kernel is handed a null in its place before the test returns.
  setup_redir(nullptr);
}

TEST(HostEntries, MutexNameEndsWithTheProgramsDirectory) {
  char name[zyl_mutex_name_size];
  sy_zyl_mutex_name(name);
  std::string expected = "Global\\VantrelCommonLispMutex-";
  std::string program = fs::read_symlink("/proc/self/exe").parent_path().string();
  // Each slash becomes a dash, the leading one too: /opt/bin adds "-opt-bin" to the prefix.
  for (char c : program) expected += c == '/' ? '-' : c;
  // The exact text is checked only if it fits with its terminator; for a longer path just the
  // length bound is checked.
  if (expected.size() < zyl_mutex_name_size) {
    EXPECT_EQ(std::string(name), expected);
  }
  EXPECT_LT(std::strlen(name), zyl_mutex_name_size);
}

TEST(HostEntries, XwriteWritesInPiecesOf8K) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<char> data(20000, 'w');
  pieces.clear();
  watched_fd = fds[1];
  // Drains the pipe so that a full one cannot block xwrite; it stops when read reports end of
  // file.
  std::thread reader([&] {
    char sink[4096];
    while (read(fds[0], sink, sizeof sink) > 0) {
    }
  });
  EXPECT_EQ(xwrite(fds[1], data.data(), 20000), 20000);
  // A negative length must write nothing, so pieces still holds just the three lengths of the
  // first call: 8192 + 8192 + 3616 = 20000.
  EXPECT_EQ(xwrite(fds[1], data.data(), -5), 0);
  watched_fd = -1;
  // Closing the write end is what ends the reader's loop, so it has to come before the join.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(pieces, (std::vector<size_t>{8192, 8192, 3616}));
}

}  // namespace

namespace {

// The launcher binds these 25 names and refuses a kernel that lacks one.
TEST(HostEntries, EveryExportTheLauncherBindsIsThere) {
  // RTLD_NOLOAD yields a handle only if the library is already in the process, so the names are
  // looked up in the copy under test.
  void* kernel = dlopen("zyli10196s.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(kernel, nullptr);
  for (const char* name : kernel_export_names) EXPECT_NE(dlsym(kernel, name), nullptr) << name;
  dlclose(kernel);
}

}  // namespace

#include "../message_capture.h"
#include "kernel/startup/heaps.h"
#include "platform/win32_memory.h"

namespace {

// A file that cannot be opened reads as an empty string, which then fails the caller's text
// checks.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(ImageSearch, MapFailureWritesTheMemoryMapDump) {
  // Committing the first 0x10000 of 0x30000 reserved bytes splits the region into two rows of the
  // dump: 65536 bytes committed and 131072 only reserved.
  void* region = VirtualAlloc(nullptr, 0x30000, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(region, nullptr);
  ASSERT_NE(VirtualAlloc(region, 0x10000, MEM_COMMIT, PAGE_EXECUTE_READWRITE), nullptr);
  std::string said;
  {
    MessageCapture messages;
    zyl_map_failure("map the test heap");
    said = messages.str();
  }
  EXPECT_EQ(said, "Can't map the test heap.\n  Writing ./memdump file.\n\n");
  std::string dump = ReadFile(dir_ / "memdump");
  // Searching backwards from position 0 can match only there, so this tests how the dump begins.
  EXPECT_EQ(dump.rfind("Attempting to map the test heap failed.\nMemory map follows:\n\n", 0), 0u);
  uint64_t base = reinterpret_cast<uint64_t>(region);
  char line[128];
  // Addresses print as a high part and eight low digits, and the end is inclusive. 0xffff is added
  // before the split so that a carry reaches the high part.
  std::snprintf(line, sizeof line, " %03x%08x - %03x%08x      65536   commit private    rwx-\n",
                unsigned(base >> 32), unsigned(base), unsigned((base + 0xffff) >> 32),
                unsigned(base + 0xffff));
  EXPECT_NE(dump.find(line), std::string::npos) << line << dump.substr(0, 2000);
  std::snprintf(line, sizeof line, " %03x%08x - %03x%08x     131072  reserve private        \n",
                unsigned((base + 0x10000) >> 32), unsigned(base + 0x10000),
                unsigned((base + 0x2ffff) >> 32), unsigned(base + 0x2ffff));
  EXPECT_NE(dump.find(line), std::string::npos) << line;
  EXPECT_NE(dump.find("\nCommitted:\n  image: "), std::string::npos);
  EXPECT_NE(dump.find("  Total: "), std::string::npos);
  VirtualFree(region, 0, MEM_RELEASE);
}

}  // namespace

namespace {

TEST(StackSize, TheStartupThreadsStackIsMeasured) {
  init_system_stack_size();
  EXPECT_GE(get_system_stack_size(), 64u * 1024);
  uint64_t on_thread = 0;
  // The size is measured again on a second thread and copied out there; the join makes it readable
  // here.
  std::thread([&] {
    init_system_stack_size();
    on_thread = get_system_stack_size();
  }).join();
  EXPECT_GE(on_thread, 64u * 1024);
}

}  // namespace

#include "platform/win32_messages.h"

namespace {

// The host wakes the Lisp thread through the session object: a WM_USER
// message in that thread's queue.
TEST(HostEntries, SessionPokePostsToTheLispThread) {
  // Zero means not ready. The id is stored only after the queue exists, so the poke cannot post
  // too early.
  std::atomic<DWORD> id{0};
  std::atomic<UINT> got{0};
  std::thread lisp([&] {
    MSG message;
    PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue exists now
    id = GetCurrentThreadId();
    // GetMessageA returns 0 for a quit message and -1 on error; either leaves got at 0 and fails
    // the check.
    if (GetMessageA(&message, nullptr, 0, 0) > 0) got = message.message;
  });
  while (id == 0) std::this_thread::yield();
  redir_record record{};
  record.lisp_thread_id = id;
  setup_redir(&record);
  zyl_session* session = get_ZylSession();
  session->methods->poke(session);
  lisp.join();
  EXPECT_EQ(got.load(), WM_USER);
  setup_redir(nullptr);
}

}  // namespace
