// The file layer's runtime entry (slot 70) called from Lisp code vectors on
// real files in a temp folder: each operation's values, its error values,
// and the codes that name no handler.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <set>
#include <string>

#include <unistd.h>

#include "../descriptors/descriptor_table.h"
#include "kernel/os/pseudofd_table.h"
#include "internal_error_codes.h"
#include "tools/testworld/testworld.h"

namespace {

using lisp::fixnum_value;
using lisp::make_fixnum;

constexpr unsigned kFilesys = 70;

// Each test calls the entry through a Lisp relay with an operation code as the first argument.
// Success is one value with carry clear, failure is nil and an error number with carry set; one()
// and error_of() check those two shapes, so a test need not repeat it.
class Filesys : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = &tw::World::get();
    nil_ = w_->nil();
    t_ = w_->t();
    relay_ = w_->entry_relay(kFilesys);
  }
  lisp_call_result call(std::initializer_list<lisp_obj> args) { return tw::call(relay_, args); }
  lisp_obj one(std::initializer_list<lisp_obj> args) {
    lisp_call_result r = call(args);
    EXPECT_EQ(r.carry, 0u) << "one value expected";
    return r.values[0];
  }
  // nil and the error number.
  int64_t error_of(std::initializer_list<lisp_obj> args) {
    lisp_call_result r = call(args);
    EXPECT_EQ(r.carry, 1u);
    // With two values returned, rax is 16.
    EXPECT_EQ(r.rax, 16u);
    EXPECT_EQ(r.values[0], nil_);
    return fixnum_value(r.values[1]);
  }
  // The path travels as the string's address in a fixnum, so the string must outlive the call. A
  // temporary is good enough only when the call is in the same full expression.
  static lisp_obj path(const std::string& s) { return make_fixnum(int64_t(reinterpret_cast<uintptr_t>(s.c_str()))); }
  static lisp_obj op(int code) { return make_fixnum(code); }

  tw::World* w_ = nullptr;
  lisp_obj nil_ = 0, t_ = 0, relay_ = 0;
  descriptor_table table_;
  temp_folder dir_;
};

TEST_F(Filesys, OpenWriteSeekReadStatClose) {
  std::string file = dir_.file("data");
  lisp_obj p = one({op(26), path(file), make_fixnum(0)});
  ASSERT_TRUE(lisp::fixnump(p));
  // Descriptors handed out start at 4; the error test uses 3 as one that is not open.
  ASSERT_GE(fixnum_value(p), 4);
  lisp_bytes buf(200);
  // Each byte holds its own index, so the first byte read later tells the offset it came from.
  for (int i = 0; i < 200; ++i) buf.data()[i] = char(i);
  EXPECT_EQ(one({op(8), p, buf.ref(), make_fixnum(0), make_fixnum(200)}), make_fixnum(200));
  EXPECT_EQ(one({op(3), p}), t_);

  lisp_obj r = one({op(1), path(file), t_, nil_, make_fixnum(0)});
  ASSERT_GE(fixnum_value(r), 4);
  // Seeking to 150 in a 200-byte file leaves 50 bytes, so the read of 100 below comes back short
  // with 50, and the one after it with 0.
  EXPECT_EQ(one({op(5), r, make_fixnum(150), make_fixnum(0)}), make_fixnum(150));
  lisp_bytes in(100);
  EXPECT_EQ(one({op(9), r, in.ref(), make_fixnum(0), make_fixnum(100)}), make_fixnum(50));
  // Both sides are char, so the comparison holds whether char is signed or not.
  EXPECT_EQ(in.data()[0], char(150));
  EXPECT_EQ(one({op(9), r, in.ref(), make_fixnum(0), make_fixnum(100)}), make_fixnum(0)) << "end of file";
  // The record is passed as its bare address, with neither a tag nor fixnum encoding, and the
  // entry returns the same word. The 8-byte alignment keeps its low three bits clear.
  alignas(8) uint64_t record[14] = {};
  // A marker that both the descriptor and the path form of stat must leave untouched.
  record[1] = 111;
  lisp_obj rec = lisp_obj(reinterpret_cast<uintptr_t>(record));
  EXPECT_EQ(one({op(11), r, rec}), rec);
  EXPECT_EQ(record[0], 200u);
  EXPECT_EQ(record[6], 0u) << "a regular file";
  EXPECT_EQ(record[1], 111u) << "word 1 is left as it was";
  EXPECT_EQ(one({op(3), r}), t_);
  EXPECT_EQ(one({op(10), path(file), rec, nil_}), rec);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The time is rebased and has to be treated as signed: a Unix time of 1700000000 is stored as
  // 1700000000 - 1956528000 = -256528000.
  EXPECT_EQ(int64_t(record[11]), int64_t(st.st_mtime) - 1956528000);
  EXPECT_EQ(one({op(10), path(dir_.path()), rec, nil_}), rec);
  EXPECT_EQ(record[6], 1u) << "a folder";
  EXPECT_EQ(one({op(7)}), make_fixnum(512));
}

TEST_F(Filesys, ErrorsAreTwoValues) {
  std::string missing = dir_.file("missing");
  // The positive numbers are the usual errno values: 2 for no such file, 9 for a bad descriptor,
  // 22 for an invalid argument.
  EXPECT_EQ(error_of({op(1), path(missing), t_, nil_, make_fixnum(0)}), 2);
  EXPECT_EQ(one({op(0), path(missing)}), nil_) << "a missing file is nil, never an error";
  EXPECT_EQ(error_of({op(12), path(missing)}), 2);
  alignas(8) uint64_t record[14] = {};
  EXPECT_EQ(error_of({op(10), path(missing), lisp_obj(reinterpret_cast<uintptr_t>(record)), nil_}), 2);
  EXPECT_EQ(error_of({op(11), make_fixnum(3), lisp_obj(reinterpret_cast<uintptr_t>(record))}), 9);
  EXPECT_EQ(error_of({op(5), make_fixnum(3), make_fixnum(0), make_fixnum(0)}), 9);
  // Reads and writes past the Lisp vector: nil and 22.
  std::string file = dir_.file("f");
  lisp_obj p = one({op(26), path(file), make_fixnum(0)});
  lisp_bytes buf(16);
  // Pairs of start and count against a 16-byte vector: a negative count, 0 + 17 and 10 + 7, which
  // both pass the end by one, and a negative start. The descriptor is open, so only the range can
  // cause the 22.
  for (auto range : {std::pair<int, int>{0, -1}, {0, 17}, {10, 7}, {-1, 2}}) {
    EXPECT_EQ(error_of({op(9), p, buf.ref(), make_fixnum(range.first), make_fixnum(range.second)}), 22);
    EXPECT_EQ(error_of({op(8), p, buf.ref(), make_fixnum(range.first), make_fixnum(range.second)}), 22);
    EXPECT_EQ(error_of({op(18), p, buf.ref(), make_fixnum(range.first), make_fixnum(range.second)}), 22);
  }
  EXPECT_EQ(error_of({op(8), make_fixnum(4095), buf.ref(), make_fixnum(0), make_fixnum(1)}), 9);
  EXPECT_EQ(error_of({op(9), nil_, buf.ref(), make_fixnum(0), make_fixnum(1)}), 22) << "a descriptor not a fixnum";
  one({op(3), p});
  EXPECT_EQ(error_of({op(9), p, buf.ref(), make_fixnum(0), make_fixnum(1)}), 9) << "closed";
}

TEST_F(Filesys, CodesWithoutHandlerRaiseError22) {
  for (int code : {2, 4, 6, 17, 19, 21, 25, 28, 30, 1000, -1}) {
    // The value given here comes back as the result of the call, so 77 below shows that the
    // operation ended in the error handler and not in some default answer.
    w_->reset_internal_errors(make_fixnum(77));
    EXPECT_EQ(one({op(code)}), make_fixnum(77)) << code;
    EXPECT_EQ(w_->internal_error_calls(), 1u) << code;
    EXPECT_EQ(tw_ie_log[2], make_fixnum(IE_UNHANDLED_CASE)) << code;
  }
}

TEST_F(Filesys, RenameDeleteAndScan) {
  std::string a = dir_.file("a"), b = dir_.file("b.txt"), c = dir_.file("noext");
  // Creates two empty files and closes each at once; the inner call's descriptor is the operand of
  // the outer one.
  for (const std::string* f : {&a, &c}) one({op(3), one({op(26), path(*f), make_fixnum(0)})});
  EXPECT_EQ(one({op(13), path(a), path(a)}), make_fixnum(0)) << "onto itself: left in place";
  EXPECT_EQ(one({op(0), path(a)}), t_);
  EXPECT_EQ(one({op(13), path(a), path(b)}), make_fixnum(0));
  EXPECT_EQ(one({op(0), path(a)}), nil_);
  // b.txt already exists from the rename of a, so this covers the overwriting case and leaves
  // b.txt as the folder's only file.
  EXPECT_EQ(one({op(13), path(c), path(b)}), make_fixnum(0)) << "replaces an existing file";
  // A rename that fails keeps its destination.
  EXPECT_EQ(error_of({op(13), path(dir_.file("gone")), path(b)}), 2);
  EXPECT_EQ(one({op(0), path(b)}), t_);

  std::string folder = dir_.path() + "\\";  // backslashes read as slashes
  // A scan is three operations: 14 opens it and returns a token, 15 returns the next name or 0 at
  // the end, and 16 closes the token.
  lisp_obj token = one({op(14), path(folder)});
  ASSERT_TRUE(lisp::fixnump(token));
  std::set<std::string> names;
  for (;;) {
    lisp_obj name = one({op(15), token});
    if (name == make_fixnum(0)) break;
    // The name arrives as an address in a fixnum; inserting it copies the text, so nothing here
    // depends on how long that buffer stays valid.
    names.insert(reinterpret_cast<const char*>(fixnum_value(name)));
  }
  // Compared as a set because a folder is not read in any fixed order.
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "b.txt"})) << "*.* matches every name";
  EXPECT_EQ(one({op(16), token}), nil_);
  EXPECT_EQ(error_of({op(15), token}), 1) << "a closed scan";
  EXPECT_EQ(one({op(12), path(b)}), t_);

  std::string empty = dir_.file("empty");
  mkdir(empty.c_str(), 0700);
  token = one({op(14), path(empty)});
  names.clear();
  for (lisp_obj name; (name = one({op(15), token})) != make_fixnum(0);)
    names.insert(reinterpret_cast<const char*>(fixnum_value(name)));
  EXPECT_EQ(names, (std::set<std::string>{".", ".."})) << "an empty folder";
  EXPECT_EQ(one({op(15), token}), make_fixnum(0)) << "finished stays finished";
  one({op(16), token});
}

TEST_F(Filesys, SelectReadNeverBlocks) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The table takes over the read end, which operation 3 closes at the end of the test; only the
  // write end is closed directly.
  int p = allocate_pseudofd(uint64_t(fds[0]), pseudofd_crt);
  lisp_bytes buf(8);
  // The write end is open and the pipe is empty, so an ordinary read would block here; nil stands
  // for "no data yet", distinct from a count of 0.
  EXPECT_EQ(one({op(18), make_fixnum(p), buf.ref(), make_fixnum(0), make_fixnum(8)}), nil_) << "nothing to read";
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  EXPECT_EQ(one({op(18), make_fixnum(p), buf.ref(), make_fixnum(0), make_fixnum(8)}), make_fixnum(3));
  // The byte makes the descriptor ready, which the zero-count case needs: the same call on an
  // empty pipe could not tell the two answers apart.
  ASSERT_EQ(write(fds[1], "d", 1), 1);
  EXPECT_EQ(error_of({op(18), make_fixnum(p), buf.ref(), make_fixnum(0), make_fixnum(0)}), -7) << "count 0 when ready";
  close(fds[1]);
  one({op(3), make_fixnum(p)});
}

}  // namespace
