// The headless GDI: device-independent bitmaps painted into a window's
// framebuffer at each depth, bottom-up and top-down, palettes, and bitmap
// headers it must refuse.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/win32.h"
#include "platform/win32_windows.h"
#include "platform/window_test_hooks.h"

namespace {

// Paints small bitmaps built in memory into a 4 by 4 window and reads the pixels back through test
// hooks. dib packs header, colour table and rows into one buffer; paint passes that buffer both as
// the header and, at an offset, as the rows, so the offset must match the size of the table. The
// tests compare colours at several depths, spoil a good header one field at a time, and follow a
// palette and a text through a paint session.
LRESULT plain_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcA(w, m, wp, lp); }

HWND canvas() {
  // The class is registered once per process, since registering the same name again fails. The
  // flag stays false after a failure, so the next call tries again. The caller destroys the
  // window.
  static bool registered = false;
  if (!registered) {
    WNDCLASSA c{};
    c.lpfnWndProc = plain_proc;
    c.lpszClassName = "GdiTestCanvas";
    registered = RegisterClassA(&c) != 0;
  }
  return CreateWindowExA(0, "GdiTestCanvas", nullptr, WS_POPUP, 0, 0, 4, 4, nullptr, nullptr,
                         nullptr, nullptr);
}

// A packed DIB: header, colour table, rows.
std::vector<unsigned char> dib(int width, int height, int bits, std::vector<RGBQUAD> table,
                               std::vector<unsigned char> rows) {
  BITMAPINFOHEADER h{};
  h.biSize = sizeof h;
  h.biWidth = width;
  // The sign is kept: a negative height marks rows stored top-down.
  h.biHeight = height;
  h.biPlanes = 1;
  h.biBitCount = static_cast<WORD>(bits);
  h.biClrUsed = static_cast<DWORD>(table.size());
  std::vector<unsigned char> b(sizeof h + table.size() * 4);
  std::memcpy(b.data(), &h, sizeof h);
  if (!table.empty()) std::memcpy(b.data() + sizeof h, table.data(), table.size() * 4);
  // Rows are copied as given, so the caller must pad each one to a multiple of four bytes.
  b.insert(b.end(), rows.begin(), rows.end());
  return b;
}

int paint(HWND w, const std::vector<unsigned char>& b, size_t pixels_at, int width, int height) {
  HDC dc = GetDC(w);
  // The result is the number of scan lines set, 0 for a refused bitmap. The height here is a count
  // of lines and stays positive for top-down bitmaps too.
  int lines = SetDIBitsToDevice(dc, 0, 0, static_cast<DWORD>(width), static_cast<DWORD>(height),
                                0, 0, 0, static_cast<UINT>(height), b.data() + pixels_at,
                                reinterpret_cast<const BITMAPINFO*>(b.data()), DIB_RGB_COLORS);
  ReleaseDC(w, dc);
  return lines;
}

TEST(HeadlessGdi, TwoByTwoBitmapsAtEachDepth) {
  // RGBQUAD holds blue, green, red, reserved, so red has its 255 in the third place.
  const RGBQUAD red{0, 0, 255, 0}, green{0, 255, 0, 0}, blue{255, 0, 0, 0}, white{255, 255, 255, 0};
  // Bottom-up: the first row in memory is the lowest on screen.
  struct Case {
    const char* name;
    std::vector<unsigned char> bitmap;
    size_t pixels_at;
  };
  std::vector<Case> cases;
  // Two pixels of three bytes make six, padded to eight per row. The pixels begin at 40, right
  // after the header, as there is no table.
  cases.push_back({"24-bit",
                   dib(2, 2, 24, {},
                       {255, 0, 0, 255, 255, 255, 0, 0,  // bottom row: blue, white, pad
                        0, 0, 255, 0, 255, 0, 0, 0}),    // top row: red, green, pad
                   40});
  cases.push_back({"32-bit",
                   dib(2, 2, 32, {}, {255, 0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 0, 0, 255, 0, 0}),
                   40});
  // Each byte is a table index: 2, 3 is blue, white for the bottom row and 0, 1 is red, green for
  // the top. Four colours of four bytes put the pixels at 40 + 16.
  cases.push_back({"8-bit", dib(2, 2, 8, {red, green, blue, white}, {2, 3, 0, 0, 0, 1, 0, 0}),
                   40 + 16});
  // The high half of a byte is the left pixel, so 0x23 is index 2, then 3.
  cases.push_back({"4-bit", dib(2, 2, 4, {red, green, blue, white}, {0x23, 0, 0, 0, 0x01, 0, 0, 0}),
                   40 + 16});
  // The highest bit is the left pixel: 0x40 starts with bits 0, 1, which is red, blue on the top
  // row, and 0x80 with 1, 0, which is blue, red below it.
  cases.push_back({"1-bit top-down", dib(2, -2, 1, {red, blue}, {0x40, 0, 0, 0, 0x80, 0, 0, 0}),
                   40 + 8});
  for (const Case& c : cases) {
    HWND w = canvas();
    ASSERT_EQ(paint(w, c.bitmap, c.pixels_at, 2, 2), 2) << c.name;
    if (std::string(c.name) == "1-bit top-down") {
      EXPECT_EQ(platform::gdi_test_pixel(w, 0, 0), 0xFF0000) << c.name;
      EXPECT_EQ(platform::gdi_test_pixel(w, 1, 0), 0x0000FF) << c.name;
      EXPECT_EQ(platform::gdi_test_pixel(w, 0, 1), 0x0000FF) << c.name;
      EXPECT_EQ(platform::gdi_test_pixel(w, 1, 1), 0xFF0000) << c.name;
    } else {
      EXPECT_EQ(platform::gdi_test_pixel(w, 0, 0), 0xFF0000) << c.name;
      EXPECT_EQ(platform::gdi_test_pixel(w, 1, 0), 0x00FF00) << c.name;
      EXPECT_EQ(platform::gdi_test_pixel(w, 0, 1), 0x0000FF) << c.name;
      EXPECT_EQ(platform::gdi_test_pixel(w, 1, 1), 0xFFFFFF) << c.name;
    }
    EXPECT_EQ(platform::gdi_test_pixel(w, 2, 0), 0xFFFFFF) << c.name;  // untouched ground
    EXPECT_EQ(platform::gdi_test_pixel(w, 4, 0), -1) << c.name;        // outside
    DestroyWindow(w);
  }
}

TEST(HeadlessGdi, RefusedHeadersPaintNothing) {
  HWND w = canvas();
  auto good = dib(1, 1, 24, {}, {1, 2, 3, 0});
  // Offsets count from the start of BITMAPINFOHEADER. Only the field's own width is copied,
  // because four bytes written at 12 would also overwrite the bit depth at 14.
  struct {
    const char* what;
    size_t offset;
    uint32_t value;
    int bytes;
  } table[] = {{"short header", 0, 12, 4},   {"two planes", 12, 2, 2}, {"depth 16", 14, 16, 2},
               {"run-length", 16, 1, 4},     {"width 0", 4, 0, 4},     {"height 0", 8, 0, 4},
               {"huge width", 4, 40000, 4}};
  for (const auto& row : table) {
    auto b = good;
    std::memcpy(b.data() + row.offset, &row.value, static_cast<size_t>(row.bytes));
    EXPECT_EQ(paint(w, b, 40, 1, 1), 0) << row.what;
  }
  // One check after all the rows is enough, as they share the window and the good bitmap's pixel
  // is not white.
  EXPECT_EQ(platform::gdi_test_pixel(w, 0, 0), 0xFFFFFF);
  DestroyWindow(w);
}

TEST(HeadlessGdi, PalettesTextAndPaintState) {
  // LOGPALETTE already holds one entry, so two more make three. calloc leaves the unset middle
  // entry zero.
  LOGPALETTE* lp = static_cast<LOGPALETTE*>(std::calloc(1, sizeof(LOGPALETTE) + 2 * sizeof(PALETTEENTRY)));
  lp->palVersion = 0x300;
  lp->palNumEntries = 3;
  lp->palPalEntry[0] = {1, 2, 3, 0};
  lp->palPalEntry[2] = {7, 8, 9, 0};
  HPALETTE p = CreatePalette(lp);
  // Freed before the palette is first used, so the handle must not depend on this memory.
  std::free(lp);
  ASSERT_NE(p, nullptr);
  auto entries = platform::gdi_test_palette(p);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].peBlue, 9);
  HWND w = canvas();
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(w, &ps);
  EXPECT_EQ(SelectPalette(dc, p, FALSE), nullptr);
  EXPECT_EQ(RealizePalette(dc), 3u);
  SetTextAlign(dc, TA_CENTER | TA_BOTTOM);
  TextOutA(dc, 2, 2, "hello", 5);
  EndPaint(w, &ps);
  // The record holds x, y and the alignment, TA_CENTER (6) | TA_BOTTOM (8) = 14.
  EXPECT_EQ(platform::gdi_test_text(w), "2,2,14:hello\n");
  DeleteObject(p);
  EXPECT_TRUE(platform::gdi_test_palette(p).empty());
  DestroyWindow(w);
}

}  // namespace
