// The kernel's object printer, for a native debugger and the stack browser:
// a bounded, Lisp-like rendering of any value without calling Lisp and
// without allocating. Also dbg_print, one formatted debugging line.
//
// Invariants:
// - A value is touched only after it passes the validity test (the
//   collector's verdict of 4 or more, or a place in the zylmalloc heap or
//   among the static function objects), and then only through peek, which
//   reads a word only from a page the kernel has just found readable. An
//   object's extent (its header's size, a string's characters) is checked
//   the same way before any of it is read; a corrupt value prints as a bad
//   object and never faults.
// - Lists, structures and nested vectors stop at lisp_print_level deep and
//   lisp_print_length long, so circular data print finitely.
// - All output goes through zylfprintf to the stream given.
// Calling context: a stopped process or a debugger's call on a stopped
// thread; no lock is taken.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "global_table.h"
#include "kernel/diagnostics/debug_reads.h"
#include "kernel/diagnostics/object_printer.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "kernel/gc/scavenger/verifier.h"
#include "kernel/os/kernel_messages.h"
#include "kernel/startup/zylmalloc.h"
#include "lisp_object.h"
#include "platform/win32_threads.h"
#include "type_table.h"

// The unmangled name, with used and noinline, keeps an out-of-line body that a debugger can call
// by name even when no code here calls it.
#define ZYL_DEBUG_NAME extern "C" __attribute__((visibility("default"), used, noinline))

#define ZYL_DEBUG_DATA __attribute__((visibility("default"), used))

// Lists, structures and type 111 vectors print as "#" once depth reaches this value: at 5, depths
// 0 to 4 are written out; at 0 even an outermost list is just "#".
ZYL_DEBUG_DATA int32_t lisp_print_level = 5;
// A list shows up to this many elements. A structure counts from 1 and stops on reaching the
// limit, so 10 shows its slots 1 to 9 and then "...".
ZYL_DEBUG_DATA int32_t lisp_print_length = 10;
// A relative name is opened in the process's current directory; null sends dbg_print to stderr
// instead.
ZYL_DEBUG_DATA const char* dbg_filename = "profdebug";
ZYL_DEBUG_DATA int32_t dbg_print_thread = 0;

using namespace lisp;

namespace {

bool range_readable(uint64_t start, uint64_t bytes) { return debug_range_readable(start, bytes); }
bool peek(uint64_t address, uint64_t* out) { return debug_peek(address, out); }

// k is a byte distance below the tagged nil value, so 0x801 and 0x809 name neighbouring words. The
// result is 0 when nilval is not yet set or the page cannot be read, and callers must take 0 as
// "no answer".
uint64_t cell(unsigned k) {
  uint64_t v = 0;
  return nilval != 0 && peek(nilval - k, &v) ? v : 0;
}

// The range is half open. A lower bound of 0 means the bounds could not be read, and then no
// address is accepted.
bool in_static_functions(uint64_t a) {
  uint64_t low = cell(0x801), high = cell(0x809);
  return low != 0 && a >= low && a < high;
}

// Values that need no memory access are accepted first. For a heap value, true promises only 16
// readable bytes, enough for a cons or for a header and the word after it; anything longer needs
// object_extent_ok as well.
bool printable(lisp_obj v) {
  unsigned tag = tag_of(v);
  if (fixnump(v) || tag == TAG_IMMEDIATE) return true;
  if (v == nilval) return true;
  if (!heap_tag_p(tag)) return false;
  uint64_t start = object_start(v);
  // The verifier is asked only once nilval is set. Before that in_static_functions also fails,
  // through cell, so only the zylmalloc range can admit a heap value.
  if (nilval != 0 && value_verify(v, InScavenge) >= 4) return range_readable(start, 16);
  if (start >= malloc_low_water && start < malloc_high_water) return range_readable(start, 16);
  return in_static_functions(start) && range_readable(start, 16);
}

// The header of a printable heap value, and its whole extent checked.
bool object_extent_ok(lisp_obj v) {
  uint64_t start = object_start(v), h = 0, w1 = 0;
  // A cons has no header to take a size from; its extent is its two words.
  if (tag_of(v) == TAG_CONS) return range_readable(start, 16);
  if (!peek(start, &h)) return false;
  // Long forms keep their length in the second word, so it has to be fetched before the size can
  // be computed; for short forms w1 stays 0 and the header is enough.
  if (long_form_p(header_type(h)) && !peek(start + 8, &w1)) return false;
  // An unknown type code is reported from its header alone.
  if (!valid_type_code_p(header_type(h))) return true;
  // The size comes from the object's own header and may be garbage, so the complete range is
  // tested before a caller relies on it. A size of 0 is treated as corrupt.
  uint64_t bytes = object_size_bytes(h, w1);
  return bytes != 0 && range_readable(start, bytes);
}

// k counts 8-byte words from the untagged start: 0 is the header, or the car of a cons, whose cdr
// is 1. An unreadable word comes back as 0, which the printer shows as the fixnum 0.
uint64_t word(lisp_obj v, unsigned k) {
  uint64_t w = 0;
  peek(object_start(v) + 8 * k, &w);
  return w;
}

void bad_object(FILE* s, lisp_obj v) { zylfprintf(s, "<bad object: 0x%lx>", static_cast<unsigned long>(v)); }

}  // namespace

ZYL_DEBUG_NAME void lisp_output_string(lisp_obj string, FILE* stream, int quote) {
  if (quote) zylfprintf(stream, "\"");
  lisp_output_unicode_string(stream, string);
  if (quote) zylfprintf(stream, "\"");
}

ZYL_DEBUG_NAME void lisp_output_unicode_string(FILE* stream, lisp_obj string) {
  // The whole test is made here because strings arrive straight from a debugger or as raw name
  // words out of symbols, which nobody has checked yet.
  if (!printable(string) || tag_of(string) != TAG_OTHER || !object_extent_ok(string)) {
    bad_object(stream, string);
    return;
  }
  uint64_t start = object_start(string), h = word(string, 0);
  uint8_t type = header_type(h);
  if (type != TYPE_LONG_STRING && type != TYPE_SHORT_STRING) {
    bad_object(stream, string);
    return;
  }
  // Reading through plain pointers from here on, without peek, relies on object_extent_ok having
  // covered the whole string.
  uint64_t n = vector_length(reinterpret_cast<const uint64_t*>(start));
  // Characters are 16 bits wide and follow the header and length word in the long form, but the
  // header alone in the short form.
  const uint16_t* chars = reinterpret_cast<const uint16_t*>(start + (long_form_p(type) ? 16 : 8));
  // Only the low byte of each character is written: code 0x0141 comes out as 0x41, "A".
  for (uint64_t i = 0; i < n; ++i) zylfprintf(stream, "%c", static_cast<char>(chars[i] & 0xff));
}

ZYL_DEBUG_NAME void lisp_output_symbol(lisp_obj object, FILE* stream) {
  if (!printable(object) || !object_extent_ok(object)) {
    bad_object(stream, object);
    return;
  }
  // Anything but a locative is taken to be a symbol, with its name in word 4.
  if (header_type(word(object, 0)) != TYPE_LOCATIVE) {
    lisp_output_string(word(object, 4), stream, 0);
    return;
  }
  zylfprintf(stream, "<locative for ");
  // Only the locative itself has been checked so far. The symbol in its word 2 needs the same
  // tests, and a look at its header type, before its name word means anything.
  lisp_obj symbol = word(object, 2);
  if (printable(symbol) && tag_of(symbol) == TAG_SYMBOL && object_extent_ok(symbol) &&
      header_type(word(symbol, 0)) == TYPE_SYMBOL)
    lisp_output_string(word(symbol, 4), stream, 0);
  else
    bad_object(stream, symbol);
  zylfprintf(stream, ">");
}

ZYL_DEBUG_NAME void lisp_output_functon(lisp_obj function, FILE* stream) {
  zylfprintf(stream, "#'");
  // The name goes through the general printer, so a name that is a list prints as well as a symbol
  // does.
  lisp_output_object_int(word(function, 3), stream, 0, 0);
}

ZYL_DEBUG_NAME void lisp_output_standard_instance(lisp_obj object, FILE* stream) {
  uint8_t flags = header_flags(word(object, 0));
  // The stream bits are tested first, so an instance that also has 0x80 set prints as a stream.
  const char* kind = (flags & 3) ? "stream" : (flags & 0x80) ? "foreign-pointer" : "standard-instance";
  zylfprintf(stream, "<%s: 0x%lx>", kind, static_cast<unsigned long>(object));
}

ZYL_DEBUG_NAME void lisp_output_list(lisp_obj list, FILE* stream, int depth, int pass) {
  if (depth >= lisp_print_level) {
    zylfprintf(stream, "#");
    return;
  }
  zylfprintf(stream, "(");
  lisp_obj rest = list;
  int printed = 0;
  while (rest != nilval && printed < lisp_print_length) {
    lisp_obj element;
    // A tail that is not a cons takes a turn of its own: for (1 . 2) the first turn prints 1 and
    // leaves rest as 2, the second prints ". 2".
    bool dotted = tag_of(rest) != TAG_CONS;
    if (!dotted && !printable(rest)) {
      // A chain that runs into a bad cell ends with that cell as its tail.
      dotted = true;
    }
    if (dotted) {
      element = rest;
      // Setting rest to nil ends the loop after the tail and keeps the code below from reporting
      // leftovers.
      rest = nilval;
    } else {
      element = word(rest, 0);
      rest = word(rest, 1);
    }
    if (printed > 0) zylfprintf(stream, " ");
    if (dotted) zylfprintf(stream, ". ");
    lisp_output_object_int(element, stream, depth + 1, pass);
    ++printed;
  }
  // Something is left only when the length limit stopped the loop. At 10, an eleventh cons gives "
  // ...", while a non-cons tail after ten elements is still printed in dotted form. A one-cell
  // circular list thus ends after ten repeats.
  if (rest != nilval) {
    if (printed > 0) {
      zylfprintf(stream, " ");
      if (tag_of(rest) == TAG_CONS) {
        zylfprintf(stream, "...");
      } else {
        zylfprintf(stream, ". ");
        lisp_output_object_int(rest, stream, depth + 1, pass);
      }
    } else {
      zylfprintf(stream, "...");
    }
  }
  zylfprintf(stream, ")");
}

ZYL_DEBUG_NAME void lisp_output_struct(lisp_obj structure, FILE* stream, int depth, int pass) {
  if (depth >= lisp_print_level) {
    zylfprintf(stream, "#");
    return;
  }
  zylfprintf(stream, "#S(");
  lisp_obj description = word(structure, 1);
  if (tag_of(description) == TAG_SYMBOL && printable(description)) {
    lisp_output_symbol(description, stream);
  } else if (tag_of(description) == TAG_CONS && printable(description)) {
    // For a list description the first element names the kind; if that is itself a cons, its car
    // is used.
    lisp_obj head = word(description, 0);
    lisp_output_object_int(tag_of(head) == TAG_CONS && printable(head) ? word(head, 0) : head, stream,
                           depth + 1, pass);
  } else {
    // Neither a symbol nor a list: the description itself names the kind.
    lisp_output_object_int(description, stream, depth + 1, pass);
  }
  zylfprintf(stream, ":0x%lx", static_cast<unsigned long>(structure));
  // The header's size counts the words after the header, the description included. With size 3 the
  // loop visits i = 1 and 2, which are words 2 and 3.
  uint64_t size = word(structure, 0) >> 8;
  for (uint64_t i = 1; i < size; ++i) {
    if (i >= uint64_t(lisp_print_length)) {
      zylfprintf(stream, "...");
      break;
    }
    zylfprintf(stream, " ");
    lisp_output_object_int(word(structure, unsigned(i + 1)), stream, depth + 1, pass);
  }
  zylfprintf(stream, ")");
}

ZYL_DEBUG_NAME void lisp_output_cstruct(lisp_obj vector, FILE* stream, int depth) {
  if (depth >= lisp_print_level) {
    zylfprintf(stream, "#");
    return;
  }
  uint64_t h = word(vector, 0);
  lisp_obj first = word(vector, 1);
  // Six elements with a long string first are shown as an entry vector. The string must pass both
  // tests before its header is read.
  if ((h >> 8) == 6 && tag_of(first) == TAG_OTHER && printable(first) && object_extent_ok(first) &&
      header_type(word(first, 0)) == TYPE_LONG_STRING) {
    zylfprintf(stream, "<entry-vec: ");
    lisp_output_string(first, stream, 1);
    zylfprintf(stream, " 0x%lx>", static_cast<unsigned long>(vector));
    return;
  }
  zylfprintf(stream, "<vector type 0x%x: 0x%lx>", header_type(h), static_cast<unsigned long>(vector));
}

ZYL_DEBUG_NAME void lisp_output_object_int(lisp_obj value, FILE* stream, int depth, int pass) {
  // Every nested element returns through this check, so the helpers may pass on raw words from an
  // object without judging them first.
  if (!printable(value) || (heap_tag_p(tag_of(value)) && !object_extent_ok(value))) {
    bad_object(stream, value);
    return;
  }
  unsigned long v = static_cast<unsigned long>(value);
  switch (tag_of(value)) {
    // Two tags stand for fixnums because the number starts at bit 3: 1 is the word 8, 2 is the
    // word 16.
    case 0:
    case 8:
      zylfprintf(stream, "%ld", static_cast<long>(fixnum_value(value)));
      return;
    case TAG_CONS:
      lisp_output_list(value, stream, depth, pass);
      return;
    case TAG_IMMEDIATE:
      // The character code sits above the four tag bits, and only its low byte is written.
      zylfprintf(stream, "%c", static_cast<char>(value >> 4));
      return;
    case TAG_NIL:
      if (value == nilval)
        zylfprintf(stream, "nil");
      else
        zylfprintf(stream, "<bad object tag: 0x%lx>", v);
      return;
    case TAG_SYMBOL:
      lisp_output_symbol(value, stream);
      return;
    case TAG_OTHER:
    case TAG_REMOTE:
      break;
    default:
      zylfprintf(stream, "<bad object tag: 0x%lx>", v);
      return;
  }
  uint64_t h = word(value, 0);
  unsigned type = header_type(h);
  // These ranges are tested before the switch and leave gaps at 111 and 117, which have renderings
  // of their own below.
  if ((type >= 64 && type <= 75) || (type >= 77 && type <= 95) || type == 192 || type == 193 ||
      type == 197 || (type >= 208 && type <= 210)) {
    zylfprintf(stream, "<array type 0x%x: 0x%lx>", type, v);
    return;
  }
  if ((type >= 96 && type <= 107) || type == 109 || type == 110 || type == 224 || type == 225 || type == 229) {
    zylfprintf(stream, "<short vector size: %d, type 0x%x: 0x%lx>", static_cast<int>(h >> 8), type, v);
    return;
  }
  if ((type >= 112 && type <= 116) || (type >= 118 && type <= 127) || (type >= 240 && type <= 242)) {
    // A long vector's length is a fixnum in word 1, so a word of 80 means 10 elements; a short
    // vector has its length in the header above the type byte.
    zylfprintf(stream, "<long vector size %d, type 0x%x: 0x%lx>", static_cast<int>(word(value, 1) >> 3), type, v);
    return;
  }
  switch (type) {
    case 14: zylfprintf(stream, "<remote object: 0x%lx>", v); return;
    case 16: {
      // The float's bits are the low half of word 1; memcpy reinterprets them without breaking the
      // aliasing rules.
      uint32_t bits = uint32_t(word(value, 1));
      float f;
      std::memcpy(&f, &bits, 4);
      zylfprintf(stream, "<single-float: %f @ 0x%lx>", double(f), v);
      return;
    }
    case 17: {
      uint64_t bits = word(value, 1);
      double d;
      std::memcpy(&d, &bits, 8);
      zylfprintf(stream, "<double-float: %f 0x%lx>", d, v);
      return;
    }
    case 18: zylfprintf(stream, "<bignum: 0x%lx>", v); return;
    case 19: zylfprintf(stream, "<ratio: 0x%lx>", v); return;
    case 20: zylfprintf(stream, "<complex: 0x%lx>", v); return;
    case 111: lisp_output_cstruct(value, stream, depth); return;
    case 117: lisp_output_string(value, stream, 1); return;
    case 128:
    case 129: zylfprintf(stream, "<instance: 0x%lx>", v); return;
    case 130: zylfprintf(stream, "<values vector: 0x%lx>", v); return;
    case 131: zylfprintf(stream, "<nodrix upi: 0x%lx>", v); return;
    case 132: zylfprintf(stream, "<nodrix triple: 0x%lx>", v); return;
    case 133: zylfprintf(stream, "<symbol-value-vector type 0x%x: 0x%lx>", type, v); return;
    case 134: zylfprintf(stream, "<gc info: 0x%lx>", v); return;
    case 135: lisp_output_symbol(value, stream); return;
    case 136: lisp_output_functon(value, stream); return;
    case 137: zylfprintf(stream, "<closure: 0x%lx>", v); return;
    case 138: zylfprintf(stream, "<hash-table: 0x%lx>", v); return;
    case 139: zylfprintf(stream, "<readtable: 0x%lx>", v); return;
    case 140: lisp_output_standard_instance(value, stream); return;
    case 141: zylfprintf(stream, "<sysvector: 0x%lx>", v); return;
    case 143: lisp_output_struct(value, stream, depth, pass); return;
    // A type code that object_extent_ok let through on its header alone can end here, so nothing
    // past the header may be read.
    default: zylfprintf(stream, "<bad object: 0x%lx", v); return;
  }
}

ZYL_DEBUG_NAME void lisp_output_object_aux(lisp_obj value, FILE* stream) {
  lisp_output_object_int(value, stream, 0, 0);
  zylfprintf(stream, "\n");
  // Flushing makes the text appear at once, even if the process stays stopped after the call.
  fflush(stream);
}

ZYL_DEBUG_NAME void lisp_output_object(lisp_obj value) { lisp_output_object_aux(value, stdout); }
ZYL_DEBUG_NAME void loo(lisp_obj value) { lisp_output_object_aux(value, stdout); }

// A message longer than the line buffer is cut to it, ending in a newline
// when the message had one.
ZYL_DEBUG_NAME void dbg_print(const char* format, ...) {
  char line[1024];
  int used = 0;
  if (dbg_print_thread)
    used = std::snprintf(line, sizeof line, "[%p] ", reinterpret_cast<void*>(uintptr_t(GetCurrentThreadId())));
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line + used, sizeof line - size_t(used), format, args);
  va_end(args);
  // vsnprintf returns the length the text needed, not what it wrote, so a total of 1024 or more
  // means it was cut. The newline then replaces the last kept character, at index 1022, before the
  // terminator at 1023.
  if (n >= 0 && size_t(used + n) >= sizeof line && std::strchr(format, '\n') != nullptr)
    line[sizeof line - 2] = '\n';
  if (dbg_filename == nullptr) {
    // The finished line is passed as an argument, never as a format, so percent signs in it are
    // not interpreted again.
    zylfprintf(stderr, "%s", line);
    return;
  }
  // Opening and closing for each message hands every line to the system before the call returns.
  // If the file cannot be opened the message is dropped.
  if (FILE* f = std::fopen(dbg_filename, "a")) {
    zylfprintf(f, "%s", line);
    std::fclose(f);
  }
}
