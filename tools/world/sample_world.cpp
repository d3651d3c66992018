// The sample world's writer (sample_world.h): the code vectors are copied
// from sample_code.S between their labels; the image path is written into
// the room that follows sw_start's code.
#include "tools/world/sample_world.h"

#include <cstring>
#include <span>

#include "tools/fasl/bundle_writer.h"
#include "tools/fasl/fasl_writer.h"

// Builds a start-up fasl in memory and wraps it in a one-entry bundle on disk. write_bundle calls
// startup_fasl first and takes an empty result as failure, so an image path that is too long
// leaves files.bu untouched.
extern "C" const uint8_t sw_install[], sw_install_end[], sw_start[], sw_start_end[], sw_image_name[];

namespace sample_world {

namespace {
// Counts the terminating NUL, so a 1023-character path is the longest accepted. At least this many
// bytes must lie between sw_image_name and sw_start_end, or the memcpy below overruns the copy.
constexpr size_t kNameRoom = 1024;
}

std::vector<uint8_t> startup_fasl(const options& o) {
  if (o.image.size() + 1 > kNameRoom) return {};
  std::vector<uint8_t> start(sw_start, sw_start_end);
  size_t at = size_t(sw_image_name - sw_start);
  std::memcpy(start.data() + at, o.image.c_str(), o.image.size() + 1);
  std::span<const uint8_t> install(sw_install, size_t(sw_install_end - sw_install));
  namespace op = faslw::op;
  // Order matters: the three values pushed first become the start function's constants, and that
  // finished function is then the installer's single constant. An empty prefix is stored as "-".
  return faslw::fasl_writer()
      .header(1)
      .this_machine()
      .fixnum(o.conses)
      .fixnum(o.flags)
      .string(o.prefix.empty() ? "-" : o.prefix)
      .function(op::new_wfunction, 3)
      .code_vector(start, 0)
      .opcode(op::setcode)
      .function(op::new_wfunction, 1)
      .code_vector(install, 0)
      .opcode(op::setcode)
      .opcode(op::funcallit)
      .done()
      .take();
}

bool write_bundle(const std::string& directory, const options& o) {
  std::vector<uint8_t> fasl = startup_fasl(o);
  if (fasl.empty()) return false;
  return faslw::write_file(directory + "/files.bu",
                           faslw::write_bundle({{"sys/startup.fasl", 1, 0, std::move(fasl)}}));
}

}  // namespace sample_world
