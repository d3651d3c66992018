// Two Lisp threads loading fasls at once: each load builds on its own
// thread's operand stack and its function marks its own thread record.
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/kernel/alloc/alloc_fixture.h"
#include "threadctl.h"
#include "tools/fasl/fasl_writer.h"
#include "type_table.h"

#include "fasl_world_support.h"

using namespace lisp;
using namespace alloc_test;
using faslw::fasl_writer;
namespace op = faslw::op;

namespace {

using fasl_world::kLoadFasl;
using fasl_world::kMakeSvector;

std::vector<uint8_t> marking_fasl(int64_t mark) {
  std::span<const uint8_t> code = fasl_world::note_code();
  fasl_writer w;
  w.header(1).this_machine();
  // Each round makes a two-element list of the string and i and pops it again, so the load
  // allocates twenty times yet the operand stack is level before the mark is pushed.
  for (int i = 0; i < 20; ++i) w.string("some text to allocate").fixnum(i).list(2).opcode(op::wf_pop);
  w.fixnum(mark).function(op::new_wfunction, 1).code_vector(code, 0).opcode(op::setcode);
  w.opcode(op::funcallit).done();
  return w.take();
}

class FaslThreads : public AllocTest {};

TEST_F(FaslThreads, TwoThreadsLoadAtOnce) {
  tw::World& w = aw_->world();
  // One counter per thread: each worker writes only its own element, so no lock is needed, and the
  // counts are read after both joins.
  std::vector<int> failures(2, 0);
  // The test world's old-space allocator serves one thread: make the relays first.
  const lisp_obj make_svector = w.entry_relay(kMakeSvector), load_fasl = w.entry_relay(kLoadFasl);
  std::vector<std::thread> ts;
  for (int t = 0; t < 2; ++t)
    ts.emplace_back([&, t] {
      uint64_t b = aw_->attach_thread();
      threadctl* r = threadctl_from_block(b);
      lisp_obj nil = w.nil();
      for (int i = 0; i < 50; ++i) {
        // Thread 0 uses marks 1000 to 1049 and thread 1 uses 2000 to 2049; with no overlap, a mark
        // stored in the other thread's record shows as a mismatch.
        int64_t mark = 1000 * (t + 1) + i;
        std::vector<uint8_t> bytes = marking_fasl(mark);
        lisp_obj v = fasl_world::byte_vector(make_svector, nil, bytes);
        lisp_obj result = fasl_world::load_vector(load_fasl, nil, v, int64_t(bytes.size()));
        // A round fails on a nonzero result, a mark other than this round's, or a cons left on the
        // operand stack, meaning items were not popped.
        if (result != make_fixnum(0) || r->slot7 != make_fixnum(mark) ||
            consp(r->fasl_operand_stack))
          ++failures[size_t(t)];
      }
      r->slot7 = nil;
      aw_->detach_thread(b);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, (std::vector<int>{0, 0}));
}

}  // namespace
