// The splash window. See splash_window.h for the invariants.
#include "launcher/splash_window.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "launcher/console_window.h"
#include "launcher/launcher_state.h"

namespace {

// Covers the last field that is read, a 4-byte size at offset 156, which ends at byte 160.
constexpr size_t kImageHeader = 160;
// Bounds the arithmetic in check_splash_bitmap: at 32767 by 32767 and 32 bits per pixel the rows
// take 4,294,705,156 bytes, far from overflowing 64 bits.
constexpr LONG kLargestSide = 32767;
constexpr UINT_PTR kSplashTimer = 1;
constexpr UINT kSplashMilliseconds = 3000;
// The window's size for a line of text. A picture replaces it with its own size in WM_CREATE.
constexpr int kWidth = 424, kHeight = 300;

// Copied bytewise because the fields may lie at any alignment in the buffer; a direct load through
// a cast pointer would not be valid there.
uint64_t u64_at(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint32_t u32_at(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// What the splash thread paints, set before it starts and read only by it.
struct splash_job {
  std::optional<splash_picture> picture;
  std::string title;
  // When this is set, picture is empty, because start_splash drops the picture in favour of the
  // text.
  std::optional<std::string> text;
  // Made on the splash thread; stays null for a picture without a colour table.
  HPALETTE palette = nullptr;
  // Keeps later repaints from setting the timer again, which would restart the countdown.
  bool timer_started = false;
};
// Set before CreateThread and left in place once the thread exists, so the window procedure can
// use it without a lock.
splash_job* job = nullptr;

// Subtracts instead of adding, so huge offsets cannot wrap around. With limit 100, offset 90 and
// size 20, the test is 20 <= 10 and fails.
bool within(uint64_t offset, uint64_t size, uint64_t limit) {
  return offset <= limit && size <= limit - offset;
}

HPALETTE make_palette(const splash_picture& p) {
  std::vector<PALETTEENTRY> entries = splash_palette_entries(p);
  if (entries.empty()) return nullptr;
  // LOGPALETTE already contains one entry, so the block has room for one more than is needed.
  std::vector<unsigned char> block(sizeof(LOGPALETTE) + entries.size() * sizeof(PALETTEENTRY));
  auto* lp = reinterpret_cast<LOGPALETTE*>(block.data());
  lp->palVersion = 0x300;
  // check_splash_bitmap allows at most 256 colours, so the count fits a WORD.
  lp->palNumEntries = static_cast<WORD>(entries.size());
  std::memcpy(lp->palPalEntry, entries.data(), entries.size() * sizeof(PALETTEENTRY));
  return CreatePalette(lp);
}

void paint(HWND window) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(window, &ps);
  if (job->picture) {
    const splash_picture& p = *job->picture;
    // The palette has to be selected and realized before the pixels are drawn, or a palette
    // display would map them to the wrong colours.
    if (job->palette) {
      SelectPalette(dc, job->palette, FALSE);
      RealizePalette(dc);
    }
    // The height is passed as a positive count of rows. Whether they run bottom-up or top-down is
    // read from the sign kept in the bitmap's own header.
    SetDIBitsToDevice(dc, 0, 0, static_cast<DWORD>(p.width), static_cast<DWORD>(p.height), 0, 0,
                      0, static_cast<UINT>(p.height), p.bitmap.data() + p.pixels_offset,
                      reinterpret_cast<const BITMAPINFO*>(p.bitmap.data()), DIB_RGB_COLORS);
  } else if (job->text) {
    RECT r;
    GetClientRect(window, &r);
    SetTextAlign(dc, TA_CENTER | TA_BOTTOM);
    SetBkMode(dc, TRANSPARENT);
    // The alignment makes this point the bottom centre of the text: in the 424 by 300 window it is
    // (212, 150), less any border, and the text stands just above the middle.
    TextOutA(dc, r.right / 2, r.bottom / 2, job->text->c_str(), static_cast<int>(job->text->size()));
  }
  EndPaint(window, &ps);
  // Started at the first paint, so the three seconds count from when something can be seen. A
  // persistent splash gets no timer.
  if (!job->timer_started && !launcher_config.splash_persistent) {
    job->timer_started = true;
    SetTimer(window, kSplashTimer, kSplashMilliseconds, nullptr);
  }
}

LRESULT splash_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CREATE:
      if (job->picture) {
        int w = job->picture->width, h = job->picture->height;
        // Centres the picture: a width of 640 on a screen 1920 wide puts the left edge at (1920 -
        // 640) / 2 = 640.
        SetWindowPos(window, nullptr, (GetSystemMetrics(SM_CXSCREEN) - w) / 2,
                     (GetSystemMetrics(SM_CYSCREEN) - h) / 2, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
      }
      return 0;
    case WM_PAINT:
      paint(window);
      return 0;
    case WM_TIMER:
      // WM_CLOSE falls through to DefWindowProcA, which destroys the window, so the timer and
      // close_splash_window end on the same path.
      PostMessageA(window, WM_CLOSE, 0, 0);
      return 0;
    case WM_LBUTTONDOWN:
      // If the handle is already gone, another thread has taken it and its WM_CLOSE will destroy
      // the window, so the click does nothing.
      if (take_splash_window() != nullptr) DestroyWindow(window);
      return 0;
    case WM_DESTROY: {
      PostQuitMessage(0);
      HWND self = window;
      // Clears the handle only if it is still this window's. It is already null when a click or
      // another thread took it first.
      __atomic_compare_exchange_n(&launcher_splash_window, &self, static_cast<HWND>(nullptr), false,
                                  __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
      __atomic_store_n(&launcher_redir.splash_window, nullptr, __ATOMIC_RELAXED);
      return 0;
    }
    default:
      return DefWindowProcA(window, message, wparam, lparam);
  }
}

DWORD splash_thread(LPVOID instance_pointer) {
  auto instance = static_cast<HINSTANCE>(instance_pointer);
  WNDCLASSA c{};
  c.lpfnWndProc = splash_proc;
  c.hInstance = instance;
  c.hIcon = LoadIconA(nullptr, IDI_EXCLAMATION);
  c.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  c.hbrBackground = static_cast<HBRUSH>(GetStockObject(LTGRAY_BRUSH));
  c.lpszClassName = "dlispSplash";
  RegisterClassA(&c);
  // Made before the window exists, so that the first paint finds it.
  if (job->picture) job->palette = make_palette(*job->picture);
  HWND window = CreateWindowExA(WS_EX_TOPMOST, "dlispSplash",
                                job->title.empty() ? nullptr : job->title.c_str(),
                                WS_POPUP | WS_VISIBLE, (GetSystemMetrics(SM_CXSCREEN) - kWidth) / 2,
                                (GetSystemMetrics(SM_CYSCREEN) - kHeight) / 2, kWidth, kHeight,
                                nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return 0;
  // The release store pairs with the exchange in take_splash_window: a thread that gets the handle
  // also sees what was written before it.
  __atomic_store_n(&launcher_splash_window, window, __ATOMIC_RELEASE);
  __atomic_store_n(&launcher_redir.splash_window, window, __ATOMIC_RELAXED);
  int show = launcher_config.show_no_activate ? SW_SHOWNOACTIVATE : SW_SHOWNORMAL;
  // By Win32 rules the first ShowWindow of a process may follow the start-up information instead
  // of its argument; the second call then applies the wanted state.
  ShowWindow(window, show);
  ShowWindow(window, show);
  UpdateWindow(window);
  MSG msg;
  // Zero (WM_QUIT) and -1 (an error) both end the loop.
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  // With the splash gone, the console frame is brought forward, unless the launcher was told not
  // to take the focus.
  if (launcher_console.window_exists && !launcher_config.show_no_activate)
    SetForegroundWindow(launcher_console.frame);
  return 0;
}

// Uses malloc because the kernel may free the block. At least one byte is asked for, so an empty
// block still gives a pointer and null means that the allocation failed.
void* copy_block(const std::vector<unsigned char>& b) {
  void* p = std::malloc(std::max<size_t>(b.size(), 1));
  if (p && !b.empty()) std::memcpy(p, b.data(), b.size());
  return p;
}

std::optional<splash_picture> resource_picture() {
  HRSRC found = FindResourceA(nullptr, "zyl5splash", RT_BITMAP);
  if (found == nullptr) return std::nullopt;
  auto data = static_cast<const unsigned char*>(LockResource(LoadResource(nullptr, found)));
  // A resource that could not be loaded arrives as null, which check_splash_bitmap refuses.
  return check_splash_bitmap(data, SizeofResource(nullptr, found));
}

}  // namespace

std::optional<splash_picture> check_splash_bitmap(const unsigned char* data, size_t size) {
  if (data == nullptr || size < sizeof(BITMAPINFOHEADER)) return std::nullopt;
  BITMAPINFOHEADER h;
  std::memcpy(&h, data, sizeof h);
  int depth = h.biBitCount;
  // Longer headers are accepted, since the colour table is found through biSize and not through
  // the size of the structure.
  if (h.biSize < sizeof h || h.biSize > size || h.biPlanes != 1 || h.biCompression != BI_RGB ||
      (depth != 1 && depth != 4 && depth != 8 && depth != 24 && depth != 32) || h.biWidth <= 0 ||
      h.biWidth > kLargestSide || h.biHeight == 0 || h.biHeight < -kLargestSide ||
      h.biHeight > kLargestSide)
    return std::nullopt;
  uint64_t colours = h.biClrUsed;
  // Zero colours means a full table at the palette depths: 2, 16 or 256 entries for 1, 4 or 8
  // bits. At 24 and 32 bits it stays zero and there is no table.
  if (colours == 0 && depth != 24 && depth != 32) colours = uint64_t{1} << depth;
  if (colours > 256 || (depth <= 8 && colours > (uint64_t{1} << depth))) return std::nullopt;
  // The pixels follow the header and the 4-byte colour entries: 40 + 4 * 256 = 1064 for a plain
  // 8-bit bitmap.
  uint64_t pixels = uint64_t{h.biSize} + 4 * colours;
  // Rows are padded to whole 32-bit words. Five pixels at 24 bits are 120 bits; (120 + 31) / 32
  // gives 4 words, so 16 bytes.
  uint64_t stride = (uint64_t(h.biWidth) * uint64_t(depth) + 31) / 32 * 4;
  // A negative height marks rows stored from the top down; just its magnitude counts for the size.
  uint64_t rows = static_cast<uint64_t>(h.biHeight < 0 ? -int64_t{h.biHeight} : h.biHeight);
  if (!within(pixels, stride * rows, size)) return std::nullopt;
  splash_picture p;
  p.bitmap.assign(data, data + size);
  p.pixels_offset = static_cast<size_t>(pixels);
  p.colours = static_cast<uint32_t>(colours);
  p.width = h.biWidth;
  p.height = static_cast<int>(rows);
  return p;
}

std::vector<PALETTEENTRY> splash_palette_entries(const splash_picture& p) {
  std::vector<PALETTEENTRY> entries;
  // The first field of the header is its own length, so the table starts that many bytes in. The
  // picture must have passed check_splash_bitmap, which proved that the table lies inside the
  // block.
  const unsigned char* table = p.bitmap.data() + u32_at(p.bitmap.data());
  for (uint32_t i = 0; i < p.colours; ++i)
    entries.push_back(PALETTEENTRY{table[4 * i + 2], table[4 * i + 1], table[4 * i], 0});
  return entries;
}

std::optional<splash_blocks> read_splash_blocks(const unsigned char* file, size_t size) {
  if (file == nullptr || size < kImageHeader || file[0] != 0x84 ||
      (file[1] != '(' && file[1] != ')'))
    return std::nullopt;
  // The header holds 8-byte offsets at 136 and 144 and 4-byte sizes at 152 and 156, the bitmap
  // first and the title second. An empty title is accepted, an empty bitmap is not.
  uint64_t bitmap_at = u64_at(file + 136), title_at = u64_at(file + 144);
  uint32_t bitmap_size = u32_at(file + 152), title_size = u32_at(file + 156);
  if (bitmap_size == 0 || !within(bitmap_at, bitmap_size, size) ||
      !within(title_at, title_size, size))
    return std::nullopt;
  splash_blocks b;
  b.bitmap.assign(file + bitmap_at, file + bitmap_at + bitmap_size);
  b.title.assign(file + title_at, file + title_at + title_size);
  return b;
}

// Applies the same tests as read_splash_blocks but reads just the header and the two blocks, so a
// large image is not loaded for its splash.
std::optional<splash_blocks> read_splash_blocks_of(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  unsigned char header[kImageHeader];
  std::optional<splash_blocks> result;
  // Only a regular file has a size that the offsets can be checked against. A file shorter than
  // the header fails the pread comparison.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header)) {
    auto file_size = static_cast<uint64_t>(st.st_size);
    uint64_t bitmap_at = u64_at(header + 136), title_at = u64_at(header + 144);
    uint32_t bitmap_size = u32_at(header + 152), title_size = u32_at(header + 156);
    // The blocks are checked against the file before anything is allocated.
    if (header[0] == 0x84 && (header[1] == '(' || header[1] == ')') && bitmap_size != 0 &&
        within(bitmap_at, bitmap_size, file_size) && within(title_at, title_size, file_size)) {
      splash_blocks b;
      b.bitmap.resize(bitmap_size);
      b.title.resize(title_size);
      // The result is set only when both blocks were read in full; a short read leaves it empty.
      if (::pread(fd, b.bitmap.data(), bitmap_size, static_cast<off_t>(bitmap_at)) ==
              static_cast<ssize_t>(bitmap_size) &&
          (title_size == 0 || ::pread(fd, b.title.data(), title_size, static_cast<off_t>(title_at)) ==
                                  static_cast<ssize_t>(title_size)))
        result = std::move(b);
    }
  }
  ::close(fd);
  return result;
}

HWND take_splash_window() {
  // The exchange gives the handle to exactly one caller; everyone after that gets null.
  return __atomic_exchange_n(&launcher_splash_window, static_cast<HWND>(nullptr), __ATOMIC_ACQ_REL);
}

void close_splash_window() {
  // SendMessageA returns after the splash thread has handled the close, so the window is gone when
  // the caller goes on to its own output.
  if (HWND splash = take_splash_window()) SendMessageA(splash, WM_CLOSE, 0, 0);
}

void start_splash(HINSTANCE instance, const std::string& image_path, bool show) {
  auto* j = new splash_job();
  // The blocks are read even when a text is shown, so the next save keeps them.
  if (std::optional<splash_blocks> blocks = read_splash_blocks_of(image_path)) {
    launcher_redir.splash_bitmap = copy_block(blocks->bitmap);
    // If the copy failed the size becomes 0, so pointer and size in the record always agree.
    launcher_redir.splash_bitmap_size = launcher_redir.splash_bitmap ? uint32_t(blocks->bitmap.size()) : 0;
    launcher_redir.splash_title = copy_block(blocks->title);
    launcher_redir.splash_title_size = launcher_redir.splash_title ? uint32_t(blocks->title.size()) : 0;
    j->picture = check_splash_bitmap(blocks->bitmap.data(), blocks->bitmap.size());
    j->title.assign(reinterpret_cast<const char*>(blocks->title.data()),
                    strnlen(reinterpret_cast<const char*>(blocks->title.data()), blocks->title.size()));
  }
  // A text from the settings wins over any picture. The resource is tried only when there is no
  // text and the image's bitmap is missing or was refused.
  if (launcher_config.splash_text) {
    j->text = launcher_config.splash_text;
    j->picture.reset();
  } else if (!j->picture) {
    j->picture = resource_picture();
  }
  // The record already has its copies by now, so leaving here gives up the window but not the
  // blocks for the next save.
  if (!show || (!j->text && !j->picture)) {
    delete j;
    return;
  }
  // Must come before CreateThread, as the new thread reads job at once.
  job = j;
  HANDLE thread = CreateThread(nullptr, 0, splash_thread, instance, 0, nullptr);
  if (thread == nullptr) return;
  Sleep(0);
  SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST);
  // Closes only this handle; the thread runs on by itself.
  CloseHandle(thread);
}
