// Feeds a whole file to the splash reader as the launcher would: the blocks
// are found through the image header, the bitmap is checked, and a bitmap
// that passes is painted into a window's framebuffer and its palette built.
#include "splash_fuzz_entry.h"

#include "launcher/splash_window.h"

namespace {

LRESULT canvas_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcA(w, m, wp, lp); }

HWND canvas() {
  static HWND w = [] {
    WNDCLASSA c{};
    c.lpfnWndProc = canvas_proc;
    c.lpszClassName = "SplashFuzzCanvas";
    RegisterClassA(&c);
    return CreateWindowExA(0, "SplashFuzzCanvas", nullptr, WS_POPUP, 0, 0, 64, 64, nullptr,
                           nullptr, nullptr, nullptr);
  }();
  return w;
}

}  // namespace

void splash_fuzz_one(const uint8_t* data, size_t size) {
  std::optional<splash_blocks> blocks = read_splash_blocks(data, size);
  if (!blocks) return;
  std::optional<splash_picture> p = check_splash_bitmap(blocks->bitmap.data(), blocks->bitmap.size());
  if (!p) return;
  volatile size_t entries = splash_palette_entries(*p).size();
  (void)entries;
  HDC dc = GetDC(canvas());
  SetDIBitsToDevice(dc, 0, 0, static_cast<DWORD>(p->width), static_cast<DWORD>(p->height), 0, 0, 0,
                    static_cast<UINT>(p->height), p->bitmap.data() + p->pixels_offset,
                    reinterpret_cast<const BITMAPINFO*>(p->bitmap.data()), DIB_RGB_COLORS);
  ReleaseDC(canvas(), dc);
}
