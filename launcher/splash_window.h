// The start-up splash: a borderless topmost window painted with the image's
// own splash bitmap, the launcher's "zyl5splash" bitmap, or a line of text.
//
// Invariants:
// - Every splash block is checked against the file and against itself
//   before use: offsets and sizes within the file (64-bit, never cut), a
//   complete bitmap header of a depth the painter knows, a colour table and
//   pixel rows inside the block. A refused bitmap falls back to the
//   resource; a title is copied and ended, never read as a C string.
// - The window paints from the splash's own copy; the copies in the
//   redirection record (which the kernel may free and replace) are separate.
// - The window lives on its own thread; any other thread closes it by
//   taking the handle with an atomic exchange and sending WM_CLOSE, so it is
//   closed once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "platform/win32_windows.h"

struct splash_picture {
  std::vector<unsigned char> bitmap;  // packed DIB
  size_t pixels_offset = 0;           // header + colour table
  uint32_t colours = 0;               // entries of the colour table
  int width = 0, height = 0;          // height positive (rows either way)
};

struct splash_blocks {
  std::vector<unsigned char> bitmap;
  std::vector<unsigned char> title;
};

// The bitmap's layout when it can be painted, else nullopt.
std::optional<splash_picture> check_splash_bitmap(const unsigned char* data, size_t size);
// The splash blocks of an image file whose header is at offset 0: nullopt
// unless both blocks lie inside the file and the bitmap is not empty.
std::optional<splash_blocks> read_splash_blocks(const unsigned char* file, size_t size);
std::optional<splash_blocks> read_splash_blocks_of(const std::string& path);

// Reads the image's blocks into the redirection record (copies), and starts
// the splash thread when show is set and there is something to show.
void start_splash(HINSTANCE instance, const std::string& image_path, bool show);
// The splash window, taken (null afterwards for everyone else).
HWND take_splash_window();
// Closes the splash window if it exists.
void close_splash_window();
// The palette entries built from a bitmap's colour table.
std::vector<PALETTEENTRY> splash_palette_entries(const splash_picture& picture);
