// The mode line: four characters ("Run ", "Idle", "GC  ") written to a
// descriptor of Lisp's choice through the redirection record's write entry.
//
// Invariants:
// - Exactly four bytes are written each time: a shorter text is padded with
//   blanks, never read past its end.
// - A failed write (the reader gone: error 32) turns the mode line off.
// - The splash blobs are replaced whole: negative sizes are refused before
//   the old copies are freed.
#include <cstdlib>
#include <cstring>

#include "kernel/startup/kernel_entry.h"
#include "launcher_contract.h"

extern "C" {
int64_t mode_line_fd = 0;
char mode_line[4] = {' ', ' ', ' ', ' '};
char mode_line_save[4] = {};
bool mode_line_saved = false;

uint64_t run_bar_hook(int64_t op, uint64_t argument);
int64_t mode_line_gc(void);
int64_t mode_line_gc_end(void);
int64_t wakeup_hook_p(void);
int64_t sy_set_splash(const void* bitmap, int64_t bitmap_size, const void* title, int64_t title_size);
}

namespace {

int64_t show(const char* text) {
  size_t n = text ? strnlen(text, 4) : 0;
  memset(mode_line, ' ', 4);
  memcpy(mode_line, text, n);
  if (mode_line_fd == 0 || redir == nullptr || redir->write == nullptr) return -1;
  int error = 0;
  int64_t r = redir->write(static_cast<int>(mode_line_fd), mode_line, 4, &error);
  if (r != 4) mode_line_fd = 0;
  return r;
}

}  // namespace

extern "C" uint64_t run_bar_hook(int64_t op, uint64_t argument) {
  switch (op) {
    case 0:
      return static_cast<uint64_t>(show(reinterpret_cast<const char*>(argument)));
    case 1:
      mode_line_fd = static_cast<int64_t>(argument);
      return 0;
    case 2:
      if (mode_line_fd) show("Run ");
      return 0;
    case 3:
      if (mode_line_fd) show("Idle");
      return 0;
    case 4:
      return reinterpret_cast<uint64_t>(&mode_line_gc);
    case 5:
      return reinterpret_cast<uint64_t>(&mode_line_gc_end);
    case 6:
      if (mode_line_fd) show("    ");
      return 0;
    default:
      return 0;
  }
}

extern "C" int64_t mode_line_gc(void) {
  if (mode_line_fd == 0) return 0;
  memcpy(mode_line_save, mode_line, 4);
  mode_line_saved = true;
  show("GC  ");
  return 0;
}

extern "C" int64_t mode_line_gc_end(void) {
  if (mode_line_fd == 0) return 0;
  char text[5] = "    ";
  if (mode_line_saved) memcpy(text, mode_line_save, 4);
  show(text);
  return 0;
}

extern "C" int64_t wakeup_hook_p(void) { return mode_line_fd; }

// 0, or -1 for a refused size or a failed copy (the slots then stay empty).
extern "C" int64_t sy_set_splash(const void* bitmap, int64_t bitmap_size, const void* title, int64_t title_size) {
  if (redir == nullptr) return -1;
  if (bitmap_size < 0 || title_size < 0 || bitmap_size > UINT32_MAX || title_size > UINT32_MAX ||
      (bitmap_size && !bitmap) || (title_size && !title))
    return -1;
  if (redir->splash_bitmap) {
    free(redir->splash_bitmap);
    free(redir->splash_title);
    redir->splash_bitmap = redir->splash_title = nullptr;
    redir->splash_bitmap_size = redir->splash_title_size = 0;
  }
  void* b = malloc(bitmap_size ? size_t(bitmap_size) : 1);
  void* t = malloc(title_size ? size_t(title_size) : 1);
  if (!b || !t) {
    free(b);
    free(t);
    return -1;
  }
  if (bitmap_size) memcpy(b, bitmap, size_t(bitmap_size));
  if (title_size) memcpy(t, title, size_t(title_size));
  redir->splash_bitmap = b;
  redir->splash_bitmap_size = uint32_t(bitmap_size);
  redir->splash_title = t;
  redir->splash_title_size = uint32_t(title_size);
  return 0;
}
