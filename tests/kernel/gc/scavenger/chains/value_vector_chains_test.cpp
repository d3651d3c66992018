// cut_svvector_chains on hand-built value vectors: links are followed to the
// symbol at the same index; junk Lisp may store (links to other kinds of
// object, cycles, short vectors) never leads it past an object's end.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kernel/gc/scavenger/code_chains.h"
#include "kernel/gc/scavenger/gs_globals.h"
#include "tools/testworld/testworld.h"
#include "type_table.h"

using namespace lisp;

namespace {

// Objects with a two-word prefix in one 16-aligned buffer.
class Objects {
 public:
  Objects() : buf_(4096, 0) { next_ = (uint64_t(buf_.data()) + 31) & ~uint64_t{15}; }
  // Header address of an object of `words` words, after a zeroed prefix.
  uint64_t* make(uint64_t words) {
    uint64_t h = next_ + 16;
    next_ = h + ((words * 8 + 15) & ~uint64_t{15});
    return reinterpret_cast<uint64_t*>(h);
  }
  static uint64_t& prefix0(uint64_t* h) { return h[-2]; }

 private:
  std::vector<uint64_t> buf_;
  uint64_t next_;
};

lisp_obj other_ref(uint64_t* h) { return uint64_t(h) + 0x10 + TAG_OTHER; }
lisp_obj symbol_ref(uint64_t* h) { return uint64_t(h) + 0x10 + TAG_SYMBOL; }

struct Fixture {
  Objects o;
  uint64_t* symbol(uint64_t* owned) {
    uint64_t* s = o.make(8);
    s[0] = TYPE_SYMBOL;
    s[6] = owned ? other_ref(owned) : 0;
    return s;
  }
  // A value vector of n elements (element 0 the owner) pushed on GsSVV_head.
  uint64_t* value_vector(uint64_t n) {
    uint64_t* v = o.make(n + 2);
    v[0] = TYPE_SYMBOL_VALUE_VECTOR;
    v[1] = n << 3;
    v[2] = symbol_ref(symbol(v));
    Objects::prefix0(v) = GsSVV_head;
    GsSVV_head = uint64_t(v) - 16;
    return v;
  }
};

TEST(ValueVectorChains, LinksAreCutToTheSymbolAndJunkIsLeftAlone) {
  tw::World::get();
  uint64_t saved = GsSVV_head;
  GsSVV_head = 0;
  Fixture f;
  uint64_t* a = f.value_vector(5);
  uint64_t* b = f.value_vector(5);
  uint64_t* c = f.value_vector(5);
  lisp_obj s1 = symbol_ref(f.symbol(nullptr));
  // Element 1: a -> b -> symbol.
  b[3] = s1;
  a[3] = other_ref(b);
  // Element 2: a cycle between b and c.
  b[4] = other_ref(c);
  c[4] = other_ref(b);
  a[4] = other_ref(b);
  // Element 3: a link to a short general vector whose word 1 is a large
  // fixnum; the word past its end holds a symbol reference.
  uint64_t* junk = f.o.make(2);
  junk[0] = make_short_vector_header(TYPE_SHORT_GENERAL_VECTOR, 1);
  junk[1] = make_fixnum(100);
  lisp_obj planted = symbol_ref(f.symbol(nullptr));
  for (int k = 2; k < 8; ++k) junk[k] = planted;
  a[5] = other_ref(junk);
  // Element 4: a link to a value vector too short to have it.
  uint64_t* shorty = f.value_vector(2);
  a[6] = other_ref(shorty);
  cut_svvector_chains();
  EXPECT_EQ(GsSVV_head, 0u);
  EXPECT_EQ(a[3], s1);
  EXPECT_EQ(b[3], s1);
  EXPECT_EQ(a[4], other_ref(b)) << "a cycle leaves the element as it was";
  EXPECT_EQ(a[5], other_ref(junk)) << "not a value vector: not followed";
  EXPECT_EQ(a[6], a[2]) << "past the end of a shorter vector: the owner";
  GsSVV_head = saved;
}

}  // namespace
