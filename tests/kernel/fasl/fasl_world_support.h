// Loading writer fasls in the allocation test world: the code vector the
// test fasls carry (tw_fasl_note: stores its constant 0 in thread-record
// slot 7) and a load of bytes through a fresh Lisp byte vector and the
// load_fasl entry, both reached through their relay functions (the vector
// is made before the load, so a test may bound new space for the load alone).
#pragma once
#include <cstring>
#include <span>
#include <vector>

#include "tools/testworld/testworld.h"
#include "type_table.h"

extern "C" const uint8_t tw_fasl_note[], tw_fasl_note_end[];

namespace fasl_world {

inline constexpr unsigned kMakeSvector = 40, kLoadFasl = 159;

inline std::span<const uint8_t> note_code() {
  return {tw_fasl_note, size_t(tw_fasl_note_end - tw_fasl_note)};
}

// A fresh Lisp byte vector holding the bytes.
inline lisp_obj byte_vector(lisp_obj make_svector, lisp_obj nil, const std::vector<uint8_t>& b) {
  using namespace lisp;
  lisp_obj v = tw::call1(make_svector, {make_fixnum(int64_t(b.size())), make_fixnum(0),
                                        make_fixnum(TYPE_SHORT_UB8_VECTOR), nil, nil});
  std::memcpy(reinterpret_cast<void*>(v + SHORT_VECTOR_DATA_DISPLACEMENT), b.data(), b.size());
  return v;
}

// The load result (a fixnum) of count bytes of the vector.
inline lisp_obj load_vector(lisp_obj load_fasl, lisp_obj nil, lisp_obj v, int64_t count) {
  using namespace lisp;
  return tw::call1(load_fasl, {nil, nil, nil, v, make_fixnum(count), make_fixnum(0), nil});
}

}  // namespace fasl_world
