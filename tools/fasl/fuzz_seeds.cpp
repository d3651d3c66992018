// fasl_fuzz_seeds DIR: writes seed inputs for the fasl and bundle fuzz
// targets, made by our writers: DIR/fasl/* (every item kind, both byte
// orders, symchk sections, several fasls) and DIR/bundle/* (bundles).
#include <cstdio>
#include <string>
#include <vector>

#include "tools/fasl/bundle_writer.h"
#include "tools/fasl/fasl_writer.h"
#include "tools/world/world_writer.h"

using faslw::fasl_writer;
namespace op = faslw::op;

namespace {

// Writes five seed files under the directory named on the command line. items() builds one stream
// of two fasls, a long one with many item kinds and a short one without a table of contents, in
// the byte order its machine argument selects. main() writes that stream in both orders, then the
// startup fasl and bundle, and last a bundle pairing items(0) with the startup fasl.
std::vector<uint8_t> items(uint8_t machine) {
  const uint8_t code[] = {0x48, 0x89, 0xC8, 0xC3, 0x90};
  fasl_writer w;
  w.comment_line("seed").header(7).version(machine, 0x43, 0x25, 0x4D02).contents(3, std::vector<uint32_t>{0, 0, 0});
  w.cversion("compiler 1").casemode(0x02).ics_flags(0);
  // The string mixes UTF-8 sequences of one, two and four bytes, so its count is 11 for seven
  // characters.
  w.symbol("car", 1).symbol_arg("x", 7, 3).string("h\xC3\xA9llo \xF0\x9F\x98\x80").package("pkg");
  // The character code lies above 0xFFFF, so the byte holding bits 16 to 20 is not zero.
  w.gensym("g", 0).gensymget(0).nils(2).list(3).list_star(2).character(0x10041);
  w.double_float(1.5).single_float(2.5f, true).fixnum(-5).integer(std::vector<uint16_t>{1, 2, 3, 4, 5}, 1);
  w.bignum(std::vector<uint32_t>{1, 2}, 0).opcode(op::ratio).fixnum(1).opcode(op::complex);
  w.rawvector(0x62, 4, std::vector<uint8_t>{1, 2, 3, 4}).t().fixnum(1).vector(2, 0x70);
  w.pre_lisp_vector(1, 0x0F).fixnum(3).opcode(op::wf_pop).gc_info(1, 9, std::vector<uint8_t>(64, 1));
  w.function(op::new_wfunction, 0).code_vector(code, 1).opcode(op::setcode).fcnflags(0x10);
  w.begin_symchk(0x78).nil().opcode(op::wf_pop).opcode(op::end_symchk);
  w.opcode(op::wf_precons).opcode(op::wf_deflocal).symget(0).opcode(op::wf_defglobal).pick(2);
  w.ff_patch(std::vector<uint8_t>{1, 2, 3}).opcode(op::evalit).opcode(op::funcallit);
  w.end_fasl().header(8).nil().done().end_of_sequence();
  return w.take();
}

bool put(const std::string& path, const std::vector<uint8_t>& b) {
  if (faslw::write_file(path, b)) return true;
  std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string d = argv[1];
  std::vector<faslw::bundle_entry> two(2);
  two[0].name = "sys/a.fasl";
  two[0].version = 1;
  two[0].fasl = items(0);
  two[1].name = "sys/b.fasl";
  two[1].version = 0x80000000u;  // compares unsigned
  two[1].fasl = world::startup_fasl();
  // The chain stops at the first failed write. The fasl and bundle subdirectories must exist
  // already, since opening a file does not create them.
  bool ok = put(d + "/fasl/items", items(0)) && put(d + "/fasl/items-swapped", items(3)) &&
            put(d + "/fasl/startup", world::startup_fasl()) &&
            put(d + "/bundle/startup", world::startup_bundle()) &&
            put(d + "/bundle/two", faslw::write_bundle(two));
  return ok ? 0 : 1;
}
