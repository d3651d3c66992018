// The argument vector: splitting, the resource block, the merge, the option
// parser, the home-directory rule and image insertion.
#include "launcher/command_line.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// The last entry is a single word despite its spaces. It is the argument of "+t", so a merge has
// to keep the two side by side.
const word_list kDeliveredResource = {"+c", "+R", "+M", "+t", "Console for Debugging"};

// Quote marks are removed when one pair spans the whole word. In "a"b the pair closes before b, so
// the marks remain; in "a"b" c the third mark opens a new stretch that takes in the space, giving
// one word.
TEST(SplitCommandLine, WordsAndQuotes) {
  struct Case {
    const char* line;
    word_list words;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"a b  c", {"a", "b", "c"}},
      {"\t a\n", {"a"}},
      {"\"/opt/my lisp/lisp\" -I x.hpi", {"/opt/my lisp/lisp", "-I", "x.hpi"}},
      // The other kind of mark is ordinary inside a quoted stretch.
      {"'say \"hi\"' b", {"say \"hi\"", "b"}},
      // Marks stay unless they enclose the whole word.
      {"-e\"(a b)\" c", {"-e\"(a b)\"", "c"}},
      {"\"a\"b c", {"\"a\"b", "c"}},
      // A mark opened again runs on over spaces.
      {"\"a\"b\" c", {"\"a\"b\" c"}},
      {"\"\" x", {"", "x"}},
      // A lone or unclosed mark is kept as it is.
      {"\" x", {"\" x"}},
      {"'", {"'"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_command_line(c.line), c.words) << c.line;
}

// An empty string ends the list, so "ignored" is not returned although the size passed covers it.
// For the same reason a block that starts with a zero byte yields no words, even with "+c" behind
// it.
TEST(CommandResource, BlockOfStrings) {
  const char block[] = "+c\0+R\0\"quoted word\"\0\0ignored\0";
  EXPECT_EQ(command_resource_words(block, sizeof block), (word_list{"+c", "+R", "quoted word"}));
  EXPECT_TRUE(command_resource_words(nullptr, 0).empty());
  EXPECT_TRUE(command_resource_words("\0+c\0", 4).empty());
  // A block cut short of its terminators is read no further than its size.
  const char cut[] = {'+', 'c', '\0', '+', 'R'};
  EXPECT_EQ(command_resource_words(cut, sizeof cut), (word_list{"+c", "+R"}));
}

// In the row with "-H dir" and "+t -title- -I x", "+t" goes first as a '+' word. "-title-" follows
// it at once, because it is an argument despite its dash; then come "-H dir" and "-I x". With
// "+left", the 10 counts as a plain word, so the command's "+c" passes it.
TEST(MergeArguments, Vectors) {
  struct Case {
    const char* what;
    word_list resource, command, merged;
  } cases[] = {
      {"options after the resource",
       kDeliveredResource,
       {"+p", "-I", "my.hpi"},
       {"EXE", "+c", "+R", "+M", "+t", "Console for Debugging", "+p", "-I", "my.hpi"}},
      {"resource used up before +p",
       kDeliveredResource,
       {"-I", "my.hpi", "+p"},
       {"EXE", "+c", "+R", "+M", "+t", "Console for Debugging", "-I", "my.hpi", "+p"}},
      {"a '-' option keeps its argument",
       {"-H", "dir"},
       {"-I", "x"},
       {"EXE", "-H", "dir", "-I", "x"}},
      {"a command option keeps its argument past a plain resource word",
       {"plain"},
       {"-I", "x"},
       {"EXE", "-I", "x", "plain"}},
      {"'+' before '-', an owed '+' argument stays behind its option",
       {"-H", "dir"},
       {"+t", "-title-", "-I", "x"},
       {"EXE", "+t", "-title-", "-H", "dir", "-I", "x"}},
      {"resource '+' word with its argument before a command '+'",
       {"+s", "start.cl"},
       {"+c", "-q"},
       {"EXE", "+s", "start.cl", "+c", "-q"}},
      {"+left is no argument-taker in the merge",
       {"+left", "10"},
       {"+c"},
       {"EXE", "+left", "+c", "10"}},
      {"empty resource", {}, {"a", "-b"}, {"EXE", "a", "-b"}},
      {"empty command", {"-b", "a"}, {}, {"EXE", "-b", "a"}},
      {"both empty", {}, {}, {"EXE"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(merge_arguments("EXE", c.resource, c.command), c.merged) << c.what;
}

// The two lists share no word. A merged size of 17 together with both lists found in order
// therefore proves a pure interleaving: nothing lost, added or doubled.
TEST(MergeArguments, KeepsEveryWordOnceInListOrder) {
  word_list resource = {"-H", "d", "+s", "f", "x", "+c", "-Q", "y"};
  word_list command = {"+t", "T", "-I", "img", "z", "+N", "n", "w"};
  word_list merged = merge_arguments("EXE", resource, command);
  // One program name plus 8 and 8 words makes 17. ASSERT stops the test here, as the later checks
  // mean little with a wrong size.
  ASSERT_EQ(merged.size(), 1 + resource.size() + command.size());
  auto in_order = [&merged](const word_list& list) {
    // Starts behind the program name. Moving past each match forces the next word to be found
    // further on, so a swapped pair fails.
    size_t at = 1;
    for (const std::string& w : list) {
      while (at < merged.size() && merged[at] != w) ++at;
      if (at == merged.size()) return false;
      ++at;
    }
    return true;
  };
  EXPECT_TRUE(in_order(resource));
  EXPECT_TRUE(in_order(command));
  // Stopping one short keeps merged[i + 1] in range. An option that landed last is caught by
  // in_order, since its argument has to come after it.
  for (size_t i = 1; i + 1 < merged.size(); ++i) {
    if (merged[i] == "-H") {
      EXPECT_EQ(merged[i + 1], "d");
    }
    if (merged[i] == "+s") {
      EXPECT_EQ(merged[i + 1], "f");
    }
    if (merged[i] == "-I") {
      EXPECT_EQ(merged[i + 1], "img");
    }
    if (merged[i] == "+t") {
      EXPECT_EQ(merged[i + 1], "T");
    }
    if (merged[i] == "+N") {
      EXPECT_EQ(merged[i + 1], "n");
    }
  }
}

// What the kernel sees after the parser, and the settings it changed.
TEST(ParseLauncherOptions, ConsumesOptionsAtTheFront) {
  // Parsing stops at the first word it does not take: "+p" behind "-I" stays, and so does "+c"
  // behind "x" or "+999". "+cn2" is not accepted as "+cn", while "+left" is consumed even without
  // its number.
  struct Case {
    word_list argv;
    word_list left;
  } cases[] = {
      {{"EXE", "+c", "+R", "+M", "+t", "Console for Debugging", "+p", "-I", "my.hpi"},
       {"EXE", "-I", "my.hpi"}},
      {{"EXE", "+c", "+R", "+M", "+t", "Console for Debugging", "-I", "my.hpi", "+p"},
       {"EXE", "-I", "my.hpi", "+p"}},
      {{"EXE", "x", "+c"}, {"EXE", "x", "+c"}},
      {{"EXE", "+999", "+c"}, {"EXE", "+999", "+c"}},
      {{"EXE", "+left"}, {"EXE"}},
      {{"EXE", "+cn2"}, {"EXE", "+cn2"}},
      {{"EXE", "-Q", "-Q", "-R"}, {"EXE", "-R"}},
      {{"EXE"}, {"EXE"}},
  };
  for (Case& c : cases) {
    launcher_settings s;
    // The parser removes words from the vector it is given, so it works on a copy and c.argv stays
    // whole for the failure message.
    word_list argv = c.argv;
    parse_launcher_options(argv, s);
    // Labels the failure with the first option. For a lone "EXE", 1 % 1 is 0, so the index stays
    // in range.
    EXPECT_EQ(argv, c.left) << c.argv[1 % c.argv.size()];
  }
}

// Options act in order on fresh settings, so a later one can override an earlier one. A "+N" name
// of 20 letters is kept whole, while one of 25 is cut to its first 19.
TEST(ParseLauncherOptions, Effects) {
  using check = std::function<void(const launcher_settings&)>;
  struct Case {
    word_list options;
    check expect;
  } cases[] = {
      {{"+c"}, [](auto& s) { EXPECT_EQ(s.console_mode, 0); }},
      {{"+c", "+cn"},
       [](auto& s) {
         // "+c" alone sets the mode to 0; the "+cn" after it sets it to 1.
         EXPECT_EQ(s.console_mode, 1);
         EXPECT_EQ(s.show_no_activate, 1);
       }},
      {{"+cm"}, [](auto& s) { EXPECT_EQ(s.start_minimized, 1); }},
      {{"+cx"},
       [](auto& s) {
         EXPECT_EQ(s.start_hidden, 1);
         EXPECT_EQ(s.show_no_activate, 1);
       }},
      {{"+cx", "+cm", "+cc"},
       [](auto& s) {
         // "+cc" clears what "+cx" and "+cm" set just before it.
         EXPECT_EQ(s.start_hidden, 0);
         EXPECT_EQ(s.start_minimized, 0);
         EXPECT_EQ(s.show_no_activate, 0);
         EXPECT_EQ(s.console_mode, 1);
       }},
      {{"+Cx", "+Ti", "+Tx"},
       [](auto& s) {
         EXPECT_EQ(s.close_button_mode, 1);
         EXPECT_EQ(s.no_interrupt_item, 1);
         EXPECT_EQ(s.tray_exit_disabled, 1);
       }},
      {{"+N", "abcdefghijklmnopqrstuvwxy"},
       [](auto& s) { EXPECT_EQ(s.session_name, "abcdefghijklmnopqrs"); }},
      {{"+N", "abcdefghijklmnopqrst"},
       [](auto& s) { EXPECT_EQ(s.session_name, "abcdefghijklmnopqrst"); }},
      {{"+s", "start.cl"}, [](auto& s) { EXPECT_EQ(s.startup_file_name, "start.cl"); }},
      {{"+c", "+p"},
       [](auto& s) {
         // "+p" also turns the console back on, undoing the 0 from "+c".
         EXPECT_EQ(s.console_mode, 1);
         EXPECT_EQ(s.keep_console_open, 1);
       }},
      {{"+p", "+P"}, [](auto& s) { EXPECT_EQ(s.keep_console_open, 0); }},
      {{"+M"}, [](auto& s) { EXPECT_EQ(s.makefile_mode, 1); }},
      {{"+d", "other.so"}, [](auto& s) { EXPECT_EQ(s.kernel_library_name, "other.so"); }},
      {{"+t", "Title"}, [](auto& s) { EXPECT_EQ(s.console_title, "Title"); }},
      {{"+B", "+b", "Hello"},
       [](auto& s) {
         // "+B" alone gives 0, so the 1 here comes from "+b".
         EXPECT_EQ(s.splash, 1);
         EXPECT_EQ(s.splash_text, "Hello");
       }},
      {{"+B", "+b"},
       [](auto& s) {
         EXPECT_EQ(s.splash, 1);
         // "+b" as the last word has no text to take, yet it still turns the splash on; the text
         // stays unset rather than empty.
         EXPECT_FALSE(s.splash_text);
       }},
      {{"+B"}, [](auto& s) { EXPECT_EQ(s.splash, 0); }},
      {{"+Bt"}, [](auto& s) { EXPECT_EQ(s.splash_keep_at_io, 1); }},
      {{"+Bp"}, [](auto& s) { EXPECT_EQ(s.splash_persistent, 1); }},
      {{"+x"}, [](auto& s) { EXPECT_EQ(s.start_hidden, 1); }},
      {{"+R"}, [](auto& s) { EXPECT_EQ(s.tray_icon, 0); }},
      {{"+R", "+RR"}, [](auto& s) { EXPECT_EQ(s.tray_icon, 1); }},
      {{"+left", "10", "+top", "-20", "+width", "300", "+height", "junk"},
       [](auto& s) {
         // Negative numbers are accepted. "junk" is not a number and gives the height 400, but the
         // word is still consumed along with its option.
         EXPECT_EQ(s.console_left, 10);
         EXPECT_EQ(s.console_top, -20);
         EXPECT_EQ(s.console_width, 300);
         EXPECT_EQ(s.console_height, 400);
       }},
      {{"+left"}, [](auto& s) { EXPECT_EQ(s.console_left, LAUNCHER_CW_USEDEFAULT); }},
      {{"+1000"}, [](auto& s) { EXPECT_EQ(s.console_limit, 2000); }},
      {{"+50000"}, [](auto& s) { EXPECT_EQ(s.console_limit, 50000); }},
      {{"+999"}, [](auto& s) { EXPECT_EQ(s.console_limit, -1); }},
  };
  for (Case& c : cases) {
    launcher_settings s;
    word_list argv = {"EXE"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    parse_launcher_options(argv, s);
    // The checks run inside lambdas, so the trace is what tells which row failed.
    SCOPED_TRACE(c.options[0]);
    c.expect(s);
    // "+999" is refused: it stays in the vector and the limit stays -1. In contrast, "+1000" is
    // accepted and raised to 2000, and "+50000" is kept as given. The words of the other rows must
    // all be consumed.
    if (c.options[0] != "+999") {
      EXPECT_EQ(argv, word_list{"EXE"});
    }
  }
}

// The home is the word after the option, even for "-Hfoo", where "foo" is not used. The first "-H"
// wins, "--" ends the search, and "-H" as the last word gives no home.
TEST(HomeDirectory, Rule) {
  struct Case {
    word_list argv;
    std::optional<std::string> home;
  } cases[] = {
      {{"/a/lisp", "-H", "/home/x"}, "/home/x"},
      {{"/a/lisp", "-Hfoo", "/home/x"}, "/home/x"},
      {{"/a/lisp", "-I", "i", "-H", "h", "-H", "g"}, "h"},
      {{"/a/lisp", "--", "-H", "h"}, std::nullopt},
      {{"/a/lisp", "-H"}, std::nullopt},
      {{"/a/lisp"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_home_location_argument(c.argv, false), c.home);

  EXPECT_EQ(executable_directory("/opt/lisp/bin/lisp"), "/opt/lisp/bin");
  // A backslash can separate too. In the next case the cut falls at the last '/', so the earlier
  // backslash stays part of the directory.
  EXPECT_EQ(executable_directory("C:\\lisp\\lisp.exe"), "C:\\lisp");
  EXPECT_EQ(executable_directory("/a\\b/c"), "/a\\b");
  // Without a separator there is no directory to report, and the base name below is likewise
  // absent rather than "lisp".
  EXPECT_EQ(executable_directory("lisp"), std::nullopt);
  EXPECT_EQ(executable_base_name("/opt/lisp/bin/lisp"), "lisp");
  EXPECT_EQ(executable_base_name("lisp"), std::nullopt);
  // No fixed buffer: a home far past the host's old 259 characters is whole.
  std::string deep = "/" + std::string(5000, 'd');
  EXPECT_EQ(find_home_location_argument({"/a/lisp", "-H", deep}, false), deep);
  EXPECT_EQ(executable_directory(deep + "/lisp"), deep);
}

TEST(ResolveImage, NamedDefaultAndBuild) {
  std::map<std::string, std::string> named = {{"my", "/imgs/my.hpi"}};
  std::optional<std::string> default_image = "/home/lisp.hpi";
  bool readable = true;
  int default_calls = 0;
  // The callbacks capture the locals above by reference, so changing readable between rows changes
  // what the same lookup answers.
  image_lookup lookup;
  lookup.find_named = [&](const std::string& n) -> std::optional<std::string> {
    auto it = named.find(n);
    if (it == named.end()) return std::nullopt;
    return it->second;
  };
  lookup.find_default = [&]() {
    // Counted so that the end of the test can show whether the default was asked for at all.
    ++default_calls;
    return default_image;
  };
  lookup.readable = [&](const std::string&) { return readable; };

  // "-I" and the default path go in right behind the program name, ahead of "-n x". A named image
  // that is not found gives no image and no fallback to the default. Between "-I my" and "-build",
  // whichever comes first decides: "-build" first gives a build without an image, "-I" first gives
  // the image and no build.
  struct Case {
    word_list argv;
    bool default_readable;
    word_list after;
    std::optional<std::string> image;
    bool build;
  } cases[] = {
      {{"EXE"}, true, {"EXE", "-I", "/home/lisp.hpi"}, "/home/lisp.hpi", false},
      {{"EXE", "-n", "x"},
       true,
       {"EXE", "-I", "/home/lisp.hpi", "-n", "x"},
       "/home/lisp.hpi",
       false},
      {{"EXE"}, false, {"EXE"}, std::nullopt, false},
      {{"EXE", "-I", "my"}, true, {"EXE", "-I", "my"}, "/imgs/my.hpi", false},
      {{"EXE", "-Im", "my"}, true, {"EXE", "-Im", "my"}, "/imgs/my.hpi", false},
      {{"EXE", "-I", "missing"}, true, {"EXE", "-I", "missing"}, std::nullopt, false},
      // -I as the last word names nothing; the default image is inserted.
      {{"EXE", "-I"}, true, {"EXE", "-I", "/home/lisp.hpi", "-I"}, "/home/lisp.hpi", false},
      {{"EXE", "-build", "-I", "my"}, true, {"EXE", "-build", "-I", "my"}, std::nullopt, true},
      {{"EXE", "-I", "my", "-build"}, true, {"EXE", "-I", "my", "-build"}, "/imgs/my.hpi", false},
      {{"EXE", "-q", "-build"}, true, {"EXE", "-q", "-build"}, std::nullopt, true},
  };
  for (Case& c : cases) {
    readable = c.default_readable;
    // resolve_image may insert words, so each row hands it a copy.
    word_list argv = c.argv;
    image_resolution r = resolve_image(argv, lookup);
    EXPECT_EQ(argv, c.after) << c.argv.size();
    EXPECT_EQ(r.image_path, c.image);
    EXPECT_EQ(r.build, c.build);
  }
  // The table has already run up the count, so it restarts here. readable is still true from the
  // last row, which means a default was available and "-build" alone must keep it from being
  // looked up.
  default_calls = 0;
  word_list argv = {"EXE", "-build"};
  resolve_image(argv, lookup);
  EXPECT_EQ(default_calls, 0);
}

}  // namespace
