// The built-in "EDIT" class: a multi-line text control with CRLF line breaks,
// a selection, a line index, typing (WM_CHAR) and the EM_ messages.
//
// Invariants:
// - The text is the tail of a buffer from `head`; the line index holds the
//   buffer positions of every '\n' in order. Replacing the text's front (the
//   console's trim) only advances `head` and drops the index entries it
//   passed: its cost follows what was trimmed, not what stays. The buffer
//   is compacted once the dead front is kCompactRatio times the text
//   (amortised: each compaction moves at most 1/kCompactRatio of a byte
//   per byte trimmed since the last); the index drops its dead entries then.
// - Text added at the end is indexed when a line is next asked for, not when
//   it arrives: output trimmed away before that is never scanned, and each
//   byte is scanned at most once.
// - An edit window's state is touched only by its procedure, on its owner;
//   the map that finds it is under its own mutex.
// - Selections and line numbers from the caller are clamped; EM_GETLINE
//   copies at most the count in the buffer's first word, without a NUL.
#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/window_internals.h"

namespace platform {
namespace {

constexpr size_t kCompactAbove = 1 << 16;
// A console keeps trimming its front as output arrives: moving the text
// less often costs a little memory (the dead front) per byte kept.
constexpr size_t kCompactRatio = 4;

// 16 bytes at a time: console output comes in many short lines, where a
// call per line would cost more than the scan.
template <typename F>
void for_each_newline(const char* text, size_t n, F&& f) {
  const __m128i lf = _mm_set1_epi8('\n');
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, lf)));
    for (; mask != 0; mask &= mask - 1) f(i + static_cast<size_t>(__builtin_ctz(mask)));
  }
  for (; i < n; ++i)
    if (text[i] == '\n') f(i);
}

// The buffer positions of every '\n', ascending. Dropping lines from the
// front only advances first_; the dead entries go when the text's buffer is
// compacted (rebase).
class LineIndex {
 public:
  size_t size() const { return at_.size() - first_; }
  bool empty() const { return size() == 0; }
  size_t operator[](size_t k) const { return at_[first_ + k]; }
  size_t& operator[](size_t k) { return at_[first_ + k]; }
  // The number of entries below position.
  size_t below(size_t position) const {
    return static_cast<size_t>(std::lower_bound(live(), at_.end(), position) - live());
  }
  void push_back(size_t position) { at_.push_back(position); }
  void erase(size_t k1, size_t k2) { at_.erase(live() + ptrdiff(k1), live() + ptrdiff(k2)); }
  template <typename It>
  void insert(size_t k, It first, It last) {
    at_.insert(live() + ptrdiff(k), first, last);
  }
  void drop_below(size_t position) { first_ += below(position); }
  // The buffer lost its first `by` bytes.
  void rebase(size_t by) {
    at_.erase(at_.begin(), live());
    first_ = 0;
    for (size_t& p : at_) p -= by;
  }

 private:
  static ptrdiff_t ptrdiff(size_t k) { return static_cast<ptrdiff_t>(k); }
  std::vector<size_t>::iterator live() { return at_.begin() + ptrdiff(first_); }
  std::vector<size_t>::const_iterator live() const { return at_.begin() + ptrdiff(first_); }

  std::vector<size_t> at_;
  size_t first_ = 0;
};

class EditText {
 public:
  size_t size() const { return buf_.size() - head_; }
  const char* data() const { return buf_.data() + head_; }

  void replace(size_t from, size_t to, const char* text, size_t n) {
    from = std::min(from, size());
    to = std::min(std::max(to, from), size());
    if (from == 0 && n <= to) {
      trim_front(to, text, n);
      return;
    }
    size_t bfrom = head_ + from, bto = head_ + to;
    if (bfrom >= indexed_) {  // output at the end: the index waits for a query
      buf_.replace(bfrom, to - from, text, n);
      return;
    }
    index_all();
    size_t index = nl_.below(bfrom);
    nl_.erase(index, nl_.below(bto));
    // What follows the replaced range moves by the change in length.
    ptrdiff_t delta = static_cast<ptrdiff_t>(n) - static_cast<ptrdiff_t>(to - from);
    for (size_t i = index; i < nl_.size(); ++i) nl_[i] += delta;
    buf_.replace(bfrom, to - from, text, n);
    std::vector<size_t> added;
    for_each_newline(text, n, [&](size_t i) { added.push_back(bfrom + i); });
    nl_.insert(index, added.begin(), added.end());
    indexed_ = buf_.size();
  }

  size_t line_count() {
    index_all();
    return nl_.size() + 1;
  }
  size_t line_start(size_t line) {
    index_all();
    return line == 0 ? 0 : nl_[line - 1] + 1 - head_;
  }
  size_t line_length(size_t line) {
    size_t start = line_start(line);
    if (line >= nl_.size()) return size() - start;
    size_t end = nl_[line] - head_;
    if (end > start && buf_[head_ + end - 1] == '\r') --end;
    return end - start;
  }
  size_t line_of(size_t position) {
    index_all();
    return nl_.below(head_ + std::min(position, size()));
  }

  size_t sel_start = 0, sel_end = 0;
  size_t limit = 0;  // 0: none

 private:
  // Brings the index up to the end of the text.
  void index_all() {
    size_t from = indexed_;
    for_each_newline(buf_.data() + from, buf_.size() - from,
                     [&](size_t i) { nl_.push_back(from + i); });
    indexed_ = buf_.size();
  }

  // Replaces the first `to` characters by text (n <= to).
  void trim_front(size_t to, const char* text, size_t n) {
    size_t bto = head_ + to;
    nl_.drop_below(bto);
    indexed_ = std::max(indexed_, bto);
    head_ = bto - n;
    if (n) std::memcpy(buf_.data() + head_, text, n);
    std::vector<size_t> added;
    for_each_newline(text, n, [&](size_t i) { added.push_back(head_ + i); });
    nl_.insert(0, added.begin(), added.end());
    if (head_ > kCompactAbove && head_ / kCompactRatio > size()) {
      buf_.erase(0, head_);
      nl_.rebase(head_);
      indexed_ -= head_;
      head_ = 0;
    }
  }

  std::string buf_;
  size_t head_ = 0;
  // nl_ holds the line feeds of buf_ from head_ up to indexed_; the rest of
  // the text is indexed when a line is asked for.
  size_t indexed_ = 0;
  LineIndex nl_;
};

std::mutex edits_mutex;
std::unordered_map<HWND, std::unique_ptr<EditText>>& edits =
    *new std::unordered_map<HWND, std::unique_ptr<EditText>>();

EditText* edit_of(HWND window) {
  std::lock_guard<std::mutex> lock(edits_mutex);
  auto it = edits.find(window);
  return it == edits.end() ? nullptr : it->second.get();
}

void replace_selection(EditText& e, const char* text, size_t n) {
  size_t from = std::min(e.sel_start, e.sel_end), to = std::max(e.sel_start, e.sel_end);
  from = std::min(from, e.size());
  to = std::min(to, e.size());
  if (e.limit && e.size() - (to - from) + n > e.limit)
    n = e.limit > e.size() - (to - from) ? e.limit - (e.size() - (to - from)) : 0;
  e.replace(from, to, text, n);
  e.sel_start = e.sel_end = from + n;
}

size_t clamp_position(const EditText& e, WPARAM v) {
  auto s = static_cast<intptr_t>(v);
  return s < 0 ? e.size() : std::min(static_cast<size_t>(s), e.size());
}

LRESULT on_char(EditText& e, WPARAM ch) {
  if (ch == '\r') {
    replace_selection(e, "\r\n", 2);
  } else if (ch == VK_BACK) {
    if (e.sel_start == e.sel_end && e.sel_start > 0) {
      size_t at = std::min(e.sel_start, e.size());
      size_t back = 1;
      if (at >= 2 && e.data()[at - 1] == '\n' && e.data()[at - 2] == '\r') back = 2;
      e.sel_start = at - back;
      e.sel_end = at;
    }
    replace_selection(e, "", 0);
  } else if (ch >= 0x20 || ch == '\t') {
    char c = static_cast<char>(ch);
    replace_selection(e, &c, 1);
  }
  return 0;
}

}  // namespace

void edit_control_gone(HWND window) {
  std::unique_ptr<EditText> dead;
  std::lock_guard<std::mutex> lock(edits_mutex);
  auto it = edits.find(window);
  if (it == edits.end()) return;
  dead = std::move(it->second);
  edits.erase(it);
}

LRESULT edit_control_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CREATE) {
    std::lock_guard<std::mutex> lock(edits_mutex);
    edits[window] = std::make_unique<EditText>();
    return 0;
  }
  EditText* e = edit_of(window);
  if (e == nullptr) return DefWindowProcA(window, message, wparam, lparam);
  switch (message) {
    case WM_DESTROY:
      return 0;
    case WM_SETTEXT: {
      const char* text = reinterpret_cast<const char*>(lparam);
      e->replace(0, e->size(), text ? text : "", text ? std::strlen(text) : 0);
      e->sel_start = e->sel_end = e->size();
      return TRUE;
    }
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(e->size());
    case WM_GETTEXT: {
      char* buffer = reinterpret_cast<char*>(lparam);
      if (buffer == nullptr || wparam == 0) return 0;
      size_t n = std::min<size_t>(e->size(), wparam - 1);
      std::memcpy(buffer, e->data(), n);
      buffer[n] = 0;
      return static_cast<LRESULT>(n);
    }
    case WM_CHAR:
      return on_char(*e, wparam);
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SETFONT:
    case WM_SETFOCUS:
    case WM_SIZE:
    case WM_PAINT:
      return 0;
    case EM_GETSEL: {
      if (wparam) *reinterpret_cast<DWORD*>(wparam) = static_cast<DWORD>(e->sel_start);
      if (lparam) *reinterpret_cast<DWORD*>(lparam) = static_cast<DWORD>(e->sel_end);
      return static_cast<LRESULT>((std::min<size_t>(e->sel_end, 0xffff) << 16) |
                                  std::min<size_t>(e->sel_start, 0xffff));
    }
    case EM_SETSEL: {
      auto start = static_cast<intptr_t>(wparam);
      if (start < 0) {  // deselect, keeping the caret
        e->sel_start = e->sel_end;
        return 0;
      }
      e->sel_start = clamp_position(*e, wparam);
      e->sel_end = clamp_position(*e, static_cast<WPARAM>(lparam));
      if (e->sel_start > e->sel_end) std::swap(e->sel_start, e->sel_end);
      return 0;
    }
    case EM_REPLACESEL: {
      const char* text = reinterpret_cast<const char*>(lparam);
      replace_selection(*e, text ? text : "", text ? std::strlen(text) : 0);
      return 0;
    }
    case EM_SCROLLCARET:
      return TRUE;
    case EM_GETLINECOUNT:
      return static_cast<LRESULT>(e->line_count());
    case EM_LINEINDEX: {
      auto line = static_cast<intptr_t>(wparam);
      size_t l = line < 0 ? e->line_of(e->sel_end) : static_cast<size_t>(line);
      return l < e->line_count() ? static_cast<LRESULT>(e->line_start(l)) : -1;
    }
    case EM_LINELENGTH: {
      auto at = static_cast<intptr_t>(wparam);
      size_t l = e->line_of(at < 0 ? e->sel_end : static_cast<size_t>(at));
      return static_cast<LRESULT>(e->line_length(l));
    }
    case EM_LINEFROMCHAR: {
      auto at = static_cast<intptr_t>(wparam);
      return static_cast<LRESULT>(e->line_of(at < 0 ? e->sel_end : static_cast<size_t>(at)));
    }
    case EM_GETLINE: {
      char* buffer = reinterpret_cast<char*>(lparam);
      if (buffer == nullptr || wparam >= e->line_count()) return 0;
      WORD room;
      std::memcpy(&room, buffer, sizeof room);
      size_t n = std::min<size_t>(room, e->line_length(wparam));
      std::memcpy(buffer, e->data() + e->line_start(wparam), n);
      return static_cast<LRESULT>(n);
    }
    case EM_LIMITTEXT:
      e->limit = wparam;
      return 0;
    default:
      return DefWindowProcA(window, message, wparam, lparam);
  }
}

}  // namespace platform
