// Whether a word that may or may not be a reference names the start of an
// object of the collected heap, for filters of conservatively read words.
//
// Invariants: the checks read only area headers, page maps, cons-page
// headers and the headers of objects walked from a page-map start; they
// never follow a reference; a corrupt type or zero size answers "no".
// Calling context: world stopped, GsNewFromArea describing the new-space
// half in use (setGsNewFrom).
#pragma once
#include <cstdint>

#include "gs_area.h"

extern "C" {
// An other object, symbol or remote object starting in the objects of the
// old area `area` (tagged word).
int ggc_verify_old_other(uint64_t word, uint64_t area);
// The same in new space, described by `area` (GsNewFromArea).
int ggc_verify_new_other(uint64_t word, const gs_area* area);
// A cons inside the used part of a cons page of an old area or of new space.
int ggc_verify_cons(uint64_t word);
}
