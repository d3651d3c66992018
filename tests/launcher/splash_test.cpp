// The splash: blocks found through the image header and checked against the
// file, bitmaps checked against themselves, palettes, the fall-back to the
// launcher's own bitmap, the blocks carried in the record (also under a
// splash text), the window's life from first paint to its timer, and the
// fuzz entry replayed over crafted and mutated files.
#include "launcher/splash_window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "launcher/launcher_state.h"
#include "platform/window_test_hooks.h"
#include "splash_fuzz_entry.h"

namespace {

using bytes = std::vector<unsigned char>;

// Stores v in the machine's own byte order at any offset, growing the vector with zero bytes when
// the field ends past it. The explicit template argument sets the field's width, so uint16_t
// writes two bytes and leaves its neighbours alone.
template <typename T>
void put(bytes& b, size_t at, T v) {
  if (b.size() < at + sizeof v) b.resize(at + sizeof v);
  std::memcpy(b.data() + at, &v, sizeof v);
}

// A 2x2 8-bit DIB with a 4-entry table: red, green / blue, white.
bytes small_dib() {
  bytes d(40);
  put<uint32_t>(d, 0, 40);
  put<int32_t>(d, 4, 2);
  put<int32_t>(d, 8, 2);
  put<uint16_t>(d, 12, 1);
  put<uint16_t>(d, 14, 8);
  put<uint32_t>(d, 32, 4);
  // Table entries are stored blue, green, red, zero, so 0, 0, 255, 0 is red.
  const unsigned char table[16] = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0};
  d.insert(d.end(), table, table + 16);
  // Each row of two one-byte pixels is padded to 4 bytes. The height is positive, so the bottom
  // row comes first: 2, 3 is blue and white, and 0, 1 above it is red and green. The whole block
  // is 40 + 16 + 8 = 64 bytes.
  const unsigned char rows[8] = {2, 3, 0, 0, 0, 1, 0, 0};
  d.insert(d.end(), rows, rows + 8);
  return d;
}

// An image file: the 160-byte header, filler, then bitmap and title.
bytes image_with(const bytes& bitmap, const std::string& title) {
  bytes f(160 + 32, 0);
  f[0] = 0x84;
  f[1] = ')';
  // Both offsets are taken before anything is appended. With the 64-byte small_dib the bitmap
  // starts at 192 and the title at 256.
  put<uint64_t>(f, 136, f.size());
  put<uint64_t>(f, 144, f.size() + bitmap.size());
  put<uint32_t>(f, 152, static_cast<uint32_t>(bitmap.size()));
  put<uint32_t>(f, 156, static_cast<uint32_t>(title.size()));
  f.insert(f.end(), bitmap.begin(), bitmap.end());
  f.insert(f.end(), title.begin(), title.end());
  return f;
}

// mkstemp replaces the X's in path with the name it picked, and that name is returned. The file
// stays on disk until the caller unlinks it.
std::string write_temp(const bytes& b) {
  char path[] = "/tmp/zyl-splash-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  close(fd);
  return path;
}

// The same bytes go through the in-memory reader and the by-path reader, which must agree. The
// title has no terminator, so its length can come only from the header's size field.
TEST(SplashBlocks, AGoodImageGivesBothBlocksByteForByte) {
  bytes dib = small_dib();
  bytes file = image_with(dib, "Title without NUL");
  for (bool from_file : {false, true}) {
    std::optional<splash_blocks> b;
    std::string path;
    if (from_file) {
      path = write_temp(file);
      b = read_splash_blocks_of(path);
      unlink(path.c_str());
    } else {
      b = read_splash_blocks(file.data(), file.size());
    }
    ASSERT_TRUE(b) << from_file;
    EXPECT_EQ(b->bitmap, dib);
    EXPECT_EQ(std::string(b->title.begin(), b->title.end()), "Title without NUL");
  }
}

// Each row spoils one header field of a 257-byte file. Two values target arithmetic: 2^32 + 192
// would look like the good offset 192 if cut to 32 bits, and 2^64 - 5 plus the size 64 wraps to
// 59, which lies inside the file.
TEST(SplashBlocks, CraftedHeadersAreRefused) {
  bytes good = image_with(small_dib(), "t");
  struct {
    const char* what;
    size_t at;
    uint64_t value;
    int width;
  } table[] = {
      {"magic", 0, 0x31, 1},
      {"second byte", 1, 'x', 1},
      {"empty bitmap", 152, 0, 4},
      {"bitmap past the end", 136, 1u << 20, 8},
      {"bitmap offset over 32 bits", 136, (uint64_t{1} << 32) + 192, 8},
      {"offset plus size wraps", 136, ~uint64_t{0} - 4, 8},
      {"bitmap size past the end", 152, 4000000000u, 4},
      {"title past the end", 144, 1u << 20, 8},
      {"title size past the end", 156, 0xFFFFFFFFu, 4},
  };
  for (const auto& row : table) {
    bytes f = good;
    // Only the low width bytes of value are copied, which relies on a little-endian machine.
    std::memcpy(f.data() + row.at, &row.value, static_cast<size_t>(row.width));
    EXPECT_FALSE(read_splash_blocks(f.data(), f.size())) << row.what;
    std::string path = write_temp(f);
    EXPECT_FALSE(read_splash_blocks_of(path)) << row.what;
    unlink(path.c_str());
  }
  // The launcher reads the header at offset 0 only: a prefixed image is not read.
  bytes prefixed(8192, 0);
  prefixed[0] = '1';
  prefixed.insert(prefixed.end(), good.begin(), good.end());
  EXPECT_FALSE(read_splash_blocks(prefixed.data(), prefixed.size()));
  // One byte less than the 160-byte header.
  EXPECT_FALSE(read_splash_blocks(good.data(), 159));
}

// Each row changes one field of a bitmap that has just been accepted, so the refusal comes from
// that change. For example, height 3 needs 56 + 3 * 4 = 68 bytes where the block has 64.
TEST(SplashBitmaps, CraftedBitmapsAreRefused) {
  bytes good = small_dib();
  ASSERT_TRUE(check_splash_bitmap(good.data(), good.size()));
  struct {
    const char* what;
    size_t at;
    uint32_t value;
    int width;
  } table[] = {
      {"header shorter than 40", 0, 36, 4},   {"header past the block", 0, 4000, 4},
      {"two planes", 12, 2, 2},               {"16 bits", 14, 16, 2},
      {"compressed", 16, 1, 4},               {"no width", 4, 0, 4},
      {"no height", 8, 0, 4},                 {"negative width", 4, 0xFFFFFFFF, 4},
      {"too wide", 4, 40000, 4},              {"2^32 colours", 32, 0xFFFFFFFF, 4},
      {"more colours than the depth", 32, 257, 4}, {"rows past the block", 8, 3, 4},
  };
  for (const auto& row : table) {
    bytes b = good;
    std::memcpy(b.data() + row.at, &row.value, static_cast<size_t>(row.width));
    EXPECT_FALSE(check_splash_bitmap(b.data(), b.size())) << row.what;
  }
  // One byte short cuts into the last row; 39 bytes cannot hold even the header.
  EXPECT_FALSE(check_splash_bitmap(good.data(), good.size() - 1));
  EXPECT_FALSE(check_splash_bitmap(good.data(), 39));
}

TEST(SplashBitmaps, PalettesFollowTheColourCount) {
  // The vectors passed here are temporaries that are gone after this statement, so the palette
  // read below depends on the picture keeping its own bytes.
  auto p = check_splash_bitmap(small_dib().data(), small_dib().size());
  ASSERT_TRUE(p);
  std::vector<PALETTEENTRY> entries = splash_palette_entries(*p);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].peRed, 255);
  EXPECT_EQ(entries[2].peBlue, 255);
  // 8 bits with biClrUsed 0: a 256-entry table; 24 bits with 0: none.
  bytes eight(40 + 1024 + 8, 0);
  put<uint32_t>(eight, 0, 40);
  put<int32_t>(eight, 4, 2);
  put<int32_t>(eight, 8, 2);
  put<uint16_t>(eight, 12, 1);
  put<uint16_t>(eight, 14, 8);
  p = check_splash_bitmap(eight.data(), eight.size());
  ASSERT_TRUE(p);
  EXPECT_EQ(splash_palette_entries(*p).size(), 256u);
  // Two 24-bit pixels take 6 bytes, padded to 8, so two rows need 16. The height of -2 means rows
  // stored top down, which is accepted, unlike a negative width.
  bytes deep(40 + 16, 0);
  put<uint32_t>(deep, 0, 40);
  put<int32_t>(deep, 4, 2);
  put<int32_t>(deep, 8, -2);
  put<uint16_t>(deep, 12, 1);
  put<uint16_t>(deep, 14, 24);
  p = check_splash_bitmap(deep.data(), deep.size());
  ASSERT_TRUE(p);
  EXPECT_TRUE(splash_palette_entries(*p).empty());
}

// Waits (bounded) for the splash thread to show or drop its window.
HWND wait_for_splash(bool present) {
  // At most 2000 waits of 5 ms, about 10 seconds. The load is atomic because the splash thread
  // changes the variable while this one polls it.
  for (int i = 0; i < 2000; ++i) {
    HWND w = __atomic_load_n(&launcher_splash_window, __ATOMIC_ACQUIRE);
    if ((w != nullptr) == present) return w;
    Sleep(5);
  }
  return nullptr;
}

// The settings and the record are globals shared by these tests. Without the reset, a splash_text
// left by one test would replace the bitmap another expects, and a block pointer already freed
// would still be set.
class SplashWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher_config = launcher_settings{};
    launcher_redir.splash_bitmap = launcher_redir.splash_title = nullptr;
    launcher_redir.splash_bitmap_size = launcher_redir.splash_title_size = 0;
  }
};

TEST_F(SplashWindow, TheImagesBitmapIsPaintedThenTheTimerClosesIt) {
  bytes file = image_with(small_dib(), "Splash title");
  std::string path = write_temp(file);
  // The file is unlinked as soon as this returns and the record is checked at once, so
  // start_splash has to finish reading and copying the blocks before it returns.
  start_splash(nullptr, path, true);
  unlink(path.c_str());
  // The record holds its own copies, to be carried into the next save.
  ASSERT_EQ(launcher_redir.splash_bitmap_size, small_dib().size());
  EXPECT_EQ(std::memcmp(launcher_redir.splash_bitmap, small_dib().data(), small_dib().size()), 0);
  ASSERT_EQ(launcher_redir.splash_title_size, 12u);
  EXPECT_EQ(std::memcmp(launcher_redir.splash_title, "Splash title", 12), 0);
  HWND w = wait_for_splash(true);
  ASSERT_NE(w, nullptr);
  UINT elapse = 0;
  // The window can be visible before it is painted. Waiting for the timer, which the first paint
  // starts, also makes the pixel checks below valid.
  for (int i = 0; i < 2000 && !platform::window_test_timer(w, 1, &elapse); ++i) Sleep(5);
  EXPECT_EQ(elapse, 3000u);  // started by the first paint
  // Pixel 0, 0 is the top left, index 0 from the second stored row, so red here also shows that
  // the bottom-up rows were turned over.
  EXPECT_EQ(platform::gdi_test_pixel(w, 0, 0), 0xFF0000);
  EXPECT_EQ(platform::gdi_test_pixel(w, 1, 1), 0xFFFFFF);
  platform::window_state s;
  platform::window_test_state(w, &s);
  EXPECT_EQ(s.text, "Splash title");
  EXPECT_EQ(s.rect.right - s.rect.left, 2);  // sized to the bitmap
  EXPECT_EQ(s.ex_style & WS_EX_TOPMOST, WS_EX_TOPMOST);
  // The kernel replacing its copies leaves the painted bitmap alone.
  std::free(launcher_redir.splash_bitmap);
  launcher_redir.splash_bitmap = nullptr;
  // Posting the timer message by hand avoids waiting out the 3 seconds.
  PostMessageA(w, WM_TIMER, 1, 0);
  EXPECT_EQ(wait_for_splash(false), nullptr);
  // The global can be cleared before the window is destroyed, so the handle is polled separately.
  for (int i = 0; i < 2000 && IsWindow(w); ++i) Sleep(5);
  EXPECT_FALSE(IsWindow(w));
  std::free(launcher_redir.splash_title);
}

// The text decides only what is painted. The image's bitmap and title must still reach the record,
// or the next save would lose them.
TEST_F(SplashWindow, ATextIsPaintedButTheImagesBlocksAreStillCarried) {
  launcher_config.splash_text = "Starting";
  bytes file = image_with(small_dib(), "T");
  std::string path = write_temp(file);
  start_splash(nullptr, path, true);
  unlink(path.c_str());
  EXPECT_EQ(launcher_redir.splash_bitmap_size, small_dib().size());
  EXPECT_EQ(launcher_redir.splash_title_size, 1u);
  HWND w = wait_for_splash(true);
  ASSERT_NE(w, nullptr);
  for (int i = 0; i < 2000 && platform::gdi_test_text(w).empty(); ++i) Sleep(5);
  // 212 and 150 are half of 424 and 300, the size of the launcher's own bitmap.
  EXPECT_EQ(platform::gdi_test_text(w), "212,150,14:Starting\n");
  close_splash_window();
  // Checked without polling: the window must be gone by the time close_splash_window returns.
  EXPECT_FALSE(IsWindow(w));
  EXPECT_EQ(take_splash_window(), nullptr);
}

TEST_F(SplashWindow, ARefusedBitmapFallsBackToTheLaunchersOwn) {
  bytes bad = small_dib();
  // A depth of 16 is one the bitmap check refuses, while the header and block bounds stay good, so
  // only the bitmap's content causes the fall-back.
  put<uint16_t>(bad, 14, 16);
  bytes file = image_with(bad, "");
  std::string path = write_temp(file);
  start_splash(nullptr, path, true);
  unlink(path.c_str());
  HWND w = wait_for_splash(true);
  ASSERT_NE(w, nullptr);
  platform::window_state s;
  platform::window_test_state(w, &s);
  EXPECT_EQ(s.rect.right - s.rect.left, 424);  // zyl5splash's size
  EXPECT_EQ(s.rect.bottom - s.rect.top, 300);
  // White counts as not painted yet, so the loop ends at the first other colour.
  for (int i = 0; i < 2000 && platform::gdi_test_pixel(w, 0, 0) == 0xFFFFFF; ++i) Sleep(5);
  EXPECT_EQ(platform::gdi_test_pixel(w, 0, 0), 0x203060);  // its frame colour
  SendMessageA(w, WM_LBUTTONDOWN, 0, 0);  // a click closes it
  EXPECT_EQ(wait_for_splash(false), nullptr);
  std::free(launcher_redir.splash_bitmap);
  std::free(launcher_redir.splash_title);
}

// There are no expectations here: a failure shows as a crash of the test program. The fixed
// generator seed makes every run replay the same inputs.
TEST(SplashFuzz, CraftedAndMutatedFilesNeverFault) {
  std::vector<bytes> seeds = {image_with(small_dib(), "title"), image_with(bytes(40, 0), ""),
                              bytes(160, 0x84), bytes()};
  for (const bytes& s : seeds) splash_fuzz_one(s.data(), s.size());
  std::mt19937 rng(20261217);
  for (int round = 0; round < 3000; ++round) {
    // Only the first two seeds are mutated. The empty one would make the modulo by b.size() below
    // divide by zero.
    bytes b = seeds[static_cast<size_t>(round) % 2];
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % b.size();
      switch (rng() % 3) {
        case 0: b[at] = static_cast<unsigned char>(rng()); break;
        case 1: b[at] ^= static_cast<unsigned char>(1u << (rng() % 8)); break;
        // Cuts the file after position at, keeping at least one byte, so the next edit still has
        // something to index.
        default: b.resize(at + 1); break;
      }
    }
    splash_fuzz_one(b.data(), b.size());
  }
}

}  // namespace
