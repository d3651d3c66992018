// The "EDIT" class: CRLF lines and their index, EM_GETLINE, the selection,
// typing, and a front trim that keeps the index right however often it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "platform/win32_windows.h"

namespace {

// Drives an EDIT control through window messages and compares what it reports with a plain string.
// Edit owns one multiline control for the length of a test, and its helpers wrap setting,
// replacing and reading text. The two long tests keep a std::string model and apply each change to
// both sides, so the offsets sent to the control come from the model and must stay in step with
// it. The index check works from the control's own text, which is why those tests first compare
// that text with the model.
struct Edit {
  HWND w = CreateWindowExA(0, "EDIT", nullptr, WS_CHILD | ES_MULTILINE, 0, 0, 100, 100, nullptr,
                           nullptr, nullptr, nullptr);
  ~Edit() { DestroyWindow(w); }
  LRESULT send(UINT m, WPARAM wp = 0, LPARAM lp = 0) { return SendMessageA(w, m, wp, lp); }
  std::string text() {
    // WM_GETTEXTLENGTH does not count the terminating NUL, so the buffer gets one byte more.
    std::vector<char> b(static_cast<size_t>(send(WM_GETTEXTLENGTH)) + 1);
    send(WM_GETTEXT, b.size(), reinterpret_cast<LPARAM>(b.data()));
    return b.data();
  }
  void set(const char* t) { send(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(t)); }
  void replace(size_t from, size_t to, const char* t) {
    // With from equal to to the selection is empty and nothing is removed, so replace(size, size,
    // t) appends.
    send(EM_SETSEL, from, static_cast<LPARAM>(to));
    send(EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(t));
  }
  std::string line(size_t n, WORD room = 200) {
    std::vector<char> b(room + 2);
    // EM_GETLINE reads the buffer's capacity from its first WORD, so it must be written before the
    // send. The copied line gets no NUL, so the returned count sets the string's length.
    std::memcpy(b.data(), &room, sizeof room);
    auto got = send(EM_GETLINE, n, reinterpret_cast<LPARAM>(b.data()));
    return std::string(b.data(), static_cast<size_t>(got));
  }
  // The index as the control reports it, against the text itself.
  void expect_index_matches_text() {
    std::string t = text();
    std::vector<size_t> starts{0};
    for (size_t i = 0; i < t.size(); ++i)
      if (t[i] == '\n') starts.push_back(i + 1);
    ASSERT_EQ(send(EM_GETLINECOUNT), static_cast<LRESULT>(starts.size()));
    for (size_t l = 0; l < starts.size(); ++l) {
      ASSERT_EQ(send(EM_LINEINDEX, l), static_cast<LRESULT>(starts[l])) << l;
      // For "first\r\nsecond" the starts are 0 and 7: end is first 6, the "\n", and then drops to
      // 5 because t[5] is "\r", giving length 5. The test end > starts[l] keeps a "\n" at the very
      // front from reading t[-1].
      size_t end = l + 1 < starts.size() ? starts[l + 1] - 1 : t.size();
      if (l + 1 < starts.size() && end > starts[l] && t[end - 1] == '\r') --end;
      // EM_LINELENGTH takes a character position, not a line number, hence starts[l].
      ASSERT_EQ(send(EM_LINELENGTH, starts[l]), static_cast<LRESULT>(end - starts[l])) << l;
      ASSERT_EQ(send(EM_LINEFROMCHAR, starts[l]), static_cast<LRESULT>(l));
    }
  }
};

TEST(EditControl, LinesOfCrlfTextAndTheirIndex) {
  Edit e;
  ASSERT_NE(e.w, nullptr);
  e.set("first\r\nsecond line\r\n\r\nlast");
  EXPECT_EQ(e.send(EM_GETLINECOUNT), 4);
  // Each start adds the line before it and its two break characters: 0 + 5 + 2 = 7, 7 + 11 + 2 =
  // 20, 20 + 0 + 2 = 22.
  struct {
    size_t line;
    LRESULT start;
    std::string text;
  } cases[] = {{0, 0, "first"}, {1, 7, "second line"}, {2, 20, ""}, {3, 22, "last"}};
  for (const auto& c : cases) {
    EXPECT_EQ(e.send(EM_LINEINDEX, c.line), c.start) << c.line;
    EXPECT_EQ(e.line(c.line), c.text) << c.line;
  }
  EXPECT_EQ(e.send(EM_LINEINDEX, 4), -1);
  EXPECT_EQ(e.line(9), "");
  // EM_GETLINE copies no more than the count in its buffer's first word.
  EXPECT_EQ(e.line(1, 3), "sec");
  EXPECT_EQ(e.send(EM_LINEFROMCHAR, 8), 1);
  // A position past the end counts as being on the last line.
  EXPECT_EQ(e.send(EM_LINEFROMCHAR, 1000), 3);
  e.expect_index_matches_text();
}

TEST(EditControl, TypingInsertsAtTheSelectionAndEnterBreaksTheLine) {
  Edit e;
  e.set("abc");
  e.send(EM_SETSEL, 1, 1);
  for (char c : std::string("XY")) e.send(WM_CHAR, static_cast<WPARAM>(c));
  e.send(WM_CHAR, '\r');
  EXPECT_EQ(e.text(), "aXY\r\nbc");
  e.send(WM_CHAR, VK_BACK);  // takes the whole line break
  EXPECT_EQ(e.text(), "aXYbc");
  // The range 0 to -1 selects the whole text, so the next character replaces all of it.
  e.send(EM_SETSEL, 0, -1);
  e.send(WM_CHAR, 'z');
  EXPECT_EQ(e.text(), "z");
  e.send(WM_CHAR, 3);  // a control character types nothing
  EXPECT_EQ(e.text(), "z");
  e.expect_index_matches_text();
}

TEST(EditControl, ReplacingTheFrontManyTimesKeepsTextAndIndexRight) {
  Edit e;
  std::string model;
  for (int round = 0; round < 3000; ++round) {
    std::string line = "line " + std::to_string(round) + std::string(static_cast<size_t>(round % 37), '.') + "\r\n";
    e.replace(model.size(), model.size(), line.c_str());
    model += line;
    if (model.size() > 20000) {
      // Keeps the last 15000 characters, so with the three dots the text restarts at 15003. The
      // cut can fall inside a line or between "\r" and "\n".
      size_t cut = model.size() - 15000;
      e.replace(0, cut, "...");
      model = "..." + model.substr(cut);
    }
    // A selection inside the text: replaced where it stands.
    if (round % 101 == 0 && model.size() > 10) {
      // Three characters give way to six, so line starts behind them move by three, and a new line
      // appears.
      e.replace(5, 8, "ab\r\ncd");
      model = model.substr(0, 5) + "ab\r\ncd" + model.substr(8);
    }
  }
  ASSERT_EQ(e.text(), model);
  e.expect_index_matches_text();
}

// Lines asked for at any point between appends, front trims (with line
// breaks in the replacing text), edits inside the text and compactions give
// what the text holds then.
TEST(EditControl, LinesAskedForBetweenAnyChangesMatchTheText) {
  Edit e;
  std::string model;
  // The fixed seed gives the same sequence of changes in each run. The result uses the top 31 bits
  // because the low bits of such a generator repeat after short periods.
  uint64_t seed = 99;
  auto next = [&](size_t below) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return below ? static_cast<size_t>(seed >> 33) % below : 0;
  };
  auto starts_of = [](const std::string& t) {
    std::vector<size_t> starts{0};
    for (size_t i = 0; i < t.size(); ++i)
      if (t[i] == '\n') starts.push_back(i + 1);
    return starts;
  };
  for (int round = 0; round < 4000; ++round) {
    std::string piece(next(400), 'a');
    // Characters are drawn one by one, so lone "\r" and lone "\n" occur as well as pairs.
    for (char& c : piece) c = "ab\r\n"[next(4)];
    size_t op = next(10);
    if (op < 6) {  // output at the end
      e.replace(model.size(), model.size(), piece.c_str());
      model += piece;
    } else if (op < 8 && model.size() > 3000) {  // the console's trim
      // Leaves between 1501 and 2000 characters; the size check above keeps the subtraction from
      // wrapping.
      size_t cut = model.size() - 2000 + next(500);
      const char* front = next(2) ? "..." : "\r\n.\n";
      e.replace(0, cut, front);
      model = front + model.substr(cut);
    } else {  // an edit inside
      // Also reached when a trim was drawn but the text is still too short. from may equal the
      // size, which appends, and an empty model gives 0 for both ends.
      size_t from = next(model.size() + 1), to = std::min(model.size(), from + next(20));
      e.replace(from, to, piece.substr(0, 30).c_str());
      model = model.substr(0, from) + piece.substr(0, 30) + model.substr(to);
    }
    // Asking only in some rounds lets several changes pile up before the index is read.
    if (round % 7 == 0) {
      std::vector<size_t> starts = starts_of(model);
      ASSERT_EQ(e.send(EM_GETLINECOUNT), static_cast<LRESULT>(starts.size())) << round;
      size_t l = next(starts.size());
      ASSERT_EQ(e.send(EM_LINEINDEX, l), static_cast<LRESULT>(starts[l])) << round;
      size_t at = next(model.size() + 1);
      // The line is the last one whose start is not beyond at: with starts 0, 7, 20 and at 8,
      // upper_bound stops at index 2, so the line is 1.
      size_t line = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin()) - 1;
      ASSERT_EQ(e.send(EM_LINEFROMCHAR, at), static_cast<LRESULT>(line)) << round;
    }
    // Runs of output long enough for the buffer to compact.
    if (round % 500 == 499) {
      for (int k = 0; k < 400; ++k) {
        std::string line = "long run " + std::to_string(k) + std::string(300, '-') + "\r\n";
        e.replace(model.size(), model.size(), line.c_str());
        model += line;
        if (model.size() > 20000) {
          // The control is trimmed before the model, because both cuts are computed from the
          // model's old length.
          e.replace(0, model.size() - 15000, "...");
          model = "..." + model.substr(model.size() - 15000);
        }
      }
    }
  }
  ASSERT_EQ(e.text(), model);
  e.expect_index_matches_text();
}

}  // namespace
