// A headless GDI: device contexts that paint into a per-window framebuffer
// of the client area's size (0x00RRGGBB pixels), palettes kept as data, and
// text recorded rather than rasterised.
//
// Invariants:
// - SetDIBitsToDevice reads a bitmap only when its header is complete (40
//   bytes or more), one plane, a depth of 1, 4, 8, 24 or 32 bits, BI_RGB,
//   and neither dimension is 0 or beyond 32767; everything it writes is
//   clipped to the framebuffer. The caller vouches for the pixel rows it
//   names, as with the host's call.
// - Device contexts, palettes and framebuffers are under one mutex; a
//   window's framebuffer and text go with the window.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/objects.h"
#include "platform/window_internals.h"
#include "platform/window_test_hooks.h"

namespace platform {
namespace {

// Stands in for a screen by keeping what is drawn in memory. open_context gives BeginPaint and
// GetDC a context tied to a window and makes that window's framebuffer match its client size;
// SetDIBitsToDevice and TextOutA then go from the context to the framebuffer. The gdi_test
// functions read the results back. A framebuffer outlasts its contexts, so its pixels survive
// ReleaseDC and EndPaint until a resize or gdi_window_gone.
struct Framebuffer {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  std::string text;
};

// Names its window instead of pointing at a framebuffer, so drawing calls find the current one by
// lookup.
struct DeviceContext {
  HWND window;
  HPALETTE palette = nullptr;
  UINT align = 0;
  int background_mode = 2;
};

struct Palette {
  std::vector<PALETTEENTRY> entries;
};

std::mutex gdi_mutex;
// The maps are allocated and never deleted, so no destructor runs on them at exit and late calls
// still find them.
std::unordered_map<HWND, Framebuffer>& framebuffers = *new std::unordered_map<HWND, Framebuffer>();
// A handle is the address of its record but serves only as a key: a value not in the map is
// refused without being dereferenced.
std::unordered_map<void*, std::unique_ptr<DeviceContext>>& contexts =
    *new std::unordered_map<void*, std::unique_ptr<DeviceContext>>();
std::unordered_map<void*, std::unique_ptr<Palette>>& palettes =
    *new std::unordered_map<void*, std::unique_ptr<Palette>>();

constexpr int kScreenWidth = 1920, kScreenHeight = 1080;
constexpr LONG kLargestSide = 32767;

HDC open_context(HWND window) {
  int w, h;
  if (!window_client_size(window, &w, &h)) return nullptr;
  std::lock_guard<std::mutex> lock(gdi_mutex);
  Framebuffer& fb = framebuffers[window];
  // A changed size discards the old picture and starts white; an unchanged one keeps the pixels
  // drawn through earlier contexts. Text is kept either way.
  if (fb.width != w || fb.height != h) {
    fb.width = w, fb.height = h;
    fb.pixels.assign(static_cast<size_t>(w) * static_cast<size_t>(h), 0xFFFFFF);
  }
  auto dc = std::make_unique<DeviceContext>(DeviceContext{window});
  HDC handle = dc.get();
  contexts.emplace(handle, std::move(dc));
  return handle;
}

// Call with gdi_mutex held and use the result only while it is: ReleaseDC destroys the record.
DeviceContext* context_of(HDC dc) {
  auto it = contexts.find(dc);
  return it == contexts.end() ? nullptr : it->second.get();
}

uint32_t rgb(BYTE r, BYTE g, BYTE b) { return uint32_t(r) << 16 | uint32_t(g) << 8 | b; }

// The colour of DIB pixel x of a row.
uint32_t pixel_of(const BYTE* row, int x, int bits, const RGBQUAD* table, uint32_t colours) {
  uint32_t index;
  switch (bits) {
    // DIB pixels are stored blue, green, red; the fourth byte is ignored.
    case 32: return rgb(row[x * 4 + 2], row[x * 4 + 1], row[x * 4]);
    case 24: return rgb(row[x * 3 + 2], row[x * 3 + 1], row[x * 3]);
    case 8: index = row[x]; break;
    // The left pixel of a pair is in the high half: x = 3 takes the low four bits of row[1].
    case 4: index = (row[x / 2] >> ((x % 2) ? 0 : 4)) & 0xF; break;
    // The leftmost pixel is the top bit: x = 10 takes bit 5 of row[1].
    default: index = (row[x / 8] >> (7 - x % 8)) & 1; break;
  }
  // Keeps the read inside the colour table; an index past it paints black.
  if (index >= colours) return 0;
  return rgb(table[index].rgbRed, table[index].rgbGreen, table[index].rgbBlue);
}

}  // namespace

void gdi_window_gone(HWND window) {
  std::lock_guard<std::mutex> lock(gdi_mutex);
  framebuffers.erase(window);
  // Contexts go too, since drawing through a survivor would make framebuffers[c->window] create an
  // entry for the dead window.
  for (auto it = contexts.begin(); it != contexts.end();)
    it = it->second->window == window ? contexts.erase(it) : std::next(it);
}

// Returns 64 bits so that -1, for no framebuffer or a point outside it, differs from every 32-bit
// pixel.
int64_t gdi_test_pixel(HWND window, int x, int y) {
  std::lock_guard<std::mutex> lock(gdi_mutex);
  auto it = framebuffers.find(window);
  if (it == framebuffers.end()) return -1;
  const Framebuffer& fb = it->second;
  if (x < 0 || y < 0 || x >= fb.width || y >= fb.height) return -1;
  return fb.pixels[static_cast<size_t>(y) * static_cast<size_t>(fb.width) + static_cast<size_t>(x)];
}

std::string gdi_test_text(HWND window) {
  std::lock_guard<std::mutex> lock(gdi_mutex);
  auto it = framebuffers.find(window);
  return it == framebuffers.end() ? "" : it->second.text;
}

std::vector<PALETTEENTRY> gdi_test_palette(HPALETTE palette) {
  std::lock_guard<std::mutex> lock(gdi_mutex);
  auto it = palettes.find(palette);
  return it == palettes.end() ? std::vector<PALETTEENTRY>{} : it->second->entries;
}

}  // namespace platform

using namespace platform;

ZYL_PLATFORM_API HDC BeginPaint(HWND window, PAINTSTRUCT* paint) {
  HDC dc = open_context(window);
  if (paint != nullptr) {
    *paint = PAINTSTRUCT{};
    paint->hdc = dc;
    GetClientRect(window, &paint->rcPaint);
  }
  return dc;
}

ZYL_PLATFORM_API BOOL EndPaint(HWND window, const PAINTSTRUCT* paint) {
  window_painted(window);
  // ReleaseDC takes gdi_mutex itself, so it must not be called with that lock held.
  if (paint != nullptr) ReleaseDC(window, paint->hdc);
  return TRUE;
}

ZYL_PLATFORM_API HDC GetDC(HWND window) { return open_context(window); }

ZYL_PLATFORM_API int ReleaseDC(HWND, HDC dc) {
  std::lock_guard<std::mutex> lock(gdi_mutex);
  return contexts.erase(dc) ? 1 : 0;
}

ZYL_PLATFORM_API int SetDIBitsToDevice(HDC dc, int x, int y, DWORD width, DWORD height,
                                       int src_x, int src_y, UINT start_scan, UINT lines,
                                       const void* bits, const BITMAPINFO* info, UINT usage) {
  if (info == nullptr || bits == nullptr || usage != DIB_RGB_COLORS) return 0;
  const BITMAPINFOHEADER& h = info->bmiHeader;
  int depth = h.biBitCount;
  if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biPlanes != 1 || h.biCompression != BI_RGB ||
      (depth != 1 && depth != 4 && depth != 8 && depth != 24 && depth != 32) || h.biWidth <= 0 ||
      h.biWidth > kLargestSide || h.biHeight == 0 || h.biHeight < -kLargestSide ||
      h.biHeight > kLargestSide)
    return 0;
  // A biClrUsed of 0 means a full table, and a count beyond what the depth can index is cut. At 8
  // bits, 16 used colours leave indexes 16 to 255 black.
  uint32_t colours = depth <= 8 ? (h.biClrUsed ? std::min<uint32_t>(h.biClrUsed, 1u << depth)
                                               : 1u << depth)
                                : 0;
  // The table starts biSize bytes in, so longer headers work as well.
  auto table = reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const BYTE*>(info) + h.biSize);
  int dib_w = h.biWidth, dib_h = std::abs(h.biHeight);
  bool bottom_up = h.biHeight > 0;
  // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, so (120 + 31) / 32 * 4 = 16
  // bytes.
  size_t stride = (static_cast<size_t>(dib_w) * static_cast<size_t>(depth) + 31) / 32 * 4;
  std::lock_guard<std::mutex> lock(gdi_mutex);
  DeviceContext* c = context_of(dc);
  if (c == nullptr) return 0;
  Framebuffer& fb = framebuffers[c->window];
  auto base = static_cast<const BYTE*>(bits);
  // ty counts image rows from the top, in 64 bits so that src_y plus a large unsigned height
  // cannot wrap.
  for (int64_t ty = src_y; ty < int64_t(src_y) + int64_t(height) && ty < dib_h; ++ty) {
    if (ty < 0) continue;
    // A positive height stores the bottom row first: of 10 rows, ty 0 is scan 9.
    int64_t scan = bottom_up ? dib_h - 1 - ty : ty;
    // bits holds only the scans from start_scan on, lines of them, so no other may be read. With
    // start_scan 8, scan 9 is at base + stride.
    if (scan < int64_t(start_scan) || scan >= int64_t(start_scan) + int64_t(lines)) continue;
    const BYTE* row = base + static_cast<size_t>(scan - start_scan) * stride;
    int64_t dy = y + (ty - src_y);
    if (dy < 0 || dy >= fb.height) continue;
    for (int64_t tx = std::max(src_x, 0); tx < int64_t(src_x) + int64_t(width) && tx < dib_w; ++tx) {
      int64_t dx = x + (tx - src_x);
      if (dx < 0 || dx >= fb.width) continue;
      fb.pixels[static_cast<size_t>(dy) * static_cast<size_t>(fb.width) + static_cast<size_t>(dx)] =
          pixel_of(row, static_cast<int>(tx), depth, table, colours);
    }
  }
  return static_cast<int>(lines);
}

ZYL_PLATFORM_API HPALETTE CreatePalette(const LOGPALETTE* palette) {
  if (palette == nullptr || palette->palVersion != 0x300 || palette->palNumEntries == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto p = std::make_unique<Palette>();
  // The entries are copied, so the caller may free its LOGPALETTE afterwards.
  p->entries.assign(palette->palPalEntry, palette->palPalEntry + palette->palNumEntries);
  std::lock_guard<std::mutex> lock(gdi_mutex);
  HPALETTE handle = p.get();
  palettes.emplace(handle, std::move(p));
  return handle;
}

ZYL_PLATFORM_API BOOL DeleteObject(HGDIOBJ object) {
  std::lock_guard<std::mutex> lock(gdi_mutex);
  palettes.erase(object);
  // Fonts and stock objects have no record here, so a non-null object succeeds even when nothing
  // was erased.
  return object != nullptr ? TRUE : FALSE;
}

ZYL_PLATFORM_API HPALETTE SelectPalette(HDC dc, HPALETTE palette, BOOL) {
  std::lock_guard<std::mutex> lock(gdi_mutex);
  DeviceContext* c = context_of(dc);
  // Null means a refused call here, but the first selection into a context also returns null, as
  // there was no earlier palette.
  if (c == nullptr || palettes.find(palette) == palettes.end()) return nullptr;
  HPALETTE old = c->palette;
  c->palette = palette;
  return old;
}

ZYL_PLATFORM_API UINT RealizePalette(HDC dc) {
  std::lock_guard<std::mutex> lock(gdi_mutex);
  DeviceContext* c = context_of(dc);
  if (c == nullptr || c->palette == nullptr) return 0;
  return static_cast<UINT>(palettes[c->palette]->entries.size());
}

ZYL_PLATFORM_API UINT SetTextAlign(HDC dc, UINT align) {
  std::lock_guard<std::mutex> lock(gdi_mutex);
  DeviceContext* c = context_of(dc);
  // 0 is a valid alignment and the initial one, so failure is all ones instead.
  if (c == nullptr) return static_cast<UINT>(-1);
  UINT old = c->align;
  c->align = align;
  return old;
}

ZYL_PLATFORM_API int SetBkMode(HDC dc, int mode) {
  std::lock_guard<std::mutex> lock(gdi_mutex);
  DeviceContext* c = context_of(dc);
  if (c == nullptr) return 0;
  int old = c->background_mode;
  c->background_mode = mode;
  return old;
}

ZYL_PLATFORM_API BOOL TextOutA(HDC dc, int x, int y, LPCSTR text, int count) {
  if (text == nullptr || count < 0) return FALSE;
  std::lock_guard<std::mutex> lock(gdi_mutex);
  DeviceContext* c = context_of(dc);
  if (c == nullptr) return FALSE;
  // At 10,20 with align 0, "Hi" adds the line "10,20,0:Hi". Exactly count bytes are taken, so text
  // needs no terminator.
  framebuffers[c->window].text += std::to_string(x) + "," + std::to_string(y) + "," +
                                  std::to_string(c->align) + ":" +
                                  std::string(text, static_cast<size_t>(count)) + "\n";
  return TRUE;
}

ZYL_PLATFORM_API int GetSystemMetrics(int index) {
  // The fixed screen size is all that is reported; other indexes give 0.
  return index == SM_CXSCREEN ? kScreenWidth : index == SM_CYSCREEN ? kScreenHeight : 0;
}
