// Hand-made objects for the printer and browser tests: strings, symbols with
// names, structures, floats, in the test world's old area.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lisp_object.h"
#include "tools/testworld/testworld.h"
#include "type_table.h"

namespace diag_test {

inline lisp_obj make_string(tw::World& w, const std::string& text) {
  uint64_t n = text.size();
  uint64_t* s = w.allocate(16 + 2 * (n + 1));
  s[0] = lisp::TYPE_LONG_STRING;
  s[1] = lisp::make_fixnum(int64_t(n));
  auto* chars = reinterpret_cast<uint16_t*>(&s[2]);
  for (uint64_t i = 0; i < n; ++i) chars[i] = uint8_t(text[i]);
  return lisp::tagged_reference(uint64_t(s), lisp::TAG_OTHER);
}

inline lisp_obj make_symbol(tw::World& w, const std::string& name) {
  lisp_obj s = w.symbol();
  lisp_obj n = make_string(w, name);
  lisp::object_words(s)[4] = n;
  return s;
}

// A structure of `slots.size() + 1` elements: the description, then slots.
inline lisp_obj make_struct(tw::World& w, lisp_obj description, std::initializer_list<lisp_obj> slots) {
  uint64_t n = slots.size() + 1;
  uint64_t* s = w.allocate(8 + 8 * n);
  s[0] = lisp::make_short_vector_header(lisp::TYPE_STRUCTURE, n);
  s[1] = description;
  uint64_t k = 2;
  for (lisp_obj v : slots) s[k++] = v;
  return lisp::tagged_reference(uint64_t(s), lisp::TAG_OTHER);
}

// An object of the given header (and zeros), 16 bytes or `bytes`.
inline lisp_obj make_raw(tw::World& w, uint64_t header, uint64_t word1 = 0, uint64_t bytes = 16) {
  uint64_t* s = w.allocate(bytes);
  s[0] = header;
  s[1] = word1;
  return lisp::tagged_reference(uint64_t(s), lisp::TAG_OTHER);
}

// A long general vector of n elements, all nil; returns its element 0 (the
// heap queries take result vectors so).
inline uint64_t* make_long_vector(tw::World& w, uint64_t n) {
  uint64_t* v = w.allocate(16 + 8 * n);
  v[0] = lisp::TYPE_LONG_GENERAL_VECTOR;
  v[1] = lisp::make_fixnum(int64_t(n));
  for (uint64_t i = 0; i < n; ++i) v[2 + i] = w.nil();
  return &v[2];
}

// What a printer call wrote to its stream.
template <class F>
std::string printed(F&& print) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buffer, &size);
  print(f);
  std::fclose(f);
  std::string out(buffer, size);
  std::free(buffer);
  return out;
}

}  // namespace diag_test
