// The state a leaf routine leaves the thread in, made by a native function
// that a heap-keeping native relay calls: the heap held, no record of its
// own (clink the relay's older one), and the leaf area inside the relay's
// Lisp frame, its record at +0x30 exactly where the relay's record is, so
// that whatever makes it the newest record rewrites the same words.
#pragma once
#include <cstdint>

#include "c_call_record.h"
#include "kernel/calls/leaf_record.h"
#include "threadctl.h"

namespace leaf_test {

class leaf_state {
 public:
  explicit leaf_state(uint64_t block) : r_(threadctl_from_block(block)) {
    record_ = uint64_t(r_->clink);
    auto* rec = reinterpret_cast<c_call_record*>(record_);
    area_ = record_ - kLeafRecordOffset;
    r_->c_leaf_sp = rec->lisp_sp;
    r_->c_leaf = area_;
    r_->clink = int64_t(rec->previous);
  }
  ~leaf_state() {
    r_->clink = int64_t(record_);
    r_->c_leaf = nil_;
  }
  leaf_state(const leaf_state&) = delete;
  leaf_state& operator=(const leaf_state&) = delete;

  // Whether the thread is in this leaf state again (after an urgent entry).
  bool intact() const {
    return r_->c_leaf == area_ && uint64_t(r_->clink) == reinterpret_cast<c_call_record*>(record_)->previous;
  }
  lisp_obj area() const { return area_; }
  uint64_t record() const { return record_; }

 private:
  threadctl* r_;
  uint64_t record_ = 0;
  lisp_obj area_ = 0;
  lisp_obj nil_ = r_->c_leaf;
};

}  // namespace leaf_test
