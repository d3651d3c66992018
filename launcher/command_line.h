// The launcher's argument vector: splitting a line into words, the command
// resource block, the merge of resource and command words, the `+` option
// parser, the home-directory rule and the image search.
//
// Invariants:
// - Words are owned strings sized to what they hold; nothing here has a fixed
//   buffer, so no length of line, word or path is truncated or overruns.
// - The merge keeps every word of each list in its own order and keeps every
//   option directly followed by its argument.
// - The option parser only ever removes words from position 1; the first word
//   that is not a launcher option ends it.
// - Nothing here touches the host; callers pass the lookups (the kernel's
//   image search, a readability test) as functions.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using word_list = std::vector<std::string>;

// The host's "let the system place the window" position.
inline constexpr int LAUNCHER_CW_USEDEFAULT = static_cast<int>(0x80000000u);

// Process-wide launcher settings; `+` options change them before the kernel
// is loaded. Fields the kernel may change later (through the start-up block)
// are plain ints read and written as whole words.
struct launcher_settings {
  int console_mode = 1;
  int show_no_activate = 0;
  int start_minimized = 0;
  int start_hidden = 0;
  int close_button_mode = 0;
  int no_interrupt_item = 0;
  int64_t tray_exit_disabled = 0;
  std::string session_name = "Lisp";
  std::optional<std::string> startup_file_name;
  int startup_fd = -1;
  int keep_console_open = 0;
  int makefile_mode = 0;
  std::string kernel_library_name = "zyli10196s.dll";
  std::optional<std::string> console_title;
  int splash = 1;
  std::optional<std::string> splash_text;
  int splash_keep_at_io = 0;
  int splash_persistent = 0;
  int tray_icon = 1;
  int console_left = LAUNCHER_CW_USEDEFAULT;
  int console_top = LAUNCHER_CW_USEDEFAULT;
  int console_width = 600;
  int console_height = 400;
  int console_limit = -1;
  int console_trim = 0;
  int win9x = 0;
  int minimize_state = 1;
};

// Splits a line at unquoted white space; a word wholly enclosed in one kind
// of quotation mark loses the outer pair.
word_list split_command_line(std::string_view line);

// The words of a command resource block: NUL-terminated strings ended by an
// empty string, read no further than `size` bytes. A block that is absent or
// starts with NUL yields no words.
word_list command_resource_words(const char* block, size_t size);

// The `+` options that carry an argument in the merge: +s, +d, +t, +b, +N.
bool plus_option_takes_argument(std::string_view word);

// The argument vector: executable path, then resource and command words
// interleaved so that `+` words come before `-` words and option words before
// plain words (the resource winning ties), each option followed by its
// argument; once one list is used up the rest of the other follows.
word_list merge_arguments(const std::string& executable_path, const word_list& resource,
                          const word_list& command);

// Applies and removes the launcher options at position 1 onwards.
void parse_launcher_options(word_list& argv, launcher_settings& settings);

// The word after the first `-H` word (the search stops at a `--` word), or
// nullopt. Debug traces go to standard error.
std::optional<std::string> find_home_location_argument(const word_list& argv, bool debug);

// The directory part of the executable path (before its last '/' or '\'), or
// nullopt when it has no separator.
std::optional<std::string> executable_directory(std::string_view path);
// The part after the last separator, or nullopt when there is none.
std::optional<std::string> executable_base_name(std::string_view path);

// Image resolution. `find_named` is the kernel's search for an explicit name
// (".hpi" default extension), `find_default` its default-image search; either
// may return nullopt. `readable` tests a path for reading.
struct image_lookup {
  std::function<std::optional<std::string>(const std::string& name)> find_named;
  std::function<std::optional<std::string>()> find_default;
  std::function<bool(const std::string& path)> readable;
};

struct image_resolution {
  bool build = false;                     // -build seen before any -I word
  std::optional<std::string> image_path;  // what the kernel will start
};

// Scans from entry 0: `-build` sets the build flag, a word starting `-I` with
// a further word names the image; the first found ends the scan. Without
// either, a readable default image is inserted as `-I <path>` after entry 0.
image_resolution resolve_image(word_list& argv, const image_lookup& lookup);
