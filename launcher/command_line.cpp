// Argument vector construction and the launcher's option parser. See
// command_line.h for the invariants.
#include "launcher/command_line.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Builds the launcher's argument vector and takes the launcher's own options back out of it. Words
// come from splitting a line or from reading a block of NUL-terminated strings, and both paths
// strip enclosing quotation marks. The merge puts the executable path at entry 0 and interleaves
// the two word lists behind it through argument_merger. The option parser then consumes words from
// entry 1 into the settings, while the home and image searches scan their vector from entry 0.
// Only the merger keeps state between calls; the other functions work on their arguments alone.
bool is_quote(char c) { return c == '"' || c == '\''; }

// A word wholly enclosed in one kind of mark loses the outer pair; inner marks
// stay. A lone mark is left alone.
void strip_enclosing_quotes(std::string& word) {
  // A word of just two equal marks passes this test and becomes empty; the callers still push it,
  // so an explicit empty argument survives.
  if (word.size() >= 2 && is_quote(word.front()) && word.back() == word.front())
    word = word.substr(1, word.size() - 2);
}

// An empty word gives NUL, which is no option character, so the merge treats it as a plain word.
char first_char(const std::string& w) { return w.empty() ? '\0' : w.front(); }
bool is_option_char(char c) { return c == '+' || c == '-'; }

// The interleaving state machine. `owed` names the list whose next word is
// the argument of the word just taken.
class argument_merger {
 public:
  // Both lists are held by reference and next() returns pointers into them, so they must outlive
  // the merger and stay unmodified while it runs.
  argument_merger(const word_list& resource, const word_list& command)
      : resource_(resource), command_(command) {}

  // The next word, or nullptr when both lists are used up.
  const std::string* next() {
    for (;;) {
      switch (state_) {
        case state::interleave: {
          bool r_left = ri_ < resource_.size(), c_left = ci_ < command_.size();
          if (!r_left && !c_left) {
            state_ = state::done;
            continue;
          }
          // interleave_step reads the head of each list without a bounds check, so it may run only
          // while both have a word left.
          if (r_left && c_left) return interleave_step();
          // An outstanding debt needs no handling from here on: the remaining list is handed out
          // in order, so its owed argument still follows directly, and a list that is used up has
          // nothing left to give.
          if (!r_left) {
            state_ = state::command_rest;
            return take_command();
          }
          state_ = state::resource_rest;
          return take_resource();
        }
        case state::resource_rest:
          return ri_ < resource_.size() ? &resource_[ri_++] : nullptr;
        case state::command_rest:
          return ci_ < command_.size() ? &command_[ci_++] : nullptr;
        case state::done:
          return nullptr;
      }
    }
  }

 private:
  enum class state { interleave, resource_rest, command_rest, done };
  enum class owed { none, resource, command };

  // Resource {+c, -I, a} and command {+s, f, x} merge as follows: two '+' heads tie and +c is
  // taken; +s goes before -I and owes f, which comes next; -I goes before the plain x and owes a;
  // the resource is then used up and x follows. The result is +c +s f -I a x.
  const std::string* interleave_step() {
    // Debts are settled before the heads are compared; otherwise a '+' word of the other list
    // could slip in between an option and its argument.
    if (owed_ == owed::resource) {
      owed_ = owed::none;
      return take_resource();
    }
    if (owed_ == owed::command) {
      owed_ = owed::none;
      return take_command();
    }
    char r = first_char(resource_[ri_]), c = first_char(command_[ci_]);
    bool r_opt = is_option_char(r), c_opt = is_option_char(c);
    if (r_opt && c_opt) {
      // '+' before '-'; the resource wins a tie.
      if (r == '-' && c == '+') return take_command_option();
      return take_resource_option();
    }
    if (c_opt && !r_opt) return take_command_option();
    // Two plain words also end up here, resource first; owes_argument is false for a plain word,
    // so no debt arises.
    return take_resource_option();
  }

  const std::string* take_resource_option() {
    const std::string* w = take_resource();
    // take_resource has already advanced ri_, so it is the index of the word after w.
    if (owes_argument(*w, resource_, ri_)) owed_ = owed::resource;
    return w;
  }
  const std::string* take_command_option() {
    const std::string* w = take_command();
    if (owes_argument(*w, command_, ci_)) owed_ = owed::command;
    return w;
  }

  // A '+' option with an argument owes the next word of its list. A '-'
  // option owes the next word when that one is a plain word: the merge cannot
  // know which kernel options take an argument, and moving a plain word from
  // behind its option would change what the kernel reads (-H -I dir x).
  static bool owes_argument(const std::string& w, const word_list& list, size_t next) {
    if (first_char(w) == '+') return plus_option_takes_argument(w);
    if (first_char(w) == '-') return next < list.size() && !is_option_char(first_char(list[next]));
    return false;
  }

  const std::string* take_resource() { return &resource_[ri_++]; }
  const std::string* take_command() { return &command_[ci_++]; }

  const word_list& resource_;
  const word_list& command_;
  size_t ri_ = 0, ci_ = 0;
  state state_ = state::interleave;
  owed owed_ = owed::none;
};

// Reads a leading decimal number and ignores what follows it, so 12x gives 12; text without one,
// such as abc or an empty word, gives back previous.
int scan_int(const std::string& s, int previous) {
  int v = previous;
  if (std::sscanf(s.c_str(), "%d", &v) != 1) return previous;
  return v;
}

}  // namespace

// White space inside marks does not end a word: a "b c" d gives a, b c and d. Marks that do not
// enclose the whole word stay in it, so x="b c" is one word with its marks. An unclosed mark runs
// to the end of the line.
word_list split_command_line(std::string_view line) {
  word_list words;
  size_t i = 0, n = line.size();
  for (;;) {
    while (i < n && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= n) break;
    std::string word;
    char quote = '\0';
    while (i < n) {
      char ch = line[i];
      if (quote == '\0') {
        if (std::isspace(static_cast<unsigned char>(ch))) break;
        if (is_quote(ch)) quote = ch;
      } else if (ch == quote) {
        // Only the kind of mark that opened the stretch closes it, so an apostrophe between double
        // marks is an ordinary character.
        quote = '\0';
      }
      word.push_back(ch);
      ++i;
    }
    strip_enclosing_quotes(word);
    words.push_back(std::move(word));
  }
  return words;
}

word_list command_resource_words(const char* block, size_t size) {
  word_list words;
  if (block == nullptr) return words;
  size_t i = 0;
  while (i < size && block[i] != '\0') {
    const char* start = block + i;
    const void* nul = std::memchr(start, '\0', size - i);
    // A last string without its terminator still ends at the block's end.
    size_t len = nul ? static_cast<const char*>(nul) - start : size - i;
    std::string word(start, len);
    strip_enclosing_quotes(word);
    words.push_back(std::move(word));
    // After an unterminated last string i becomes size + 1, and the loop test stops before
    // block[i] is read.
    i += len + 1;
  }
  return words;
}

bool plus_option_takes_argument(std::string_view w) {
  return w == "+s" || w == "+d" || w == "+t" || w == "+b" || w == "+N";
}

word_list merge_arguments(const std::string& executable_path, const word_list& resource,
                          const word_list& command) {
  word_list out;
  out.reserve(resource.size() + command.size() + 3);
  out.push_back(executable_path);
  argument_merger merger(resource, command);
  while (const std::string* w = merger.next()) out.push_back(*w);
  return out;
}

// Each round looks at entry 1 and erases what it used, so the next word moves into its place. With
// {lisp, +s, f, -I, x} the first round stores f and erases two words, the second meets -I and
// stops, leaving {lisp, -I, x}.
void parse_launcher_options(word_list& argv, launcher_settings& s) {
  // Each handler returns false when the word is not one of ours. `arg` is the
  // option's argument, or null when the option is the last word.
  auto apply = [&s](const std::string& w, const std::string* arg) -> bool {
    if (w == "+c") {
      s.console_mode = 0;
    } else if (w == "+cn") {
      s.console_mode = 1, s.show_no_activate = 1;
    } else if (w == "+cm") {
      s.console_mode = 1, s.start_minimized = 1;
    } else if (w == "+cx") {
      s.console_mode = 1, s.start_hidden = 1, s.show_no_activate = 1;
    } else if (w == "+cc") {
      // Clears what an earlier +cn, +cm or +cx set; options act in order, so a later one can set
      // the fields again.
      s.console_mode = 1, s.show_no_activate = 0, s.start_minimized = 0, s.start_hidden = 0;
    } else if (w == "+Cx") {
      s.close_button_mode = 1;
    } else if (w == "+Ti") {
      s.no_interrupt_item = 1;
    } else if (w == "+Tx") {
      s.tray_exit_disabled = 1;
    } else if (w == "+N") {
      if (arg) s.session_name = arg->size() > 20 ? arg->substr(0, 19) : *arg;
    } else if (w == "+s") {
      if (arg) s.startup_file_name = *arg;
    } else if (w == "+P") {
      s.console_mode = 1, s.keep_console_open = 0;
    } else if (w == "+p") {
      s.console_mode = 1, s.keep_console_open = 1;
    } else if (w == "+M") {
      s.makefile_mode = 1;
    } else if (w == "+m") {
      s.console_mode = 1, s.start_minimized = 1;
    } else if (w == "+n") {
      s.console_mode = 1, s.show_no_activate = 1;
    } else if (w == "+d") {
      if (arg) s.kernel_library_name = *arg;
    } else if (w == "+t") {
      if (arg) s.console_title = *arg;
    } else if (w == "+b") {
      // The splash is switched on even when +b is the last word and has no text.
      s.splash = 1;
      if (arg) s.splash_text = *arg;
    } else if (w == "+B") {
      s.splash = 0;
    } else if (w == "+Bt") {
      s.splash = 1, s.splash_keep_at_io = 1;
    } else if (w == "+Bp") {
      s.splash = 1, s.splash_persistent = 1;
    } else if (w == "+x") {
      s.start_hidden = 1;
    } else if (w == "+R") {
      s.tray_icon = 0;
    } else if (w == "+RR") {
      s.tray_icon = 1;
    } else if (w == "+left") {
      if (arg) s.console_left = scan_int(*arg, s.console_left);
    } else if (w == "+top") {
      if (arg) s.console_top = scan_int(*arg, s.console_top);
    } else if (w == "+width") {
      if (arg) s.console_width = scan_int(*arg, s.console_width);
    } else if (w == "+height") {
      if (arg) s.console_height = scan_int(*arg, s.console_height);
    } else if (w.size() > 4 && w[0] == '+' && std::isdigit(static_cast<unsigned char>(w[1]))) {
      int limit = scan_int(w.substr(1), 0);
      s.console_limit = limit < 2000 ? 2000 : limit;
    } else if (w == "-Q") {
      // accepted and dropped
    } else {
      return false;
    }
    return true;
  };
  auto takes_argument = [](const std::string& w) {
    return plus_option_takes_argument(w) || w == "+left" || w == "+top" || w == "+width" ||
           w == "+height";
  };

  while (argv.size() > 1) {
    // A copy, because the erase below shifts the strings in argv; arg points into argv and is used
    // only before that erase.
    const std::string word = argv[1];
    bool wants = takes_argument(word);
    const std::string* arg = wants && argv.size() > 2 ? &argv[2] : nullptr;
    if (!apply(word, arg)) break;
    size_t drop = wants && arg ? 2 : 1;
    argv.erase(argv.begin() + 1, argv.begin() + 1 + drop);
  }
}

std::optional<std::string> find_home_location_argument(const word_list& argv, bool debug) {
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (w.rfind("--", 0) == 0) break;
    // A prefix test, so any word beginning with -H matches. One in last place has no following
    // word and is passed over.
    if (w.rfind("-H", 0) == 0 && i + 1 < argv.size()) {
      if (debug) std::fprintf(stderr, "f_h_l_a: found match: %s\n", argv[i + 1].c_str());
      return argv[i + 1];
    }
  }
  if (debug) std::fprintf(stderr, "f_h_l_a: failed to find match\n");
  return std::nullopt;
}

// /opt/lisp gives /opt, while /lisp gives an empty string, which is distinct from the nullopt of a
// bare lisp.
std::optional<std::string> executable_directory(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  if (sep == std::string_view::npos) return std::nullopt;
  return std::string(path.substr(0, sep));
}

std::optional<std::string> executable_base_name(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  if (sep == std::string_view::npos) return std::nullopt;
  return std::string(path.substr(sep + 1));
}

image_resolution resolve_image(word_list& argv, const image_lookup& lookup) {
  image_resolution result;
  std::optional<std::string> named;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (argv[i] == "-build") {
      result.build = true;
      break;
    }
    // An -I in last place names nothing; the scan goes on, and the default image may still be
    // inserted.
    if (argv[i].rfind("-I", 0) == 0 && i + 1 < argv.size()) {
      named = argv[i + 1];
      break;
    }
  }
  if (named) {
    // Not found: the vector stays as it is and the kernel reports the name.
    if (lookup.find_named) result.image_path = lookup.find_named(*named);
    return result;
  }
  if (result.build || !lookup.find_default) return result;
  std::optional<std::string> path = lookup.find_default();
  if (!path || !(lookup.readable && lookup.readable(*path))) return result;
  // The insert copies *path before the move below empties it: {lisp, x} becomes {lisp, -I, path,
  // x}. An empty vector has no entry 0 to step over, so the pair goes to the front.
  argv.insert(argv.begin() + (argv.empty() ? 0 : 1), {"-I", *path});
  result.image_path = std::move(path);
  return result;
}
