// The fasl reader (contract in fasl_scan.h). One call reads the whole
// source: header state -> items -> end of fasl, until end of input, 0x1C in
// header state or a result. The byte order flag, the release-differs flag,
// the deferred release code, the symchk depth and the tables' high-water
// marks carry over from one fasl to the next within the call; the abstract
// operand stack, the fill indexes and the ICS flags restart at each header.
#include "kernel/fasl/fasl_scan.h"

#include "kernel/fasl/fasl_encoding.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "type_table.h"

namespace {

constexpr int kContinue = -1;

enum : uint8_t {
  op_nop = 0x00, op_done = 0x01, op_nil = 0x02, op_symbol = 0x03, op_string = 0x04,
  op_list = 0x05, op_list_star = 0x06, op_symbol_arg = 0x07, op_code16 = 0x08, op_ics = 0x09,
  op_restruct = 0x0A, op_setcode = 0x0B, op_setd = 0x0C, op_setbcode = 0x0D, op_2nils = 0x0E,
  op_evalit = 0x0F, op_setformals = 0x10, op_character = 0x11, op_double = 0x12, op_t = 0x13,
  op_package = 0x14, op_single = 0x15, op_vector = 0x16, op_bignum = 0x17, op_fixnum = 0x18,
  op_ratio = 0x19, op_complex = 0x1A, op_casemode = 0x1B, op_nconc = 0x1D, op_rawvector = 0x1E,
  op_3nils = 0x1F, op_4nils = 0x20, op_symget = 0x21, op_evallispobj = 0x22, op_comment = 0x23,
  op_array_header = 0x24, op_code32 = 0x25, op_single_flag = 0x26, op_makemacro = 0x27,
  op_bfunction = 0x28, op_cversion = 0x29, op_version = 0x2A, op_setlocal_size = 0x2B,
  op_contents = 0x2C, op_setdpl = 0x2D, op_rsfunction = 0x2E, op_wfunction = 0x2F,
  op_fcnflags = 0x30, op_double_flag = 0x31, op_begin_symchk = 0x32, op_end_symchk = 0x33,
  op_code_unlinked = 0x34, op_setdtpl = 0x35, op_funcallit = 0x36, op_nils = 0x37,
  op_fixnum0 = 0x38, op_setgc_info = 0x39, op_getfunc = 0x3A, op_integer = 0x3B,
  op_gensymget = 0x3C, op_gc_info = 0x3D, op_cleargsyms = 0x3F, op_clearsyms = 0x40,
  op_gensym = 0x41, op_prewfunction = 0x43, op_postwfunction = 0x44, op_precons = 0x45,
  op_postcons = 0x46, op_cons = 0x47, op_pre_vector = 0x48, op_post_vector = 0x49,
  op_postarray = 0x4A, op_postmacro = 0x4B, op_defglobal = 0x4C, op_deflocal = 0x4D,
  op_pop = 0x4E, op_push_data = 0x4F, op_fgroup = 0x51, op_preclosure = 0x52,
  op_postclosure = 0x53, op_pick = 0x54, op_setcount = 0x55, op_fgroup_noeval = 0x57,
  op_ff_patch = 0x58, op_fgroup_discard = 0x59, op_comment2 = 0x65,
};

constexpr int kHeaderByte = 0xF3, kSequenceEnd = 0x1C;
constexpr uint64_t kSourceDebugSection = 0x7C;

using K = fasl_kind;

// Kinds a filling opcode accepts; `any` always passes (the loader checks).
constexpr bool is_function(K k) { return k == K::any || k == K::function; }
constexpr bool is_symbol(K k) { return k == K::any || k == K::symbol || k == K::nil || k == K::t; }
constexpr bool is_code_or_nil(K k) { return k == K::any || k == K::code_vector || k == K::nil; }
constexpr bool is_callable(K k) {
  return is_function(k) || k == K::closure || k == K::symbol;
}

class reader {
 public:
  reader(fasl_source& in, const fasl_world_view& w, fasl_visitor& v) : in_(in), w_(w), v_(v) {}
  int run();
  int one(fasl_item_context& cx);

 private:
  // Primitive encodings (fasl_encoding.h).
  bool byte(uint64_t& out) { return d_.byte(out); }
  bool u16(uint64_t& out) { return d_.u16(out); }
  bool u32(uint64_t& out) { return d_.u32(out); }
  bool le32(uint64_t& out) { return d_.le32(out); }
  bool count(uint64_t& out) { return d_.count(out); }
  bool package_number(uint64_t& out) { return d_.package_number(out); }

  // Reads n bulky bytes into the scratch when the item acts, else skips them.
  // A count the input cannot back is corrupt.
  int bulk(uint64_t n, bool keep) {
    if (n > in_.left()) return fasl_corrupt;
    if (!keep) return in_.skip(n) ? kContinue : fasl_eof_inside;
    scratch_.resize(n);
    return in_.read(scratch_.data(), n) ? kContinue : fasl_eof_inside;
  }
  // A counted string: the count, the ignored byte, the UTF-8 bytes (kept in
  // the scratch, always: package numbers and names are checked even when the
  // item is dropped).
  int counted_string(uint64_t& n) {
    uint64_t ignored;
    if (!count(n) || !byte(ignored)) return fasl_eof_inside;
    int r = bulk(n, true);
    if (r != kContinue) return r;
    return fasl_utf8_to_unicode(nullptr, scratch_.data(), n) < 0 ? fasl_corrupt : kContinue;
  }

  // The abstract operand stack.
  bool can_pop(uint64_t n) const { return n <= stack_.size(); }
  K pop() {
    K k = stack_.back();
    stack_.pop_back();
    return k;
  }
  void push(K k) { stack_.push_back(k); }
  K top() const { return stack_.back(); }

  int visit(const fasl_item& it) {
    int r = v_.item(it);
    return r ? r : kContinue;
  }
  int header_state(int c);
  int item(int c, uint64_t position);
  int act(fasl_item& it);
  int end_fasl(const char* event = "ff_done") {
    section_selected_ = false;
    ics_ = 0;
    in_header_ = true;
    if (depth_ == 0) load_ = true;
    stack_.clear();
    gsym_fill_ = lsym_fill_ = 0;
    v_.fasl_end();
    if (pass_ != 0) {
      // The event ends the pass: the same fasl is read again from its header.
      v_.pass_ends(event, pass_);
      pass_ = pass_ == 1 ? 2 : 0;
      rereading_ = true;
      if (!in_.seek(fasl_start_)) return fasl_corrupt;
    }
    return kContinue;
  }
  // Whether an item acts in the current pass.
  bool acts_in_pass(uint8_t c) const {
    return pass_ == 0 || c == op_code16 || c == op_code32 || (pass_ == 1 && c == op_funcallit);
  }
  bool loading_from_ics() const { return ics_ == 0 || (ics_ & 2); }
  int version_record();
  int table_of_contents(uint64_t fasl_start, uint64_t& packages);
  int function_opcode_check() {
    return deferred_ ? deferred_ + 8 : kContinue;
  }

  fasl_source& in_;
  const fasl_world_view& w_;
  fasl_visitor& v_;
  std::vector<uint8_t> scratch_;
  std::vector<K> stack_;
  fasl_item item_;
  fasl_decoder d_{in_};
  bool& swap_ = d_.swap;
  bool in_header_ = true, load_ = true, release_differs_ = false;
  int deferred_ = 0;
  uint64_t ics_ = 0, depth_ = 0, machine_id_ = 0;
  uint64_t fasl_start_ = 0;
  bool have_end_ = false;
  int pass_ = 0;
  bool rereading_ = false;
  bool section_selected_ = false;
  uint64_t fasl_end_ = 0;
  // Package table: its size (from the table of contents), fill index and the
  // entries ever stored; local symbol table: fill index and entries stored.
  uint64_t gsym_size_ = 0, gsym_fill_ = 0, gsym_seen_ = 0;
  uint64_t lsym_fill_ = 0, lsym_seen_ = 0;
};

int reader::run() {
  for (;;) {
    uint64_t position = in_.tell();
    int c = in_.get_char();
    int r;
    if (c < 0) {
      if (!in_header_) return fasl_eof_inside;
      return release_differs_ ? fasl_release_differs : fasl_ok;
    }
    if (!in_header_) v_.opcode_read(c, position, ics_);
    r = in_header_ ? header_state(c) : item(c, position);
    if (r != kContinue) return r;
  }
}

// Skips a comment line; the opening byte is already read.
void skip_comment(fasl_source& in) {
  for (int c = in.get_char(); c >= 0 && c != '\n'; c = in.get_char())
    if (c == '\\' && in.get_char() < 0) return;
}

int reader::header_state(int c) {
  ics_ = 0;
  if (depth_ == 0) load_ = true;
  switch (c) {
    case '#':
    case 'e':
      skip_comment(in_);
      return kContinue;
    case kSequenceEnd:
      return release_differs_ ? fasl_release_differs : fasl_ok;
    case kHeaderByte: {
      fasl_start_ = in_.tell() - 1;
      have_end_ = false;
      gsym_fill_ = lsym_fill_ = 0;
      stack_.clear();
      uint64_t stamp;
      if (!u32(stamp)) return fasl_eof_inside;
      in_header_ = false;
      v_.header(uint32_t(stamp), fasl_start_);
      if (rereading_ || w_.isolated) {
        if (!rereading_) pass_ = 1;
        rereading_ = false;
        v_.pass_begins(pass_);
      }
      return kContinue;
    }
    default:
      return fasl_not_fasl;
  }
}

int reader::version_record() {
  uint64_t m, fr, rr, code;
  if (!byte(m)) return fasl_eof_inside;
  if (m == 3) swap_ = true;
  if (!u16(fr) || !u16(rr) || !u16(code)) return fasl_eof_inside;
  machine_id_ = m;
  if (m == 0) {
    if ((code & 0xFFF) != 0xD02) return fasl_machine_mismatch;
    if ((code & 0x1000) && !(code & 0x2000)) return fasl_feature_pair;
    if (!w_.feature_relax && !(code & 0x4000)) return fasl_feature_refused;
  }
  if (fr < w_.fasl_low || fr > w_.fasl_high) {
    if (m == 0) return fasl_release_range;
    deferred_ = fasl_release_range;
  }
  if (fr != w_.fasl_high) release_differs_ = true;
  if (rr < w_.rs_low || rr > w_.rs_high) {
    if (m == 0) return fasl_rs_release_range;
    if (deferred_ != fasl_release_range) deferred_ = fasl_rs_release_range;
  }
  return kContinue;
}

int reader::table_of_contents(uint64_t fasl_start, uint64_t& packages) {
  uint64_t n, length, offset, selected = 0;
  bool have_selected = false;
  if (!u16(n)) return fasl_eof_inside;
  // Words 0 and 1 are the fasl's length and its package count; a table of
  // fewer than two words cannot say where the fasl ends.
  if (n < 2 || 4 * n > in_.left()) return fasl_corrupt;
  if (!u32(length) || !u32(packages)) return fasl_eof_inside;
  // Each package-table entry comes from an item of the fasl: a count above
  // its length would only size a table nothing can fill.
  if (packages > length) return fasl_corrupt;
  for (uint64_t i = 2; i < n; ++i) {
    if (!le32(offset)) return fasl_eof_inside;
    if (w_.section >= 0 && i - 2 == uint64_t(w_.section)) {
      selected = offset;
      have_selected = true;
    }
  }
  // The fasl's end must lie within the input and after this table.
  if (length > in_.tell() - fasl_start + in_.left() || fasl_start + length < in_.tell())
    return fasl_corrupt;
  fasl_end_ = fasl_start + length;
  have_end_ = true;
  gsym_size_ = std::max(gsym_size_, packages);
  if (!have_selected) return kContinue;  // nothing selected: the fasl loads whole
  depth_ = 0;
  gsym_fill_ = lsym_fill_ = 0;
  if (selected == 0) {
    // The section is absent: the fasl ends here.
    if (!in_.seek(fasl_end_)) return fasl_corrupt;
    return end_fasl();
  }
  // The section must lie ahead, inside the fasl: no seek goes back.
  if (fasl_start + selected < in_.tell() || fasl_start + selected > fasl_end_) return fasl_corrupt;
  load_ = loading_from_ics();
  section_selected_ = true;
  return in_.seek(fasl_start + selected) ? kContinue : fasl_corrupt;
}

int reader::item(int c, uint64_t position) {
  if (!fasl_defined_opcode(c)) return fasl_undefined_opcode;
  // One record reused, its fields reset one by one: clearing a fresh one
  // whole cost more than many an item's work.
  fasl_item& it = item_;
  it.opcode = uint8_t(c);
  it.position = position;
  it.n = it.a = it.b = it.index = 0;
  it.loading = true;
  it.swapped = false;
  it.source = nullptr;
  it.pass = 0;
  it.bytes = {};
  uint64_t x;
  int r;
  // Operands first: every item consumes exactly its operands whether or
  // not it acts.
  switch (c) {
    case op_nop:
      return kContinue;
    case op_done:
      return end_fasl();
    case op_comment:
    case op_comment2: {
      // The byte after the opcode belongs to the comment whatever it is.
      if (in_.get_char() < 0) return fasl_eof_inside;
      for (int b = in_.get_char(); b != '\n'; b = in_.get_char()) {
        if (b < 0) return fasl_eof_inside;
        if (b == '\\' && in_.get_char() < 0) return fasl_eof_inside;
      }
      return kContinue;
    }
    case op_ics:
      if (!byte(x)) return fasl_eof_inside;
      ics_ = x;
      if (depth_ == 0) load_ = loading_from_ics();
      return kContinue;
    case op_casemode:
      if (!byte(it.n)) return fasl_eof_inside;
      return visit(it);
    case op_version:
      return version_record();
    case op_contents:
      if ((r = table_of_contents(fasl_start_, it.n)) != kContinue) return r;
      return visit(it);
    case op_cversion:
      if ((r = counted_string(it.n)) != kContinue) return r;
      it.a = machine_id_;
      it.bytes = std::span<const uint8_t>(scratch_.data(), it.n);
      return visit(it);
    case op_begin_symchk: {
      if (!count(x)) return fasl_eof_inside;
      if (depth_ > 0) {
        ++depth_;
        return kContinue;
      }
      bool dropped = w_.section_dropped && w_.section_dropped(x, w_.cx) != 0;
      if (!dropped) return kContinue;
      if (x == kSourceDebugSection) {
        // Ends the fasl at the end its table of contents gave.
        if (!have_end_) return fasl_corrupt;
        if (!in_.seek(fasl_end_)) return fasl_corrupt;
        return end_fasl("ff_beginsymchk (for *load-source-debug-info*)");
      }
      depth_ = 1;
      load_ = false;
      return kContinue;
    }
    case op_end_symchk:
      if (depth_ > 0 && --depth_ == 0) load_ = loading_from_ics();
      else if (depth_ == 0 && section_selected_) {
        // The selected section's end ends the fasl.
        if (!in_.seek(fasl_end_)) return fasl_corrupt;
        return end_fasl("ff_endsymchk");
      }
      return kContinue;
    case op_ff_patch:
      if (!u16(x)) return fasl_eof_inside;
      return bulk(x, false);
    case op_cleargsyms:
      gsym_fill_ = 0;
      return kContinue;
    case op_clearsyms:
      lsym_fill_ = 0;
      return kContinue;
    case op_symbol:
    case op_symbol_arg: {
      if ((r = counted_string(it.n)) != kContinue) return r;
      if (!package_number(it.a)) return fasl_eof_inside;
      if (c == op_symbol_arg && !count(it.b)) return fasl_eof_inside;
      // The package number is checked before the load test.
      if (!w_.boot_mode) {
        uint64_t p = it.a;
        bool fixed = p == 0 || p == 1 || p == 2 || p == 5 || p == 7 || p == 9;
        bool table = p <= 0xFFFF && (p & 0x8000) && p != 0x8000 && 0xFFFF - p < gsym_seen_;
        if (!fixed && !table) return fasl_bad_package;
      }
      break;
    }
    case op_string:
    case op_package:
      if ((r = counted_string(it.n)) != kContinue) return r;
      break;
    case op_gensym:
      if ((r = counted_string(it.n)) != kContinue) return r;
      if (!count(it.a)) return fasl_eof_inside;
      break;
    case op_list:
    case op_list_star:
    case op_nils:
      if (!byte(it.n)) return fasl_eof_inside;
      break;
    case op_code16:
    case op_code32:
    case op_code_unlinked:
      if (!(c == op_code16 ? u16(it.n) : u32(it.n)) || !u32(it.a)) return fasl_eof_inside;
      if (load_ && v_.reads_code()) {
        // The visitor takes the code straight from the source.
        if (it.n > in_.left()) return fasl_corrupt;
        it.swapped = swap_;
        it.pass = pass_;
        it.source = &in_;
        uint64_t end = in_.tell() + it.n;
        if ((r = act(it)) != kContinue) return r;
        if (in_.tell() > end) return fasl_corrupt;
        return in_.tell() == end || in_.skip(end - in_.tell()) ? kContinue : fasl_eof_inside;
      }
      if ((r = bulk(it.n, load_)) != kContinue) return r;
      break;
    case op_character: {
      uint64_t lo;
      if (!byte(it.a) || !byte(it.b) || !u16(lo)) return fasl_eof_inside;
      it.n = lo | it.a << 16 | it.b << 21;
      break;
    }
    case op_double:
    case op_double_flag:
    case op_fixnum:
      if ((r = bulk(8, load_)) != kContinue) return r;
      break;
    case op_single:
    case op_single_flag:
      if ((r = bulk(4, load_)) != kContinue) return r;
      break;
    case op_vector:
    case op_pre_vector:
      if (!u32(it.n) || !byte(it.a)) return fasl_eof_inside;
      if (it.a == 0x0F) it.a = 0x8F;
      if (!lisp::simple_vector_type_p(uint8_t(it.a)) && !lisp::valid_type_code_p(uint8_t(it.a)))
        return fasl_corrupt;
      break;
    case op_post_vector:
      if (!u32(it.n)) return fasl_eof_inside;
      break;
    case op_bignum:
      if (!u16(it.n) || !byte(it.a)) return fasl_eof_inside;
      if ((r = bulk(4 * it.n, load_)) != kContinue) return r;
      break;
    case op_integer:
      if (!u16(it.n) || !byte(it.a)) return fasl_eof_inside;
      if (it.n == 0) return fasl_corrupt;
      if ((r = bulk(2 * it.n, load_)) != kContinue) return r;
      break;
    case op_rawvector: {
      if (!byte(it.a) || !u32(it.n) || !u32(it.b)) return fasl_eof_inside;
      if (it.a == 0x0F) it.a = 0x8F;
      const lisp::type_info& ti = lisp::type_info_of(uint8_t(it.a));
      if (!lisp::simple_vector_type_p(uint8_t(it.a)) || ti.element_bits == 0) return fasl_corrupt;
      unsigned __int128 data = ((unsigned __int128)(it.n + ti.extra_units) * ti.element_bits + 7) / 8;
      if (it.b > data) return fasl_corrupt;
      if ((r = bulk(it.b, load_)) != kContinue) return r;
      break;
    }
    case op_symget:
    case op_gensymget:
    case op_pick:
      if (!count(it.n)) return fasl_eof_inside;
      break;
    case op_gc_info: {
      if (!count(it.n) || !u32(it.a)) return fasl_eof_inside;
      if (in_.left() < 56 || it.n > (in_.left() - 56) / 8) return fasl_corrupt;
      if ((r = bulk(8 * it.n + 56, load_)) != kContinue) return r;
      break;
    }
    case op_bfunction:
    case op_rsfunction:
    case op_wfunction:
      if (!u16(it.n)) return fasl_eof_inside;
      // A deferred release error ends the load at the first function
      // opcode, whatever the load flag.
      if ((r = function_opcode_check()) != kContinue) return r;
      break;
    case op_prewfunction:
    case op_postwfunction:
    case op_preclosure:
    case op_postclosure:
    case op_fcnflags:
      if (!u16(it.n)) return fasl_eof_inside;
      break;
    default:
      break;  // no operands
  }
  it.bytes = std::span<const uint8_t>(scratch_.data(), scratch_.size());
  it.swapped = swap_;
  it.pass = pass_;
  return act(it);
}

// The effect on the abstract stack and tables, then the visitor.
int reader::act(fasl_item& it) {
  const uint8_t c = it.opcode;
  // N items act in the normal pass whatever the load flag.
  if (c == op_package || c == op_gensym) {
    if (gsym_fill_ >= gsym_size_) return fasl_corrupt;
    it.index = gsym_fill_;
    it.loading = c == op_package ? depth_ == 0 : load_;
    gsym_seen_ = std::max(gsym_seen_, ++gsym_fill_);
    if (c == op_gensym && load_) push(K::symbol);
    return pass_ ? kContinue : visit(it);
  }
  if (!load_) return kContinue;

  // with(n, step): n items must be on the stack; step pops and pushes and
  // answers whether the kinds it met are the ones the opcode fills.
  auto with = [&](uint64_t n, auto&& step) { return can_pop(n) && step() ? kContinue : fasl_corrupt; };
  auto drop = [&](uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) pop();
    return true;
  };
  auto replace = [&](uint64_t n, K k) {
    drop(n);
    push(k);
    return true;
  };
  auto top_is = [&](K k) { return top() == K::any || top() == k; };
  int r = kContinue;
  switch (c) {
    case op_nil: push(K::nil); break;
    case op_t: push(K::t); break;
    case op_2nils: case op_3nils: case op_4nils: case op_nils: {
      uint64_t n = c == op_2nils ? 2 : c == op_3nils ? 3 : c == op_4nils ? 4 : it.n;
      for (uint64_t i = 0; i < n; ++i) push(K::nil);
      break;
    }
    case op_symbol: case op_symbol_arg: push(K::symbol); break;
    case op_string: push(K::string); break;
    case op_code16: case op_code32: case op_code_unlinked: push(K::code_vector); break;
    case op_character: push(K::character); break;
    case op_double: case op_double_flag: case op_single: case op_single_flag:
    case op_fixnum: case op_fixnum0: case op_bignum: case op_integer:
      push(K::number);
      break;
    case op_pre_vector: case op_rawvector: push(K::vector); break;
    case op_gc_info: push(K::gc_info); break;
    case op_precons: push(K::cons); break;
    case op_list: r = with(it.n, [&] { return replace(it.n, it.n ? K::cons : K::nil); }); break;
    case op_list_star: r = with(it.n, [&] { return it.n < 2 || replace(it.n, K::cons); }); break;
    case op_vector: r = with(it.n, [&] { return replace(it.n, K::vector); }); break;
    case op_post_vector: r = with(it.n + 1, [&] { return top_is(K::vector) && replace(it.n + 1, K::vector); }); break;
    case op_ratio: case op_complex: r = with(2, [&] { return replace(2, K::number); }); break;
    case op_cons: r = with(2, [&] { return replace(2, K::cons); }); break;
    case op_postarray: r = with(2, [&] { return replace(2, K::array_header); }); break;
    case op_array_header: r = with(7, [&] { return replace(7, K::array_header); }); break;
    case op_makemacro: r = with(1, [&] { return replace(1, K::function); }); break;
    case op_evallispobj: r = with(1, [&] { return replace(1, K::any); }); break;
    case op_prewfunction: r = with(3, [&] { return replace(3, K::function); }); break;
    case op_bfunction: case op_rsfunction: case op_wfunction:
      r = with(it.n, [&] { return replace(it.n, K::function); });
      break;
    case op_preclosure: r = with(1, [&] { return replace(1, K::closure); }); break;
    case op_setcode: case op_setbcode:
      r = with(2, [&] { return is_code_or_nil(pop()) && is_function(top()); });
      break;
    case op_setd: case op_setdpl: case op_push_data:
      r = with(2, [&] { return drop(1) && is_symbol(pop()); });
      break;
    case op_evalit: r = with(1, [&] { return is_symbol(pop()); }); break;
    case op_funcallit: r = with(1, [&] { return is_callable(pop()); }); break;
    case op_restruct: r = with(1, [] { return true; }); break;
    case op_setformals: case op_setlocal_size: case op_setgc_info: case op_setcount:
      r = with(2, [&] { return drop(1) && is_function(top()); });
      break;
    case op_fcnflags: r = with(1, [&] { return is_function(top()); }); break;
    case op_nconc: r = with(2, [&] { return drop(1) && top_is(K::cons); }); break;
    case op_getfunc: r = with(1, [&] { return is_symbol(pop()) && replace(0, K::function); }); break;
    case op_setdtpl: case op_postmacro:
      r = with(2, [&] {
        K x = pop();
        return drop(1) && is_function(x) && replace(0, x);
      });
      break;
    case op_postwfunction:
      r = with(it.n + 2, [&] { return is_function(top()) && replace(it.n + 2, K::function); });
      break;
    case op_postcons: r = with(3, [&] { return top_is(K::cons) && replace(3, K::cons); }); break;
    case op_postclosure:
      r = with(it.n + 3, [&] { return top_is(K::closure) && replace(it.n + 3, K::closure); });
      break;
    case op_pop: case op_fgroup: case op_fgroup_noeval: case op_fgroup_discard:
      r = with(1, [&] { return drop(1); });
      break;
    case op_defglobal:
      r = with(1, [&] { return gsym_fill_ < gsym_size_; });
      it.index = gsym_fill_;
      if (r == kContinue) gsym_seen_ = std::max(gsym_seen_, ++gsym_fill_);
      break;
    case op_deflocal:
      r = with(1, [] { return true; });
      it.index = lsym_fill_;
      if (r == kContinue) lsym_seen_ = std::max(lsym_seen_, ++lsym_fill_);
      break;
    case op_symget: r = it.n < lsym_seen_ ? (push(K::any), kContinue) : fasl_corrupt; break;
    case op_gensymget: r = it.n < gsym_seen_ ? (push(K::any), kContinue) : fasl_corrupt; break;
    case op_pick:
      r = it.n < stack_.size() ? (push(stack_[stack_.size() - 1 - it.n]), kContinue) : fasl_corrupt;
      break;
    default:
      break;
  }
  if (r != kContinue || !acts_in_pass(c)) return r;
  return visit(it);
}

}  // namespace

int fasl_read(fasl_source& in, const fasl_world_view& world, fasl_visitor& visitor) {
  reader r(in, world, visitor);
  return r.run();
}

// Outside a fasl the stack's kinds are unknown, and every package table
// entry may have been stored.
int reader::one(fasl_item_context& cx) {
  swap_ = cx.swap;
  load_ = cx.load;
  pass_ = cx.pass;
  machine_id_ = cx.machine_id;
  release_differs_ = cx.release_differs;
  deferred_ = cx.deferred;
  in_header_ = false;
  stack_.assign(cx.stack_depth, K::any);
  gsym_size_ = gsym_seen_ = cx.package_size;
  gsym_fill_ = cx.package_fill;
  int r = item(cx.opcode, in_.tell());
  cx.swap = swap_;
  cx.machine_id = machine_id_;
  cx.release_differs = release_differs_;
  cx.deferred = deferred_;
  cx.package_fill = gsym_fill_;
  return r == kContinue ? fasl_ok : r;
}

int fasl_read_item(fasl_source& in, const fasl_world_view& world, fasl_visitor& visitor,
                   fasl_item_context& cx) {
  reader r(in, world, visitor);
  return r.one(cx);
}

int64_t fasl_utf8_to_unicode(char16_t* dst, const uint8_t* bytes, uint64_t n) {
  int64_t units = 0;
  uint64_t i = 0;
  while (i < n) {
    // Sixteen, then eight ASCII bytes at a time: one unit each.
    for (; i + 16 <= n; i += 16, units += 16) {
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
      if (_mm_movemask_epi8(b)) break;
      if (dst) {
        __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + units), _mm_unpacklo_epi8(b, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + units + 8), _mm_unpackhi_epi8(b, zero));
      }
    }
    for (uint64_t word; i + 8 <= n; i += 8, units += 8) {
      std::memcpy(&word, bytes + i, 8);
      if (word & 0x8080808080808080ULL) break;
      if (dst)
        for (int k = 0; k < 8; ++k) dst[units + k] = char16_t(bytes[i + k]);
    }
    if (i >= n) break;
    uint8_t lead = bytes[i];
    uint64_t more = lead < 0x80 ? 0 : (lead & 0xF0) == 0xF0 ? 3 : (lead & 0xE0) == 0xE0 ? 2 : 1;
    if (more && i + more >= n) return -1;
    uint32_t cp = more == 0 ? lead : more == 1 ? (lead & 0x1F) : more == 2 ? (lead & 0x0F) : (lead & 0x07);
    for (uint64_t k = 1; k <= more; ++k) cp = cp << 6 | (bytes[i + k] & 0x3F);
    i += more + 1;
    if (more == 3) {
      // Above 0xFFFF: a surrogate pair, the high unit first.
      uint32_t v = cp - 0x10000;
      if (dst) {
        dst[units] = char16_t(0xD800 | ((v >> 10) & 0x3FF));
        dst[units + 1] = char16_t(0xDC00 | (v & 0x3FF));
      }
      units += 2;
    } else {
      if (dst) dst[units] = char16_t(cp);
      ++units;
    }
  }
  return units;
}
