// A writer of fasl files, one call per opcode. It keeps its own table of
// opcodes and encodings, written from the format and not shared with the
// kernel's reader, so that a misreading on one side shows up as a test
// failure rather than agreeing with itself.
//
// Invariants: counts use the 0xFFFF escape and package numbers the 0x8000
// escape exactly when the value needs it; after `version(3, ...)` every u16
// and u32 is written least significant byte first (the order the reader
// switches to), and fixnums, raw bytes and section offsets are little-endian
// always; `end_fasl` back-patches the table of contents' length word.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace faslw {

namespace op {
inline constexpr uint8_t nop = 0x00, done = 0x01, nil = 0x02, symbol = 0x03, string = 0x04,
    list = 0x05, list_star = 0x06, symbol_arg = 0x07, code16 = 0x08, ics_flags = 0x09,
    restruct = 0x0A, setcode = 0x0B, setd = 0x0C, setbcode = 0x0D, two_nils = 0x0E,
    evalit = 0x0F, setformals = 0x10, character = 0x11, double_float = 0x12, t = 0x13,
    package = 0x14, single_float = 0x15, vector = 0x16, bignum = 0x17, fixnum = 0x18,
    ratio = 0x19, complex = 0x1A, casemode = 0x1B, nconc = 0x1D, rawvector = 0x1E,
    three_nils = 0x1F, four_nils = 0x20, symget = 0x21, evallispobj = 0x22, comment = 0x23,
    array_header = 0x24, code32 = 0x25, single_float_flag = 0x26, makemacro = 0x27,
    new_bfunction = 0x28, cversion = 0x29, version = 0x2A, setlocal_size = 0x2B,
    contents = 0x2C, setdpl = 0x2D, new_rsfunction = 0x2E, new_wfunction = 0x2F,
    fcnflags = 0x30, double_float_flag = 0x31, begin_symchk = 0x32, end_symchk = 0x33,
    code_unlinked = 0x34, setdtpl = 0x35, funcallit = 0x36, nils = 0x37, fixnum0 = 0x38,
    setgc_info = 0x39, getfunc = 0x3A, integer = 0x3B, gensymget = 0x3C, gc_info = 0x3D,
    cleargsyms = 0x3F, clearsyms = 0x40, gensym = 0x41, wf_prewfunction = 0x43,
    wf_postwfunction = 0x44, wf_precons = 0x45, wf_postcons = 0x46, wf_cons = 0x47,
    pre_lisp_vector = 0x48, post_lisp_vector = 0x49, wf_postarray = 0x4A, wf_postmacro = 0x4B,
    wf_defglobal = 0x4C, wf_deflocal = 0x4D, wf_pop = 0x4E, push_data = 0x4F,
    function_group = 0x51, wf_preclosure = 0x52, wf_postclosure = 0x53, pick = 0x54,
    setcount = 0x55, function_group_noeval = 0x57, ff_patch = 0x58,
    function_group_discard = 0x59;
}  // namespace op

// Header-state bytes.
inline constexpr uint8_t kFaslHeader = 0xF3, kEndOfSequence = 0x1C;

class fasl_writer {
 public:
  // Framing.
  fasl_writer& comment_line(std::string_view text);  // '#' text '\n'
  fasl_writer& header(uint32_t timestamp);
  fasl_writer& done();
  fasl_writer& end_of_sequence();
  // Opens a table of contents of 2 + sections words: the length word is
  // back-patched by end_fasl(); section offsets are given as written.
  fasl_writer& contents(uint32_t packages, std::span<const uint32_t> sections = {});
  // done() after patching the length of the table of contents, if any.
  fasl_writer& end_fasl();
  fasl_writer& version(uint8_t machine, uint16_t fasl_release, uint16_t rs_release,
                       uint16_t machine_code);
  // The version a cold build accepts: machine 0, releases 0x43 and 0x25,
  // machine code 0x4D02.
  fasl_writer& this_machine() { return version(0, 0x43, 0x25, 0x4D02); }

  // Items.
  fasl_writer& opcode(uint8_t code) { return byte(code); }
  fasl_writer& nil() { return byte(op::nil); }
  fasl_writer& t() { return byte(op::t); }
  fasl_writer& symbol(std::string_view utf8, uint32_t package);
  fasl_writer& symbol_arg(std::string_view utf8, uint32_t package, uint32_t argument);
  fasl_writer& string(std::string_view utf8);
  fasl_writer& package(std::string_view utf8);
  fasl_writer& gensym(std::string_view utf8, uint32_t index);
  fasl_writer& cversion(std::string_view utf8);
  fasl_writer& list(uint8_t n) { return byte(op::list).byte(n); }
  fasl_writer& list_star(uint8_t n) { return byte(op::list_star).byte(n); }
  fasl_writer& nils(uint8_t n) { return byte(op::nils).byte(n); }
  fasl_writer& ics_flags(uint8_t f) { return byte(op::ics_flags).byte(f); }
  fasl_writer& casemode(uint8_t v) { return byte(op::casemode).byte(v); }
  // 0x08 when the size fits 16 bits, else 0x25; 0x34 when unlinked.
  fasl_writer& code_vector(std::span<const uint8_t> code, uint32_t sum, bool unlinked = false);
  fasl_writer& character(uint32_t code);
  fasl_writer& double_float(double v, bool flagged = false);
  fasl_writer& single_float(float v, bool flagged = false);
  fasl_writer& fixnum(int64_t v);
  fasl_writer& vector(uint32_t n, uint8_t type) { return byte(op::vector).u32(n).byte(type); }
  fasl_writer& pre_lisp_vector(uint32_t n, uint8_t type) {
    return byte(op::pre_lisp_vector).u32(n).byte(type);
  }
  fasl_writer& post_lisp_vector(uint32_t n) { return byte(op::post_lisp_vector).u32(n); }
  // digits: 32-bit digits, least significant first.
  fasl_writer& bignum(std::span<const uint32_t> digits, uint8_t sign);
  // digits: 16-bit digits, most significant first.
  fasl_writer& integer(std::span<const uint16_t> digits, uint8_t sign);
  fasl_writer& rawvector(uint8_t type, uint32_t elements, std::span<const uint8_t> data);
  fasl_writer& symget(uint32_t i) { return byte(op::symget).count(i); }
  fasl_writer& gensymget(uint32_t i) { return byte(op::gensymget).count(i); }
  fasl_writer& pick(uint32_t d) { return byte(op::pick).count(d); }
  fasl_writer& begin_symchk(uint32_t k) { return byte(op::begin_symchk).count(k); }
  fasl_writer& function(uint8_t opcode, uint16_t n) { return byte(opcode).u16(n); }
  fasl_writer& fcnflags(uint16_t v) { return byte(op::fcnflags).u16(v); }
  fasl_writer& gc_info(uint32_t entries, uint32_t sum, std::span<const uint8_t> bytes);
  fasl_writer& ff_patch(std::span<const uint8_t> bytes);

  // Encodings.
  fasl_writer& byte(uint8_t b) {
    out_.push_back(b);
    return *this;
  }
  fasl_writer& u16(uint16_t v);
  fasl_writer& u32(uint32_t v);
  fasl_writer& count(uint32_t v);
  fasl_writer& package_number(uint32_t v);
  fasl_writer& raw(std::span<const uint8_t> bytes);
  fasl_writer& counted_string(std::string_view utf8);

  const std::vector<uint8_t>& bytes() const { return out_; }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
  bool swap_ = false;
  size_t fasl_start_ = 0;
  size_t length_word_ = 0;  // where the table of contents' length word lies, 0 none
  bool length_swapped_ = false;
};

// Writes bytes to a file; false on failure.
bool write_file(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace faslw
