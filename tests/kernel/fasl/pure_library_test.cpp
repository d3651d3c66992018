// The pure library against plls made by our writer: the layout check that
// guards adoption, the string and code-vector lookups (keys, lengths,
// chunks, candidates that share a prefix or end early), the read+execute
// mapping of a file and its refusals.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "kernel/fasl/fasl_source.h"
#include "kernel/fasl/pure_library.h"
#include "kernel/startup/host_entries.h"
#include "lisp_object.h"
#include "tools/pll/pll_writer.h"
#include "type_table.h"

using namespace lisp;

namespace {

// A pll image held where the kernel can adopt it (page-aligned copy).
class Adopted {
 public:
  // The bytes are copied, so the vector may go away afterwards. The pages turn read-only before
  // the check and the lookups, so a write to the library by either would fault.
  explicit Adopted(const std::vector<uint8_t>& bytes) : size_(bytes.size()) {
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = static_cast<uint8_t*>(p);
    std::memcpy(base_, bytes.data(), size_);
    mprotect(base_, size_, PROT_READ);
    EXPECT_TRUE(pll_check(base_, size_));
    map_pll_from_addr(uint64_t(base_));
  }
  // The library's globals are process-wide, so two of these objects must not be alive at once.
  // They go back to the built-in empty sections first, as they would otherwise point into unmapped
  // memory.
  ~Adopted() {
    zyl_pll = zyl_pllend = 0;
    zyl_cvsh = zyl_cvsp = zyl_cvsend = uint64_t(xzyl_cvs);
    zyl_strh = zyl_strp = zyl_strend = uint64_t(xzyl_str);
    munmap(base_, size_);
  }
  const uint8_t* base() const { return base_; }

 private:
  size_t size_;
  uint8_t* base_;
};

// Widens byte by byte, which is right for ASCII only; other text needs a u"" literal.
std::u16string u(const char* s) { return std::u16string(s, s + std::strlen(s)); }

// Gives 0 when the library does not hold the string.
lisp_obj lookup(const std::u16string& s) {
  return find_cached_string(reinterpret_cast<const uint16_t*>(s.data()), s.size());
}

// Byte i is seed + 7 * i modulo 256, so seed 3 gives 3, 10, 17 and so on. Vectors made from
// different seeds differ in every byte, the first included.
std::vector<uint8_t> code_of(size_t n, uint8_t seed) {
  std::vector<uint8_t> c(n);
  for (size_t i = 0; i < n; ++i) c[i] = uint8_t(seed + i * 7);
  return c;
}

// The lookup the loader makes: the code read from a stream in 4096-byte chunks.
lisp_obj lookup_code(const std::vector<uint8_t>& code, pure_cv_state* out = nullptr) {
  fasl_memory_source source(code);
  alignas(16) uint8_t buffer[4096];
  // At the start all the code is still to be read and nothing has matched.
  pure_cv_state st{code.size(), 0, 0, 0};
  lisp_obj r = get_cached_code_vector(buffer, st, sizeof buffer, int64_t((code.size() + 1) / 2), &source,
                                      false, nullptr);
  // Copied out on a hit and on a miss; the miss is the case where a caller needs it to rebuild the
  // object.
  if (out) *out = st;
  return r;
}

// The writer computes keys on its own, so a difference from sshash would make its strings
// impossible to find. sshash takes the characters' address plus 2 and a count of characters, not
// bytes. The samples include lengths just below, at and above 8, and at and above 16.
TEST(PllWriter, StringKeyIsTheKernelHash) {
  for (const char* s : {"", "a", "A", "abcdefg", "abcdefgh", "abcdefghi", "Hello, World!", "0123456789abcdef",
                        "0123456789abcdefX", "MIXED case Name-with-dashes"}) {
    std::u16string x = u(s);
    EXPECT_EQ(pllw::string_key(x), sshash(reinterpret_cast<const uint8_t*>(x.data()) + 2, x.size())) << s;
  }
  // Has units below 0x100 (the accented letters) and one above it (the euro sign), so both bytes
  // of a character matter.
  std::u16string v = u"\u00e9t\u00e9 \u20ac";
  EXPECT_EQ(pllw::string_key(v), sshash(reinterpret_cast<const uint8_t*>(v.data()) + 2, v.size()));
  // Case does not change the key.
  EXPECT_EQ(pllw::string_key(u("Symbol")), pllw::string_key(u("SYMBOL")));
}

// Each string must come back as a whole string object in the library, with its header type, length
// and characters checked. "car" and "CAR" have one key, so only comparing the characters tells
// them apart.
TEST(PureLibrary, FindsStringsByKeyLengthAndCharacters) {
  pllw::pll_writer w;
  for (const char* s : {"car", "cdr", "CAR", "lambda", "a-rather-longer-name-than-eight", ""}) w.add_string(u(s));
  w.add_string(u("car"));  // written once
  Adopted a(w.build(3, 77));
  EXPECT_EQ(zyl_timestamp, 77u);
  EXPECT_EQ(zyl_pllversion, 3u);
  // The string section comes last, so its end is the end of the library.
  EXPECT_EQ(zyl_pllend, zyl_strend);
  // The counter runs on across the process, so the test compares with its value before the
  // lookups.
  uint32_t hits = string_cache_hits;
  for (const char* s : {"car", "cdr", "CAR", "lambda", "a-rather-longer-name-than-eight", ""}) {
    lisp_obj r = lookup(u(s));
    ASSERT_NE(r, 0u) << s;
    EXPECT_TRUE(pure_address(r));
    uint64_t* words = object_words(r);
    EXPECT_EQ(header_type(words[0]), TYPE_LONG_STRING);
    EXPECT_EQ(uint64_t(fixnum_value(words[1])), std::strlen(s));
    EXPECT_EQ(std::memcmp(&words[2], u(s).data(), 2 * std::strlen(s)), 0);
  }
  EXPECT_EQ(string_cache_hits, hits + 6);
  // Same key, other length or characters; absent strings.
  EXPECT_EQ(lookup(u("Car")), 0u);
  // A prefix of a stored string and a stored string with a letter added must both miss.
  EXPECT_EQ(lookup(u("ca")), 0u);
  EXPECT_EQ(lookup(u("lambdas")), 0u);
  std::u16string prefix = u("car");
  // The length is 2 but an 'r' follows in memory: the lookup must go by the length it is given,
  // not by a terminator.
  EXPECT_EQ(find_cached_string(reinterpret_cast<const uint16_t*>(prefix.data()), 2), 0u);
  EXPECT_EQ(lookup(u("cons")), 0u);
}

TEST(PureLibrary, WithoutStringSectionStringsAreNotFound) {
  pllw::pll_writer w;
  w.add_code(code_of(40, 1));
  Adopted a(w.build(1, 1));
  // With no string section the pointer stays at the built-in empty one, so a lookup needs no
  // special case, and the library ends where its code does.
  EXPECT_EQ(zyl_strh, uint64_t(xzyl_str));
  EXPECT_EQ(zyl_pllend, zyl_cvsend);
  EXPECT_EQ(lookup(u("anything")), 0u);
}

// The key is the length in 2-byte units, so the 10000-byte vectors all have key 5000 and only
// their bytes tell them apart. Comparison counts the 16-byte object header: 10016 bytes make
// chunks of 4096, 4096 and 1824.
TEST(PureLibrary, CodeVectorsMatchWholeAcrossChunks) {
  // Candidates of one key: three of 10000 bytes that share their first
  // chunk, one differing early; one of 40 bytes.
  std::vector<uint8_t> big1 = code_of(10000, 3), big2 = big1, big3 = big1, small = code_of(40, 9);
  big2[6000] ^= 1;   // differs in the second chunk
  big3[9999] ^= 1;   // differs in the last byte
  std::vector<uint8_t> early = big1;
  early[10] ^= 1;
  pllw::pll_writer w;
  for (auto* c : {&early, &big2, &big3, &big1, &small}) w.add_code(*c);
  Adopted a(w.build(1, 1));
  for (auto* c : {&early, &big2, &big3, &big1, &small}) {
    lisp_obj r = lookup_code(*c);
    ASSERT_NE(r, 0u);
    EXPECT_TRUE(pure_address(r));
    // The code follows the object's 16-byte header.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(object_words(r)) + 16, c->data(), c->size()), 0);
  }
  // A miss in the last chunk leaves a state from which the object is rebuilt.
  std::vector<uint8_t> other = big1;
  // Code byte 9000 is image byte 9016, past the 8192 bytes of the first two chunks, so the miss
  // comes in the third.
  other[9000] ^= 0x40;
  pure_cv_state st;
  EXPECT_EQ(lookup_code(other, &st), 0u);
  EXPECT_EQ(st.matched, 4096u + 4096u);
  // Header and code are both counted: 8192 matched, and the 1824 others are either in the chunk
  // just read or still in the stream. Losing any of them would make the rebuilt object short.
  EXPECT_EQ(st.matched + st.chunk + st.remaining, other.size() + 16);
  // The matched object supplies the bytes already consumed from the stream: 8192 less the header,
  // so 8176 bytes of code.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(st.matched_object) + 16, other.data(), st.matched - 16), 0);
}

TEST(PureLibrary, ShortCandidateOfTheSameKeyIsNotReadPastItsSection) {
  // A hand-made pll whose only candidate claims the key of a longer vector
  // but ends at the section's end: the header check refuses it before any
  // chunk is compared (under ASan a read past the mapping would fault).
  std::vector<uint8_t> code = code_of(64, 5);
  pllw::pll_writer w;
  w.add_code(code_of(16, 5));
  std::vector<uint8_t> bytes = w.build(1, 1);
  uint64_t key = (64 + 1) / 2;
  // The code table starts at 0x40, after the header, with 16-byte entries. This overwrites the
  // second word of the first entry, its key, changing 8 (16 bytes of code) to 32 (64 bytes).
  std::memcpy(bytes.data() + 0x40 + 8, &key, 8);
  Adopted a(bytes);
  EXPECT_EQ(lookup_code(code), 0u);
}

TEST(PureLibrary, FindCachedCodevecAnswersNilForOtherObjects) {
  pllw::pll_writer w;
  std::vector<uint8_t> code = code_of(48, 2);
  w.add_code(code);
  Adopted a(w.build(1, 1));
  std::vector<uint8_t> image = pllw::code_image(code);
  // The tag goes into the low bits of the address, so the copy must be 16-byte aligned like a heap
  // object.
  alignas(16) uint8_t heap_copy[256] = {};
  std::memcpy(heap_copy, image.data(), image.size());
  lisp_obj v = tagged_reference(uint64_t(heap_copy), TAG_OTHER);
  EXPECT_NE(find_cached_codevec(v), 0u);
  // The first byte of the header word is the object's type; the rest of the image stays valid, so
  // only the type can cause the refusal.
  heap_copy[0] = TYPE_LONG_STRING;  // not a code vector
  EXPECT_EQ(find_cached_codevec(v), 0u);
  // A fixnum is no address, so it has to be refused by its tag before any header is read.
  EXPECT_EQ(find_cached_codevec(make_fixnum(12)), 0u);
}

// The keys here are 0, 1, 2, 3, 15 and 30. The empty vector counts as a find too: it has an object
// of its own, so its answer is not 0.
TEST(PureLibrary, SmallKeysAreSearchedFromTheFirstEntry) {
  pllw::pll_writer w;
  for (size_t n : {0u, 2u, 4u, 6u, 30u, 60u}) w.add_code(code_of(n, uint8_t(n)));
  Adopted a(w.build(1, 1));
  for (size_t n : {0u, 2u, 4u, 6u, 30u, 60u}) EXPECT_NE(lookup_code(code_of(n, uint8_t(n))), 0u) << n;
}

// Version 2, time stamp 5, two code vectors. The code table has entries at 0x40 and 0x50 and its
// closing entry at 0x60; the tests below patch these offsets and expect these numbers, so change
// them together.
std::vector<uint8_t> sample_pll() {
  pllw::pll_writer w;
  w.add_code(code_of(100, 1));
  w.add_code(code_of(5000, 2));
  for (const char* s : {"alpha", "beta", "gamma"}) w.add_string(u(s));
  return w.build(2, 5);
}

void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

// The unchanged image is accepted first, so each refusal is due to its one mutation. The huge
// lengths test for sums that wrap: an offset of 0x100 plus 2^64 - 9 gives 0xF7, which looks as if
// it lay inside the file.
TEST(PureLibrary, CheckRefusesEveryLayoutThatDoesNotFitTheFile) {
  std::vector<uint8_t> good = sample_pll();
  ASSERT_TRUE(pll_check(good.data(), good.size()));
  struct mutation {
    const char* what;
    void (*apply)(std::vector<uint8_t>&);
  } cases[] = {
      {"magic", [](std::vector<uint8_t>& b) { b[0] ^= 1; }},
      {"code table past the file", [](std::vector<uint8_t>& b) { uint32_t t = uint32_t(b.size()); std::memcpy(b.data() + 0x14, &t, 4); }},
      {"code length past the file", [](std::vector<uint8_t>& b) { put64(b, 0x20, b.size()); }},
      {"code length of 2^63", [](std::vector<uint8_t>& b) { put64(b, 0x20, uint64_t{1} << 63); }},
      {"code pool before its table", [](std::vector<uint8_t>& b) { put64(b, 0x18, 0x30); }},
      {"code pool unaligned", [](std::vector<uint8_t>& b) { put64(b, 0x18, 0x40 + 24); }},
      {"string table past the file", [](std::vector<uint8_t>& b) { put64(b, 0x28, b.size() + 16); }},
      {"string length past the file", [](std::vector<uint8_t>& b) { put64(b, 0x38, ~uint64_t{0} - 8); }},
      {"code table not ending in 0", [](std::vector<uint8_t>& b) { put64(b, 0x40 + 2 * 16, 0x40); }},
      {"truncated", [](std::vector<uint8_t>& b) { b.resize(b.size() - 16); }},
      {"header only", [](std::vector<uint8_t>& b) { b.resize(0x3f); }},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b = good;
    c.apply(b);
    EXPECT_FALSE(pll_check(b.data(), b.size())) << c.what;
  }
}

// An accepted image may still hold changed names or code, so the lookup results are not checked;
// the test is that the lookups end without a fault.
TEST(PureLibrary, MutatedPllsAreRefusedOrLookedUpSafely) {
  std::vector<uint8_t> good = sample_pll();
  std::mt19937_64 rng(25);
  int accepted = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> b = good;
    int edits = 1 + int(rng() % 4);
    for (int i = 0; i < edits; ++i) b[rng() % b.size()] ^= uint8_t(1 + rng() % 255);
    if (rng() % 5 == 0) b.resize(rng() % b.size());
    // Adopted expects an image that passes the check, and a cut to length 0 could not be mapped,
    // so refused images stop here.
    if (!pll_check(b.data(), b.size())) continue;
    ++accepted;
    Adopted a(b);
    lookup(u("alpha"));
    lookup(u("gamma"));
    lookup_code(code_of(100, 1));
    lookup_code(code_of(5000, 2));
  }
  // Guards against an empty test: if nearly every image were refused, the lookups would hardly
  // run.
  EXPECT_GT(accepted, 10);
}

// The process id keeps test processes that run at the same time from sharing a file.
std::string temp_path(const char* name) {
  std::string dir = ::testing::TempDir();
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + name + std::to_string(::getpid());
}

TEST(PureLibrary, MappedFileIsReadAndExecuteOnlyAndSharesThePageCache) {
  std::string path = temp_path("mapped.pll");
  std::string error;
  pllw::pll_writer w;
  w.add_string(u("mapped"));
  w.add_code(code_of(200, 4));
  ASSERT_TRUE(w.write_file(path, 1, 9, &error)) << error;
  std::strcpy(pll_file, path.c_str());
  // Zero means that no library is recorded yet, so the file's stamp and version are not compared
  // with earlier ones.
  zyl_pll = 0;
  // The argument is where the heap would start; no heap exists in this test.
  EXPECT_EQ(map_pll_file(0x100000000000ull), 0);
  ASSERT_NE(zyl_pll, 0u);
  EXPECT_NE(lookup(u("mapped")), 0u);
  EXPECT_NE(lookup_code(code_of(200, 4)), 0u);
  // The view: r-xp, backed by the file.
  std::ifstream maps("/proc/self/maps");
  std::string line, found;
  // A maps line begins with the start address in hex, and strtoull stops at the '-' after it.
  while (std::getline(maps, line))
    if (std::strtoull(line.c_str(), nullptr, 16) == zyl_pll) found = line;
  EXPECT_NE(found.find("r-xp"), std::string::npos) << found;
  EXPECT_NE(found.find(path), std::string::npos) << found;
  unmap_pll_file();
  EXPECT_EQ(zyl_pll, 0u);
  // The path is a separate global that the test filled in, so it is emptied here before the state
  // is set up again for later tests.
  pll_file[0] = 0;
  pllinit();
  ::unlink(path.c_str());
}

// Two processes map one pll: in each the view is read+execute and its
// touched pages are Shared_Clean (one page-cache copy, never written).
TEST(PureLibrary, TwoProcessesShareTheMappingCleanly) {
  std::string path = temp_path("shared.pll");
  std::string error;
  pllw::pll_writer w;
  // Different seeds keep the 64 vectors distinct, for about 256 KB of code.
  for (int i = 0; i < 64; ++i) w.add_code(code_of(4000, uint8_t(i)));
  ASSERT_TRUE(w.write_file(path, 1, 1, &error)) << error;
  // Each child reports on ready once its pages are touched, then blocks on done, so both mappings
  // stay in place while the parent reads smaps.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t kids[2];
  for (pid_t& kid : kids) {
    kid = fork();
    // The child leaves through _exit on every path, so it never returns into the test runner or
    // flushes stdio buffers copied from the parent.
    if (kid == 0) {
      std::strcpy(pll_file, path.c_str());
      zyl_pll = 0;
      map_pll_file(0x100000000000ull);
      uint64_t sum = 0;
      // One read in each 4096-byte page brings it in, since smaps counts only resident pages;
      // volatile keeps the compiler from dropping the reads.
      for (uint64_t a = zyl_pll; a < zyl_pllend; a += 4096) sum += *reinterpret_cast<volatile uint8_t*>(a);
      char c = char(sum | 1);
      if (write(ready[1], &c, 1) != 1) _exit(2);
      if (read(done[0], &c, 1) != 1) _exit(3);
      _exit(0);
    }
  }
  char c;
  // Both children must have touched their pages before either is examined: a page mapped by one
  // process alone counts as private.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(read(ready[0], &c, 1), 1);
  for (pid_t kid : kids) {
    std::ifstream smaps("/proc/" + std::to_string(kid) + "/smaps");
    std::string line;
    bool in_view = false, seen = false;
    uint64_t shared_clean = 0, dirty = 0;
    while (std::getline(smaps, line)) {
      // Recognizes the line that opens a mapping. The hex digit alone is not enough, since a field
      // such as "Anonymous:" also begins with one.
      if (line.find('-') != std::string::npos && line.find(" r") != std::string::npos &&
          std::isxdigit(static_cast<unsigned char>(line[0]))) {
        in_view = line.find(path) != std::string::npos;
        if (in_view) {
          seen = true;
          EXPECT_NE(line.find(" r-x"), std::string::npos) << line;
        }
      } else if (in_view && line.rfind("Shared_Clean:", 0) == 0) {
        shared_clean += std::strtoull(line.c_str() + 13, nullptr, 10);
      } else if (in_view && (line.rfind("Private_Dirty:", 0) == 0 || line.rfind("Shared_Dirty:", 0) == 0)) {
        // 14 is the length of "Private_Dirty:"; after the shorter "Shared_Dirty:" it skips one
        // blank, and strtoull skips the others.
        dirty += std::strtoull(line.c_str() + 14, nullptr, 10);
      }
    }
    EXPECT_TRUE(seen);
    EXPECT_GT(shared_clean, 100u);  // kB: the ~256 KB touched, shared by the two
    EXPECT_EQ(dirty, 0u);
  }
  // One byte for each child, as each reads exactly one before it exits.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(write(done[1], "x", 1), 1);
  for (pid_t kid : kids) {
    int status = 0;
    waitpid(kid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ::unlink(path.c_str());
}

TEST(PureLibraryDeath, CorruptOrMissingFilesEndTheStartWithTheirMessage) {
  std::string path = temp_path("corrupt.pll");
  std::vector<uint8_t> b = sample_pll();
  b[0x40 + 2 * 16] = 0x40;  // the table no longer ends in entry 0
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  // The statement runs in a child process, so the globals it sets do not reach later tests. The
  // dup2 sends standard output to standard error, the only stream the matcher sees.
  EXPECT_EXIT(({
                dup2(2, 1);
                std::strcpy(pll_file, path.c_str());
                zyl_pll = 0;
                map_pll_file(0x100000000000ull);
              }),
              ::testing::ExitedWithCode(255), "Can't map the pll file into memory");
  EXPECT_EXIT(({
                dup2(2, 1);
                std::strcpy(pll_file, (path + ".missing").c_str());
                zyl_pll = 0;
                map_pll_file(0x100000000000ull);
              }),
              ::testing::ExitedWithCode(255), "Can't open pll file");
  // A recorded pll whose time stamp differs is refused before its version.
  std::vector<uint8_t> g = sample_pll();
  // Replaces the corrupt file with a good one, so that only the recorded values can cause the
  // refusals below.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(g.data()), std::streamsize(g.size()));
  // A nonzero zyl_pll stands for a recorded library. Both values are wrong here (6 against 5, 9
  // against 2), so the message shows which is compared first.
  EXPECT_EXIT(({
                dup2(2, 1);
                std::strcpy(pll_file, path.c_str());
                zyl_pll = 0x200000000000ull;
                zyl_timestamp = 6;
                zyl_pllversion = 9;
                map_pll_file(0x100000000000ull);
              }),
              ::testing::ExitedWithCode(255), "Timestamp mismatch on");
  // With the stamp now equal, the version comparison is reached; the message gives the recorded
  // version first, then the file's.
  EXPECT_EXIT(({
                dup2(2, 1);
                std::strcpy(pll_file, path.c_str());
                zyl_pll = 0x200000000000ull;
                zyl_timestamp = 5;
                zyl_pllversion = 9;
                map_pll_file(0x100000000000ull);
              }),
              ::testing::ExitedWithCode(255), "Version mismatch \\(9!=2\\)");
  ::unlink(path.c_str());
}

}  // namespace
