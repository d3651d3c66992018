// The Lisp world's doors to children, called from Lisp code vectors:
// sy_run_shell2 (its strings, its values in mv_slots), rs_sy_wait's tables,
// and thread operation 35 sleeping on a child's pipe with the heap released.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "../descriptors/descriptor_table.h"
#include "kernel/os/child_processes.h"
#include "kernel/os/pseudofd_table.h"
#include "lisp_waits.h"
#include "threadctl.h"
#include "threadctl_offsets.h"
#include "tools/testworld/testworld.h"

extern "C" {
// Seven Lisp values followed by one plain machine word: the directory goes over as a bare C string
// address, with 0 for none.
lisp_obj sy_run_shell2(lisp_obj, lisp_obj, lisp_obj, lisp_obj, lisp_obj, lisp_obj, lisp_obj, int64_t);
}

namespace {

using lisp::fixnum_value;
using lisp::make_fixnum;

// A short Lisp string of UTF-16 units.
class lisp_string {
 public:
  // The size is the units and a closing zero unit rounded up to whole words, plus four spare words
  // for the header and the shift to a 16-byte boundary. Twelve units give (24 + 2 + 7) / 8 + 4 = 8
  // words. The zero fill supplies the terminator.
  explicit lisp_string(const std::u16string& s) : words_((s.size() * 2 + 2 + 7) / 8 + 4, 0) {
    // The header has to start on a 16-byte boundary so that the low four address bits are clear
    // for the tag; the vector's own storage may begin 8 bytes off one.
    uintptr_t start = (reinterpret_cast<uintptr_t>(words_.data()) + 15) & ~uintptr_t(15);
    *reinterpret_cast<uint64_t*>(start) = lisp::make_short_vector_header(lisp::TYPE_SHORT_STRING, s.size());
    std::memcpy(reinterpret_cast<char*>(start + 8), s.data(), s.size() * 2);
    ref_ = lisp::tagged_reference(start, lisp::TAG_OTHER);
  }
  lisp_obj ref() const { return ref_; }

 private:
  // Owns the memory that ref_ points into, so it must not be resized, and the object has to
  // outlive each call that uses ref().
  std::vector<uint64_t> words_;
  lisp_obj ref_;
};

// Copies by length, not up to a terminator, so a NUL inside the text reaches the Lisp vector; the
// ResultCodes test depends on that.
lisp_bytes bytes_of(const std::string& s) {
  lisp_bytes b(s.size());
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}

// The argument and result frame of one call. Only its address travels through the Lisp relay:
// call_shell unpacks the operands from it and stores the results back, so the frame has to stay
// alive until the relay returns.
struct shell_call {
  lisp_obj command, wait, in, out, err, env;
  int64_t directory;
  lisp_obj result;
  // The first five multiple-value slots after the call. Slot 1 is the pid, or the exit code when
  // the call waited; slots 2, 3 and 4 are the parent's ends of the stdin, stdout and stderr pipes,
  // nil where no pipe was asked for.
  uint64_t slots[5];
};

// Runs sy_run_shell2 as the system-call switch does: from Lisp, heap kept.
lisp_obj call_shell(lisp_obj arg, uint64_t block) {
  auto* c = reinterpret_cast<shell_call*>(arg);
  c->result = sy_run_shell2(c->command, c->wait, c->in, c->out, c->err, make_fixnum(-1), c->env, c->directory);
  // The slots belong to the thread and later calls can overwrite them, so they are copied before
  // control goes back to Lisp.
  std::memcpy(c->slots, threadctl_from_block(block)->mv_slots, sizeof c->slots);
  return c->result;
}

class ChildEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = &tw::World::get();
    nil_ = w_->nil();
    shell_ = w_->native_relay(call_shell, false);
    // rs_sy_wait is no slot: the slot relay calls through a cell of ours.
    wait_cell_ = reinterpret_cast<uint64_t>(tw::kernel_symbol("rs_sy_wait"));
    // The relay's constant is the distance from nil to wait_cell_, not the function's address. The
    // cell must therefore stay where it is while wait_ is in use, which holds because it is a
    // member of the fixture.
    wait_ = w_->function(TW_RANGE(tw_relay_slot), {make_fixnum(int64_t(reinterpret_cast<uint64_t>(&wait_cell_) - nil_))});
  }
  // An env of 0 becomes nil and a null dir becomes 0. The caller must keep the command,
  // environment and directory storage alive for the call, and has to close the pipes named in the
  // returned slots.
  shell_call run(lisp_obj command, bool wait, int in, int out, int err, lisp_obj env = 0, const char* dir = nullptr) {
    // The initializers are positional and must follow the field order of shell_call.
    shell_call c{command, wait ? w_->t() : nil_, make_fixnum(in), make_fixnum(out), make_fixnum(err),
                 env ? env : nil_, int64_t(reinterpret_cast<uintptr_t>(dir)), 0, {}};
    tw::call(shell_, {lisp_obj(reinterpret_cast<uintptr_t>(&c))});
    return c;
  }
  // For a child that has ended the values are its exit code, its pid and nil. When there is
  // nothing to report the first value is nil.
  lisp_call_result wait_for(lisp_obj pid, bool nohang) { return tw::call(wait_, {pid, nohang ? w_->t() : nil_}); }
  std::string read_pipe(int p) {
    std::string got;
    char buf[512];
    int error = 0;
    // The loop ends on end of file and on an error alike. End of file comes only once the child's
    // side of the pipe is closed, so call this when the child is about to exit.
    for (int64_t n; (n = win_read(p, buf, sizeof buf, &error)) > 0;) got.append(buf, size_t(n));
    return got;
  }

  tw::World* w_ = nullptr;
  lisp_obj nil_ = 0, shell_ = 0, wait_ = 0;
  uint64_t wait_cell_ = 0;
  descriptor_table table_;
};


TEST_F(ChildEntries, StartsWithStringsAndPipes) {
  // The accented letter is a single UTF-16 unit but two bytes in UTF-8, so the check on the output
  // catches units that were merely truncated to bytes.
  lisp_string cmd(u"printf h\u00e9llo");
  shell_call c = run(cmd.ref(), false, kSpecNone, kSpecPipe, kSpecNone);
  ASSERT_EQ(c.result, make_fixnum(kRunStarted));
  ASSERT_TRUE(lisp::fixnump(c.slots[1]));
  int64_t pid = fixnum_value(c.slots[1]);
  EXPECT_GT(pid, 0);
  EXPECT_EQ(c.slots[2], nil_) << "no stdin pipe";
  ASSERT_TRUE(lisp::fixnump(c.slots[3]));
  EXPECT_EQ(c.slots[4], nil_);
  EXPECT_EQ(read_pipe(int(fixnum_value(c.slots[3]))), "h\xc3\xa9llo") << "the string reaches the child as UTF-8";
  win_close(int(fixnum_value(c.slots[3])), nullptr);
  // The pid is still known although the child has probably finished by now: an ended child stays
  // in the table until a wait collects it.
  lisp_call_result r = wait_for(make_fixnum(pid), false);
  ASSERT_EQ(r.carry, 1u);
  EXPECT_EQ(r.values[0], make_fixnum(0));
  EXPECT_EQ(r.values[1], make_fixnum(pid));
  EXPECT_EQ(r.values[2], nil_);
}

// Results of sy_run_shell2 by its operands.
TEST_F(ChildEntries, ResultCodes) {
  temp_folder dir;
  lisp_bytes exit3 = bytes_of("sh -c \"exit 3\"");
  // Exit code 7 needs both operands to arrive: if the working directory or the variable D is
  // wrong, test fails and the shell exits with another code.
  lisp_bytes pwd = bytes_of("sh -c \"test $(pwd) = $D && exit 7\"");
  // The explicit length of 6 keeps the NUL and the x behind it; without it the string would stop
  // at "true" and the command would simply run.
  lisp_bytes nul = bytes_of(std::string("true\0x", 6));
  lisp_bytes missing = bytes_of("/no/such/program");
  std::string block_text(2, '\0');  // the 16-bit byte count of the entries
  std::string entry = "D=" + dir.path();
  // The count is stored low byte first and covers the entry with its own NUL, but not the final
  // NUL that ends the list. An entry of 10 characters gives 11, stored as 0x0b 0x00.
  block_text[0] = char((entry.size() + 1) & 0xff);
  block_text[1] = char((entry.size() + 1) >> 8);
  block_text += entry + '\0' + '\0';
  lisp_bytes env = bytes_of(block_text);
  // A hand-built object with only a header of type 0x6f and length 1, aligned like a real one so
  // that it can be tagged.
  uint64_t mixed[4] __attribute__((aligned(16))) = {lisp::make_short_vector_header(0x6f, 1), 0, 0, 0};
  lisp_obj nothing = lisp::tagged_reference(reinterpret_cast<uint64_t>(mixed), lisp::TAG_OTHER);
  struct row {
    const char* what;
    lisp_obj command;
    int in, out;
    lisp_obj env;
    const char* dir;
    int64_t result, slot1;  // slot1 -2: nil
  } rows[] = {
      {"waited exit code", exit3.ref(), kSpecNone, kSpecNone, 0, nullptr, kRunStarted, 3},
      {"directory and environment", pwd.ref(), kSpecNone, kSpecNone, env.ref(), dir.path().c_str(), kRunStarted, 7},
      {"a NUL inside the command", nul.ref(), kSpecNone, kSpecNone, 0, nullptr, kRunCreateFailed, -2},
      {"a missing program", missing.ref(), kSpecNone, kSpecNone, 0, nullptr, kRunCreateFailed, -2},
      {"type 0x6f runs nothing", nothing, kSpecNone, kSpecNone, 0, nullptr, kRunNotRun, -2},
      {"a fixnum is no command", make_fixnum(5), kSpecNone, kSpecNone, 0, nullptr, kRunCreateFailed, -2},
      {"a pipe with wait", exit3.ref(), kSpecPipe, kSpecNone, 0, nullptr, kRunSetupFailed, -2},
      {"a closed descriptor as stdout", exit3.ref(), kSpecNone, 4000, 0, nullptr, kRunSetupFailed, -2},
  };
  // Each row waits, which is why slot 1 is compared with an exit code here and not a pid. Waiting
  // is also what makes the stdin pipe row fail: the same request is accepted without wait in the
  // thread select test.
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    shell_call c = run(r.command, true, r.in, r.out, kSpecNone, r.env, r.dir);
    EXPECT_EQ(c.result, make_fixnum(r.result));
    EXPECT_EQ(c.slots[1], r.slot1 >= 0 ? make_fixnum(r.slot1) : nil_);
  }
}

// rs_sy_wait's table: unknown pids, polls, any child, an empty table.
TEST_F(ChildEntries, WaitTable) {
  // Thirty seconds keeps this child running through the polls below; the test kills it and does
  // not wait that long.
  lisp_bytes sleeper = bytes_of("sleep 30");
  lisp_bytes quick = bytes_of("sh -c \"exit 5\"");
  shell_call a = run(sleeper.ref(), false, kSpecNone, kSpecNone, kSpecNone);
  shell_call b = run(quick.ref(), false, kSpecNone, kSpecNone, kSpecNone);
  ASSERT_EQ(a.result, make_fixnum(0));
  ASSERT_EQ(b.result, make_fixnum(0));
  EXPECT_EQ(wait_for(make_fixnum(12345678), false).values[0], nil_) << "a pid not in the table";
  lisp_call_result polled = wait_for(a.slots[1], true);
  ASSERT_EQ(polled.carry, 1u) << "a running child polled: nil, pid, nil";
  EXPECT_EQ(polled.values[0], nil_);
  EXPECT_EQ(polled.values[1], a.slots[1]);
  // Any child, blocking: the quick one ends first.
  lisp_call_result any = wait_for(make_fixnum(0), false);
  ASSERT_EQ(any.carry, 1u);
  EXPECT_EQ(any.values[0], make_fixnum(5));
  EXPECT_EQ(any.values[1], b.slots[1]);
  // Both 0 and -1 ask for any child. Only the sleeper is left, so the poll must return nil without
  // collecting it.
  EXPECT_EQ(wait_for(make_fixnum(-1), true).values[0], nil_) << "no child has ended";
  kill(pid_t(fixnum_value(a.slots[1])), SIGKILL);
  lisp_call_result killed = wait_for(a.slots[1], false);
  // A child ended by a signal reports 128 plus the signal number: 128 + 9 for SIGKILL.
  EXPECT_EQ(killed.values[0], make_fixnum(137));
  // Each wait that reported an ended child removed it from the table, so even a blocking wait
  // returns at once here.
  EXPECT_EQ(wait_for(make_fixnum(0), false).values[0], nil_) << "an empty table";
  EXPECT_EQ(wait_for(nil_, false).values[0], nil_) << "a pid that is no fixnum";
}

// Thread operation 35 sleeps, heap released, on the descriptors of the
// thread's watch_objects, and wakes when the child writes into its pipe.
TEST_F(ChildEntries, ThreadSelectWakesOnAChildsPipe) {
  uint64_t block = w_->thread_block();
  threadctl* r = threadctl_from_block(block);
  // Must be set up before operation 35 runs, since it supplies the wait hooks and the lock event
  // that the sleep uses.
  lisp_wait_hooks hooks(r);
  lisp_bytes cmd = bytes_of("sh -c \"read x; echo got $x\"");
  // The shell blocks in read until a line arrives, so its stdout stays silent until the feeder
  // writes.
  shell_call c = run(cmd.ref(), false, kSpecPipe, kSpecPipe, kSpecNone);
  ASSERT_EQ(c.result, make_fixnum(0));
  int in = int(fixnum_value(c.slots[2])), out = int(fixnum_value(c.slots[3]));
  r->watch_objects = w_->list({make_fixnum(out)});
  std::atomic<bool> woke{false};
  std::thread feeder([&] {
    // The sleeper has released the heap: a collection could run now.
    auto state = std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(block + THREAD_BLOCK_GCSTATE_OFFSET));
    while (state.load() != GCSTATE_FOREIGN || r->run_state != RUN_STATE_IO_WAIT) std::this_thread::yield();
    // Still false because the feeder acts only after seeing the released heap and the I/O wait
    // together; the write is thus what ends the sleep, not data that was ready beforehand.
    EXPECT_FALSE(woke.load());
    int error = 0;
    EXPECT_EQ(win_write(in, "ping\n", 5, &error), 5);
  });
  lisp_obj op = w_->entry_relay(213);
  tw::call(op, {nil_, make_fixnum(35), nil_});
  woke = true;
  feeder.join();
  EXPECT_EQ(r->wait_kind, 2);
  // The wait also ends when a child ends (the thread waits watch the process
  // table), which may come just before its last output is handed over: the
  // Lisp world then waits again, as here.
  int error = 0;
  // The last argument 0 polls without waiting, and 1 as the result means there is data. The bound
  // of 100 rounds makes a lost wake-up fail the next check instead of looping forever.
  for (int i = 0; i < 100 && win_no_hang(out, &error, 0) != 1; ++i) tw::call(op, {nil_, make_fixnum(35), nil_});
  EXPECT_EQ(win_no_hang(out, &error, 0), 1) << "woken by the data";
  EXPECT_EQ(read_pipe(out), "got ping\n");
  win_close(in, nullptr);
  win_close(out, nullptr);
  // The record belongs to the shared test world, so the closed descriptor must not stay on its
  // watch list for later tests.
  r->watch_objects = nil_;
  EXPECT_EQ(wait_for(c.slots[1], false).values[0], make_fixnum(0));
}

}  // namespace
