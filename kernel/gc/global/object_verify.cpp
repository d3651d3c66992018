// Object-start checks for conservatively read words (object_verify.h).
#include "kernel/gc/global/object_verify.h"

#include "kernel/gc/global/mark_pass.h"
#include "kernel/gc/scavenger/heap_words.h"
#include "kernel/gc/scavenger/scavenger_globals.h"
#include "kernel/threads/thread_registry.h"
#include "type_table.h"

using namespace lisp;
using namespace gsw;

namespace {

// The tag must agree with the type: symbols (and value locatives, which
// carry the symbol tag) and remote objects have their own tags.
bool tag_fits(uint64_t word, uint8_t type) {
  // Conses and fixnums fall to the default and are refused, since they have no header whose type
  // could agree with the tag.
  switch (tag_of(word)) {
    case TAG_SYMBOL: return type == TYPE_SYMBOL || type == TYPE_LOCATIVE;
    case TAG_REMOTE: return type == TYPE_REMOTE_OBJECT;
    case TAG_OTHER: return type != TYPE_SYMBOL && type != TYPE_REMOTE_OBJECT;
    default: return false;
  }
}

bool starts_object(uint64_t word) {
  uint64_t a = object_start(word);
  // The word may point anywhere, so its header is read only once the containing-object walk has
  // given this very address back as a start; inside an object, W(a) would be plain data.
  if (ggc_object_containing(a) != a) return false;
  uint8_t type = header_type(W(a));
  return valid_type_code_p(type) && tag_fits(word, type);
}

bool in_cons_page(uint64_t a, uint64_t frontier, uint64_t end, bool new_space) {
  // The bounds come first because the next lines read the header of the page around `a`, which
  // exists only between the cons frontier and the area's end.
  if (a < frontier || a >= end || (a & 15) != 0) return false;
  uint64_t page = a & ~(kPage - 1);
  uint64_t limit = new_space ? thread_page_conslimit(page) : W(page + CONS_PAGE_FILL_OFFSET);
  return a >= W(page + CONS_PAGE_FIRST_OFFSET) && a < limit;
}

}  // namespace

extern "C" {

int ggc_verify_old_other(uint64_t word, uint64_t area) {
  const gs_area& g = area_at(area);
  uint64_t a = object_start(word);
  // The range test precedes the walk, so only addresses among the area's others reach it.
  return a >= g.first_other && a < g.fill && starts_object(word);
}

int ggc_verify_new_other(uint64_t word, const gs_area* area) {
  uint64_t a = object_start(word);
  return a >= area->first_other && a < area->fill && starts_object(word);
}

int ggc_verify_cons(uint64_t word) {
  if (tag_of(word) != TAG_CONS) return 0;
  uint64_t a = object_start(word);
  // The first old area spanning the address decides; an address in no old area is tried against
  // new space.
  for (uint64_t ar = GsOldAreas; ar != 0; ar = area_at(ar).next)
    if (a >= ar && a < area_at(ar).end) return in_cons_page(a, area_at(ar).cons_frontier, area_at(ar).end, false);
  return in_cons_page(a, GsNewFromArea.cons_frontier, GsNewFromArea.end, true);
}
}
