// The fasl lister: reads fasls with the loader's grammar, builds nothing,
// and prints one line per item (or only fetches the first table of
// contents). Every count is checked against the bytes left before it is
// read or skipped, so a hostile file ends the listing with -1.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "kernel/fasl/fasl_source.h"

class fasl_list_sink {
 public:
  virtual ~fasl_list_sink() = default;
  virtual void text(const char* s) = 0;
  // An ff_patch item's bytes (not in toc mode); answers whether the Lisp
  // hook was called, which the listing then notes.
  virtual bool ff_patch(std::span<const uint8_t>) { return false; }
};

struct fasl_listing {
  int64_t result = 0;  // 0 done, -1 end inside a fasl or not a fasl, -2 undefined opcode
  // toc mode: the first table of contents (five words), or none (result nil).
  bool toc_found = false, toc_five = false;
  uint32_t toc[5] = {};
};

// Lists every fasl of the source (print false: silently); toc true stops at
// the first table of contents.
fasl_listing fasl_list(fasl_source& in, bool print, bool toc_mode, fasl_list_sink& sink);

// A sink that collects the text (tests, tools).
class fasl_string_sink final : public fasl_list_sink {
 public:
  void text(const char* s) override { out += s; }
  std::string out;
};
