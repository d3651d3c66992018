// The image search: which heap image a session starts when the command line
// names one, and which one it starts by default. Also the home-directory
// helpers and the measurement of the start-up thread's stack.
//
// Invariants:
// - Every path built here is sized to what it holds; no name is cut short or
//   written past a fixed buffer, whatever its length.
// - A file counts as found when it can be opened for reading.
// - Trace lines go to the standard error stream, and only when debug is set.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "kernel/startup/kernel_entry.h"
#include "kernel/startup/startup_messages.h"
#include "platform/win32_modules.h"

extern "C" {
uint64_t system_stack_size;
}

namespace {

bool readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

size_t last_separator(const std::string& path) { return path.find_last_of("/\\"); }

std::string last_component(const std::string& path) {
  size_t cut = last_separator(path);
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string join(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  char last = directory.back();
  return last == '/' || last == '\\' ? directory + name : directory + "/" + name;
}

char* malloc_copy(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

void trace(int debug, const char* format, const char* argument = nullptr) {
  if (!debug) return;
  zylfprintf(stderr, format, argument);
  fflush(stderr);
}

// One buffer for both choosers, as the launcher keeps the result only until
// it copies it.
std::string chosen_image;

}  // namespace

extern "C" char* find_image_file(const char* name, const char* default_extension,
                                 const char* extra_directory, int debug) {
  if (!name) return nullptr;
  std::string file = name;
  if (last_component(file).find('.') == std::string::npos && default_extension)
    file += default_extension;

  if (last_separator(file) != std::string::npos) {
    trace(debug, "Looking for file %s...", file.c_str());
    if (readable(file)) {
      trace(debug, "found.\n");
      return malloc_copy(file);
    }
    trace(debug, "not found.\n");
    return nullptr;
  }

  trace(debug, "Looking for %s in current directory...", file.c_str());
  if (readable(file)) {
    trace(debug, "found.\n");
    return malloc_copy(file);
  }
  trace(debug, "not found.\n");
  if (!in_home_location_p(home_location)) {
    std::string candidate = join(home_location, file);
    trace(debug, "Looking for %s...", candidate.c_str());
    if (readable(candidate)) {
      trace(debug, "found.\n");
      return malloc_copy(candidate);
    }
    trace(debug, "not found.\n");
  }
  if (extra_directory) {
    std::string candidate = join(extra_directory, file);
    trace(debug, "Looking for %s...", candidate.c_str());
    if (readable(candidate)) {
      trace(debug, "found.\n");
      return malloc_copy(candidate);
    }
    trace(debug, "not found.\n");
  }
  return nullptr;
}

extern "C" char* get_default_image_file(const char* directory, const char* executable_name,
                                        image_chooser_fn chooser, int debug) {
  static std::string found;
  const char* program = executable_name ? executable_name : "";
  if (lisp_default_image_name) {
    trace(debug, "Using lisp_init() supplied value \"%s\"...\n", lisp_default_image_name);
    program = lisp_default_image_name;
  }
  std::string name = program;
  size_t dot = name.rfind('.');
  if (dot != std::string::npos)
    name.replace(dot, std::string::npos, ".hpi");
  else
    name += ".hpi";

  std::string candidate = join(directory ? directory : "", name);
  trace(debug, "Looking for image %s...", candidate.c_str());
  if (readable(candidate)) {
    trace(debug, "found.\n");
    found = candidate;
    return found.data();
  }
  trace(debug, "not found.\n");
  trace(debug, "Looking for image %s (in current directory)...", name.c_str());
  if (readable(name)) {
    trace(debug, "found.\n");
    found = name;
    return found.data();
  }
  trace(debug, "not found.\n");
  if (chooser) {
    char* chosen = chooser();
    if (chosen && *chosen) return chosen;
  }
  return nullptr;
}

extern "C" char* read_image_file_name_cmdline(void) {
  zylprintf("Imagefile: ");
  fflush(stdout);
  if (!std::getline(std::cin, chosen_image)) {
    std::cin.clear();
    return nullptr;
  }
  return chosen_image.data();
}

// This host has no file dialog: the console asks for the image instead.
extern "C" char* read_image_file_name(void) { return read_image_file_name_cmdline(); }

extern "C" int in_home_location_p(const char* directory) {
  std::error_code error;
  std::filesystem::path here = std::filesystem::current_path(error);
  if (error) {
    zylfprintf(stderr, "computewd failed.\n");
    zyl_process_exit(1);
  }
  if (!directory) return 0;
  std::filesystem::path there = std::filesystem::weakly_canonical(directory, error);
  if (error) return 0;
  return std::filesystem::weakly_canonical(here, error) == there ? 1 : 0;
}

extern "C" char* home_file(const char* path) {
  return malloc_copy(join(home_location, last_component(path ? path : "")));
}

extern "C" void reborn_find_bundle_file(void) {
  char* placed = home_file(bundlename ? bundlename : "files.bu");
  if (placed) bundlename = placed;
}

// The calling thread's whole stack, as far as the host lets it grow. The
// process's first thread (which becomes the first Lisp thread) has only the
// pages touched so far mapped, a small part of its limit: measuring the
// mapping would leave deep frames outside the thread's stack.
extern "C" void init_system_stack_size(void) {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
  void* low = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attributes, &low, &size) == 0 && size != 0) system_stack_size = size;
  pthread_attr_destroy(&attributes);
}

extern "C" uint64_t get_system_stack_size(void) { return system_stack_size; }

extern "C" void check_lisp_main_addr(void) {
  const char* entry = "lisp_init";
  if (lisp_shared_library_handle &&
      GetProcAddress(static_cast<HMODULE>(lisp_shared_library_handle), entry))
    return;
  if (lisp_executable_handle && GetProcAddress(static_cast<HMODULE>(lisp_executable_handle), entry))
    return;
  zylfprintf(stderr, "\nCannot find address for the %s entry-point. \n", entry);
  zylfprintf(stderr, "It is likely that if the Vantrel CL shared-library was\n");
  zylfprintf(stderr, "dynamically loaded, its handle was not passed to %s.\n", entry);
  fflush(stderr);
  lisp_exit(1);
}
