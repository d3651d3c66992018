// The echo world's writer (echo_world.h): the start function is copied from
// echo_code.S between its labels, with the image path written into the room
// that follows its code; sample_code.S's installer binds it.
#include "tools/world/echo_world.h"

#include <cstring>
#include <span>
#include <vector>

#include "tools/fasl/bundle_writer.h"
#include "tools/fasl/fasl_writer.h"

extern "C" const uint8_t sw_install[], sw_install_end[];
extern "C" const uint8_t ew_start[], ew_start_end[], ew_image_name[];

namespace echo_world {

bool write_bundle(const std::string& directory, const std::string& image) {
  std::vector<uint8_t> start(ew_start, ew_start_end);
  size_t at = size_t(ew_image_name - ew_start);
  if (image.size() + 1 > start.size() - at) return false;
  std::memcpy(start.data() + at, image.c_str(), image.size() + 1);
  std::span<const uint8_t> install(sw_install, size_t(sw_install_end - sw_install));
  namespace op = faslw::op;
  std::vector<uint8_t> fasl = faslw::fasl_writer()
                                  .header(1)
                                  .this_machine()
                                  .function(op::new_wfunction, 0)
                                  .code_vector(start, 0)
                                  .opcode(op::setcode)
                                  .function(op::new_wfunction, 1)
                                  .code_vector(install, 0)
                                  .opcode(op::setcode)
                                  .opcode(op::funcallit)
                                  .done()
                                  .take();
  return faslw::write_file(directory + "/files.bu",
                           faslw::write_bundle({{"sys/startup.fasl", 1, 0, std::move(fasl)}}));
}

}  // namespace echo_world
