// The fasl lister (contract in fasl_lister.h) and its runtime entries
// scan_fasl(descriptor, print, toc mode) and scan_fasl_name(path, print, toc
// mode), which print through the kernel's message output.
#include "kernel/fasl/fasl_lister.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "global_table.h"
#include "kernel/alloc/vectors.h"
#include "kernel/calls/native_entry.h"
#include "kernel/fasl/fasl_encoding.h"
#include "kernel/fasl/fasl_hook_cells.h"
#include "kernel/fasl/fasl_names.h"
#include "kernel/os/file_layer.h"
#include "kernel/os/kernel_messages.h"
#include "runtime_entry.h"
#include "type_table.h"

namespace {

// The names of the operand-less opcodes.
const char* operandless_name(int c) {
  // item rejects undefined opcodes and handles those with operands before it comes here, so the
  // empty default is reached only if an opcode is added to the defined set without a case or a
  // name.
  switch (c) {
    case 0x00: return "nop";           case 0x02: return "nil";
    case 0x0A: return "restruct";      case 0x0B: return "setcode";
    case 0x0C: return "setd";          case 0x0D: return "setbcode";
    case 0x0E: return "2 nils";        case 0x0F: return "evalit";
    case 0x10: return "setformals";    case 0x13: return "t";
    case 0x19: return "ratio";         case 0x1A: return "complex";
    case 0x1D: return "nconc";         case 0x1F: return "3 nils";
    case 0x20: return "4 nils";        case 0x22: return "evallispobj";
    case 0x24: return "array header";  case 0x27: return "makemacro";
    case 0x2B: return "setlocal_size"; case 0x2D: return "setdpl";
    case 0x33: return "end symchk";    case 0x35: return "setdtpl";
    case 0x36: return "funcallit";     case 0x38: return "fixnum 0";
    case 0x39: return "setgc_info";    case 0x3A: return "getfunc";
    case 0x3F: return "cleargsyms";    case 0x40: return "clearsyms";
    case 0x45: return "wf_precons";    case 0x46: return "wf_postcons";
    case 0x47: return "wf_cons";       case 0x4A: return "wf_postarray";
    case 0x4B: return "wf_postmacro";  case 0x4C: return "wf_defglobal";
    case 0x4D: return "wf_deflocal";   case 0x4E: return "wf_pop";
    case 0x4F: return "push_data";     case 0x51: return "function group";
    case 0x55: return "setcount";      case 0x57: return "function group (no eval)";
    case 0x59: return "function group (discardable)";
    default: return "";
  }
}

// Returned by item when an operand is cut short; run passes it on as the listing's result.
constexpr int kEnd = -1;  // the end of the input inside a fasl

// Lists one input in a single run. The state carried between items is header_, which tells whether
// the next byte starts a fasl or is an opcode, and the decoder's byte order. Each item must
// consume exactly its operands, since the next byte is taken as an opcode.
class lister {
 public:
  lister(fasl_source& in, bool print, bool toc, fasl_list_sink& sink)
      : in_(in), print_(print), toc_(toc), sink_(sink) {}
  fasl_listing run();

 private:
  // The format attribute counts `this` as argument 1. With printing off only the output is dropped
  // and the input is still decoded in full. One call yields at most 255 characters; the rest is
  // cut.
  void out(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (!print_) return;
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    sink_.text(buf);
  }
  bool byte(uint64_t& v) { return d_.byte(v); }
  bool u16(uint64_t& v) { return d_.u16(v); }
  bool u32(uint64_t& v) { return d_.u32(v); }
  bool count(uint64_t& v) { return d_.count(v); }
  // Lengths come from the input and may be any 32-bit number, so they are held against what is
  // left before the position moves.
  bool skip(uint64_t n) { return n <= in_.left() && in_.skip(n); }
  bool comment_tail(bool echo);
  bool counted_string();
  int item(int c);

  fasl_source& in_;
  bool print_, toc_;
  fasl_list_sink& sink_;
  // Bound to in_, so in_ must stay declared before it.
  fasl_decoder d_{in_};
  // An alias, so that setting it in the machine id item changes how the decoder reads everything
  // after it. Nothing sets it back, so it also holds for later fasls in the same input.
  bool& swap_ = d_.swap;
  bool header_ = true;
  fasl_listing result_;
};

// Bytes to the end of the line; a backslash takes the byte after it.
bool lister::comment_tail(bool echo) {
  for (int b = in_.get_char();; b = in_.get_char()) {
    if (b < 0) return false;
    if (echo) out("%c", b);
    if (b == '\n') return true;
    if (b == '\\') {
      // Taken without the newline test, so an escaped line end does not end the comment.
      int n = in_.get_char();
      if (n < 0) return false;
      if (echo) out("%c", n);
    }
  }
}

bool lister::counted_string() {
  uint64_t n, ignored;
  // The layout is a count, one byte that is not shown, then n bytes of text.
  if (!count(n) || !byte(ignored) || n > in_.left()) return false;
  out("size: %d \\\"", int(n));
  // Only the first 50 bytes are kept for display. For n = 120, 50 are read, 70 skipped and dots
  // printed after the text.
  std::vector<uint8_t> shown(std::min<uint64_t>(n, 50));
  if (!in_.read(shown.data(), shown.size()) || !skip(n - shown.size())) return false;
  // c_str makes the display stop at a zero byte in the text; the input position is not affected.
  if (print_) sink_.text(std::string(shown.begin(), shown.end()).c_str());
  if (n > 50) out("...");
  out("\\\" ");
  return true;
}

fasl_listing lister::run() {
  for (;;) {
    int c = in_.get_char();
    if (c < 0) {
      out("\n");
      // Running out of input is a normal end between fasls, so an empty input gives 0, but it is
      // an error once a fasl has begun.
      result_.result = header_ ? 0 : -1;
      return result_;
    }
    out("\ncode: %2d ", c);
    int r;
    if (header_) {
      if (c == '#' || c == 'e') {
        // The result can be ignored: if the comment is cut off, the next get_char meets the end as
        // well and the listing finishes with 0.
        comment_tail(false);
        continue;
      }
      // At this position 0x1C ends the listing successfully, even if bytes follow. Inside a fasl
      // the same byte is an undefined opcode and gives -2.
      if (c == 0x1C) {
        out("\n");
        result_.result = 0;
        return result_;
      }
      uint64_t stamp;
      // Anything else between fasls must be 0xF3 followed by a complete timestamp.
      if (c != 0xF3 || !u32(stamp)) {
        out("\n");
        result_.result = -1;
        return result_;
      }
      out("timestamp: %d", int(uint32_t(stamp)));
      header_ = false;
      continue;
    }
    r = item(c);
    if (r == 1) return result_;  // toc mode answered
    if (r != 0) {
      out("\n");
      result_.result = r;
      return result_;
    }
  }
}

// 0 to go on, 1 when toc mode has its answer, else the listing's result.
int lister::item(int c) {
  // Checked before operands are touched: the length of an unknown item is not known, so the
  // listing cannot continue behind it.
  if (!fasl_defined_opcode(c)) return -2;
  uint64_t a, b, n;
  switch (c) {
    // The next byte is again treated as the start of a fasl, so several may follow one another in
    // one input.
    case 0x01: out("done"); header_ = true; return 0;
    case 0x03: case 0x07:
      out("symbol: ");
      // 0x8000 is the escape for a package number that follows in 32 bits.
      if (!counted_string() || !u16(a) || (a == 0x8000 && !u32(a))) return kEnd;
      out("pkg: %d", int(a));
      // Opcode 0x07 carries one more count than 0x03; it is consumed but not shown.
      if (c == 0x07 && !count(b)) return kEnd;
      return 0;
    case 0x04: out("string: "); return counted_string() ? 0 : kEnd;
    case 0x05: case 0x06:
      if (!byte(n)) return kEnd;
      out(c == 0x05 ? "list: size: %d" : "list*: size: %d", int(n));
      return 0;
    case 0x08: case 0x25: case 0x34:
      // The size is 16 bits for 0x08 and 32 bits for the other two. The sum stands before the code
      // bytes and is printed without being compared with them.
      if (!(c == 0x08 ? u16(n) : u32(n)) || !u32(a) || !skip(n)) return kEnd;
      if (c == 0x25) out("x");
      out("code vec size: %d sum: %d", int(n), int(a));
      return 0;
    case 0x09: if (!byte(a)) return kEnd; out("ICS flags 0x%x", unsigned(a)); return 0;
    case 0x11: if (!u32(a)) return kEnd; out("character: %d", int(a)); return 0;
    case 0x12: case 0x31: out("double float: "); return skip(8) ? 0 : kEnd;
    case 0x14: out("package: "); return counted_string() ? 0 : kEnd;
    case 0x15: case 0x26: out("single float: "); return skip(4) ? 0 : kEnd;
    case 0x16:
      if (!u32(n) || !byte(a)) return kEnd;
      out("vector size: %d code: %d", int(n), int(a));
      return 0;
    case 0x17:
      // The size counts 32-bit digits, so n = 3 skips 12 bytes; opcode 0x3B counts 16-bit ones and
      // skips 2 * n.
      if (!u16(n) || !byte(a) || !skip(4 * n)) return kEnd;
      out("bignum size: %d sign 0x%x", int(n), unsigned(a));
      return 0;
    case 0x18: {
      uint8_t v[8];
      if (!in_.read(v, 8)) return kEnd;
      uint64_t x = 0;
      // Least significant byte first, whatever swap_ says: 05 followed by seven zero bytes gives
      // 5.
      for (int i = 7; i >= 0; --i) x = x << 8 | v[i];
      out("fixnum: %lu", (unsigned long)x);
      return 0;
    }
    case 0x1B: if (!byte(a)) return kEnd; out("casemode: %d", int(a)); return 0;
    case 0x1E:
      // The byte length b, not the element count n, decides how much is skipped.
      if (!byte(a) || !u32(n) || !u32(b) || !skip(b)) return kEnd;
      out("rawvector code %d elements %d bytes%d", int(a), int(n), int(b));
      return 0;
    case 0x21: if (!count(n)) return kEnd; out("symget index %d", int(n)); return 0;
    case 0x23: case 0x65:
      out(" Comment(%c): ", c);
      return comment_tail(true) ? 0 : kEnd;
    case 0x28: case 0x2E: case 0x2F:
      if (!u16(n)) return kEnd;
      out(c == 0x28 ? "new_bfunction constants: %d"
          : c == 0x2E ? "new_rsfunction constants: %d" : "new_wfunction constants: %d", int(n));
      return 0;
    case 0x29: out("cversion: "); return counted_string() ? 0 : kEnd;
    case 0x2A: {
      uint64_t fr, rr, code;
      if (!byte(a)) return kEnd;
      // Must be set before the three fields below, which are already in the new order: bytes 01 00
      // read as 1 with swap_ and as 256 without.
      if (a == 3) swap_ = true;
      if (!u16(fr) || !u16(rr) || !u16(code)) return kEnd;
      out("machine id: byte %d, fasl release %d,", int(a), int(fr));
      out("rs release %d, machine code 0x%x", int(rr), unsigned(code));
      return 0;
    }
    case 0x2C: {
      if (!u16(n) || 4 * n > in_.left()) return kEnd;
      out("table of contents size: %d ints\n", int(n));
      // Outside toc mode the table is skipped like any other data. In toc mode it ends the
      // listing, whatever its size.
      if (!toc_) return skip(4 * n) ? 0 : kEnd;
      result_.toc_found = true;
      result_.toc_five = n == 5;
      // A table of another size is reported as found but not five, which `answer` turns into nil.
      if (n != 5) return 1;
      for (int i = 0; i < 5; ++i) {
        // The first two numbers follow the input's byte order, while the last three are
        // little-endian even when swap_ is off.
        if (i < 2) {
          if (!u32(a)) return kEnd;
        } else if (!d_.le32(a)) {
          return kEnd;
        }
        result_.toc[i] = uint32_t(a);
      }
      return 1;
    }
    case 0x30: if (!u16(a)) return kEnd; out("fcnflags: 0x%x", unsigned(a)); return 0;
    case 0x32: if (!count(a)) return kEnd; out("begin symchk: glob-symbol %d", int(a)); return 0;
    case 0x37: if (!byte(n)) return kEnd; out("%d nils", int(n)); return 0;
    case 0x3B:
      if (!u16(n) || !byte(a) || !skip(2 * n)) return kEnd;
      out("integer size (16-bit): %d sign 0x%x", int(n), unsigned(a));
      return 0;
    case 0x3C: if (!count(n)) return kEnd; out("gensymget index %d", int(n)); return 0;
    case 0x3D:
      // Besides 8 bytes per element there are 56 fixed ones, so n = 2 skips 72. The division test
      // keeps 8 * n + 56 from wrapping round to a small number.
      if (!count(n) || !u32(a) || n > (UINT64_MAX - 56) / 8 || !skip(8 * n + 56)) return kEnd;
      out("gc_info elements: %d sum %d", int(n), int(a));
      return 0;
    case 0x41:
      out("gensym symbol: ");
      if (!counted_string() || !count(n)) return kEnd;
      out("index: %d", int(n));
      return 0;
    case 0x43: case 0x44:
      if (!u16(n)) return kEnd;
      out(c == 0x43 ? "wf_prewfunction constants: %d" : "wf_postwfunction constants: %d", int(n));
      return 0;
    case 0x48:
      if (!u32(n) || !byte(a)) return kEnd;
      out("pre_lisp_vector size %d code %d", int(n), int(a));
      return 0;
    case 0x49: if (!u32(n)) return kEnd; out("post_lisp_vector size %d", int(n)); return 0;
    case 0x52: case 0x53:
      if (!u16(n)) return kEnd;
      out(c == 0x52 ? "wf_preclosure constants: %d" : "wf_postclosure constants: %d", int(n));
      return 0;
    case 0x54: if (!count(n)) return kEnd; out("pick stacked item %d", int(n)); return 0;
    case 0x58: {
      // Tested before the vector is allocated, so its size is bounded by the input that is really
      // there.
      if (!u16(n) || n > in_.left()) return kEnd;
      // Asking for the table of contents must not run the Lisp hook, so the patch is only stepped
      // over.
      if (toc_) return skip(n) ? 0 : kEnd;
      std::vector<uint8_t> bytes(n);
      if (!in_.read(bytes.data(), n)) return kEnd;
      out("ff_patch: size: %d; ", int(n));
      // The sink is called even when printing is off; only the message depends on print_.
      if (sink_.ff_patch(bytes)) out("calling .ub911.");
      return 0;
    }
    default:
      out("%s", operandless_name(c));
      return 0;
  }
}

}  // namespace

fasl_listing fasl_list(fasl_source& in, bool print, bool toc_mode, fasl_list_sink& sink) {
  // A fresh lister for each call, so byte order and header state do not carry over from one input
  // to the next.
  return lister(in, print, toc_mode, sink).run();
}

namespace {

using namespace lisp;

// Prints through the kernel's messages; an ff_patch item's bytes go to the
// Lisp hook as a new byte vector.
class message_sink final : public fasl_list_sink {
 public:
  // root must point to a word that the collector updates, here the entry frame's root word 0,
  // because the vector kept there has to survive the hook call.
  message_sink(uint64_t tb, lisp_obj nil, lisp_obj* root) : tb_(tb), nil_(nil), root_(root) {}
  void text(const char* s) override { zylprintf("%s", s); }
  bool ff_patch(std::span<const uint8_t> bytes) override {
    *root_ = gs_make_svector(tb_, make_fixnum(int64_t(bytes.size())), make_fixnum(TYPE_SHORT_UB8_VECTOR), nil_);
    if (!otherp(*root_)) return false;
    // The bytes come from a C++ vector outside the Lisp heap, so the allocation above cannot have
    // moved them.
    std::memcpy(reinterpret_cast<void*>(*root_ + SHORT_VECTOR_DATA_DISPLACEMENT), bytes.data(), bytes.size());
    lisp_obj hook = lisp_obj(global_cell(nil_, GC_FF_PATCH_HOOK));
    // With no hook defined the new vector is simply left unused, and false keeps the lister from
    // reporting a call.
    if (!hook_defined(nil_, hook)) return false;
    // The root word itself is the one-element argument array.
    zyl_call_lisp(hook, 1, root_, nullptr);
    return true;
  }

 private:
  uint64_t tb_;
  lisp_obj nil_;
  lisp_obj* root_;
};

lisp_obj answer(entry_frame* f, const fasl_listing& l, bool toc_mode, lisp_obj nil) {
  // In toc mode without a table in the input, the caller gets the plain result code, as in a
  // normal listing.
  if (toc_mode && l.toc_found) {
    if (!l.toc_five) return nil;
    set_values(f, {make_fixnum(l.toc[0]), make_fixnum(l.toc[1]), make_fixnum(l.toc[2]),
                   make_fixnum(l.toc[3]), make_fixnum(l.toc[4])}, nil);
    return f->values[0];
  }
  return make_fixnum(l.result);
}

lisp_obj scan_descriptor(entry_frame* f, uint64_t tb, lisp_obj nil, int fd, bool print, bool toc) {
  // Room for five values first: the answer is made of unrooted fixnums.
  if (toc) reserve_values(tb, 5, nil);
  fasl_file_source in(fd);
  // Shares the entry frame's first root word with the sink, so nothing else may use that word
  // while the listing runs.
  message_sink sink(tb, nil, &f->root(0));
  fasl_listing l = fasl_list(in, print, toc, sink);
  return answer(f, l, toc, nil);
}

}  // namespace

extern "C" lisp_obj scan_fasl_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  // Missing arguments or a descriptor that is no fixnum give -1, the same number as a listing that
  // ends too early. The descriptor stays open, since it belongs to the caller.
  if (f->nargs() < 3 || !fixnump(f->arg(0))) return make_fixnum(-1);
  return scan_descriptor(f, tb, nil, int(fixnum_value(f->arg(0))), f->arg(1) != nil, f->arg(2) != nil);
}

extern "C" lisp_obj scan_fasl_name_body(entry_frame* f, uint64_t tb, lisp_obj nil) {
  if (f->nargs() < 3 || !fixnump(f->arg(0))) return make_fixnum(-1);
  // The argument is the address of a C string held in a fixnum, not a Lisp string.
  const char* path = reinterpret_cast<const char*>(fixnum_value(f->arg(0)));
  int64_t opened = cl_open(path, make_fixnum(1), nil, make_fixnum(0));
  if (opened < 0) return make_fixnum(-1);
  int fd = int(fixnum_value(opened));
  lisp_obj r = scan_descriptor(f, tb, nil, fd, f->arg(1) != nil, f->arg(2) != nil);
  // This entry opened the descriptor itself, so unlike scan_fasl it also closes it, after the
  // answer has been built.
  cl_close(fd);
  return r;
}
