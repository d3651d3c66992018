// Presetting the entry vectors that Lisp code calls before its own lazy
// binding can run, and the conversions of Lisp strings the lookup and the
// kernel's printers need.
//
// Invariants:
// - An address goes into its entry vector as the full 64-bit word: the
//   modules may lie anywhere in the address space.
// - strtobufa writes at most size bytes, NUL included, and never splits a
//   character; anything that is not a Lisp string yields the empty string.
// Runs on the first thread before Lisp code does.
#include <cstring>

#include "global_table.h"
#include "kernel/objects/utf8_codec.h"
#include "kernel/startup/host_entries.h"
#include "kernel/startup/kernel_entry.h"
#include "kernel/startup/startup_messages.h"
#include "lisp_object.h"
#include "platform/win32_modules.h"
#include "type_table.h"

namespace {

constexpr size_t entry_name_buffer_size = 16384;
constexpr unsigned preset_entry_vec_list_cell = 0x751;

// The characters and count of a Lisp string, or false for anything else.
bool string_units(lisp_obj string, const uint16_t** units, uint64_t* count) {
  if (!lisp::otherp(string)) return false;
  uint64_t header = *lisp::object_words(string);
  switch (lisp::header_type(header)) {
    case lisp::TYPE_SHORT_STRING:
      *count = lisp::header_count(header);
      *units = reinterpret_cast<const uint16_t*>(string + lisp::SHORT_VECTOR_DATA_DISPLACEMENT);
      return true;
    case lisp::TYPE_LONG_STRING: {
      lisp_obj length = lisp::object_words(string)[1];
      if (!lisp::fixnump(length) || lisp::fixnum_value(length) < 0) return false;
      *count = static_cast<uint64_t>(lisp::fixnum_value(length));
      *units = reinterpret_cast<const uint16_t*>(string + lisp::LONG_VECTOR_DATA_DISPLACEMENT);
      return true;
    }
    default:
      return false;
  }
}

lisp_obj car(lisp_obj cons) { return lisp::object_words(cons)[0]; }
lisp_obj cdr(lisp_obj cons) { return lisp::object_words(cons)[1]; }

}  // namespace

extern "C" size_t strtobufa(lisp_obj string, char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  const uint16_t* units;
  uint64_t count;
  size_t written = 0;
  if (string_units(string, &units, &count))
    written = fat_to_utf8(units, reinterpret_cast<uint8_t*>(buffer), count, size - 1);
  buffer[written] = 0;
  return written;
}

extern "C" size_t strcattobufa(lisp_obj string, char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  size_t used = strnlen(buffer, size);
  if (used == size) return 0;
  return strtobufa(string, buffer + used, size - used);
}

extern "C" void preset_entry_vec(lisp_obj entry_vec) {
  static char name[entry_name_buffer_size];
  uint64_t* words = lisp::object_words(entry_vec);
  strtobufa(words[1], name, sizeof name);
  for (void* module : {lisp_shared_library_handle, lisp_executable_handle}) {
    if (!module) continue;
    FARPROC address = GetProcAddress(static_cast<HMODULE>(module), name);
    if (address) {
      words[2] = reinterpret_cast<uint64_t>(address);
      words[3] = reinterpret_cast<uint64_t>(module);
      return;
    }
  }
  zylfprintf(stderr, "\nCannot pre-initialize entry vec for %s\n", name);
  fflush(stderr);
  lisp_exit(1);
}

extern "C" void preset_early_entry_points(void) {
  check_lisp_main_addr();
  lisp_obj list = lisp::global_cell(nilval, preset_entry_vec_list_cell);
  for (; lisp::consp(list); list = cdr(list)) preset_entry_vec(car(list));
}

extern "C" void fstrpr(lisp_obj string, FILE* stream) {
  const uint16_t* units;
  uint64_t count;
  if (string_units(string, &units, &count)) strsizeprt(units, count, stream);
}
