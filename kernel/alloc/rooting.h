// Rooting discipline for C++ bodies that allocate.
//
// A lisp_obj held in a C++ local is dead after anything that may allocate:
// the collector moves objects and leaves the vacated half inaccessible. A
// value that must survive lives in a word the stack scan visits (an entry
// frame's f->arg(i) or f->root(i)); internal allocating functions take it as
// a `rooted` reference and re-read it after each allocation. Functions that
// may allocate say so on their declaration (*may allocate*) and call
// gs_check_may_allocate at entry; in debug builds and the stress tree a
// `rooted` made from a word outside the thread's scanned Lisp stack is fatal.
#pragma once
#include <cstdint>

#include "lisp_object.h"

void gs_check_rooted(const lisp_obj* word);

class rooted {
 public:
  explicit rooted(lisp_obj& word) : w_(&word) { gs_check_rooted(w_); }
  lisp_obj get() const { return *w_; }
  void set(lisp_obj v) const { *w_ = v; }
  lisp_obj* address() const { return w_; }

 private:
  lisp_obj* w_;
};
