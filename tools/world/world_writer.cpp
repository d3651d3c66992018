// The world's start-up fasl and bundle (contract in world_writer.h).
#include "tools/world/world_writer.h"

#include <span>

#include "tools/fasl/bundle_writer.h"
#include "tools/fasl/fasl_writer.h"

extern "C" const uint8_t world_install[], world_install_end[];
extern "C" const uint8_t world_start[], world_start_end[];

namespace world {

namespace op = faslw::op;

std::vector<uint8_t> startup_fasl(uint32_t timestamp) {
  std::span<const uint8_t> install(world_install, size_t(world_install_end - world_install));
  std::span<const uint8_t> start(world_start, size_t(world_start_end - world_start));
  faslw::fasl_writer w;
  w.comment_line("the start-up fasl of the test world").header(timestamp).this_machine().contents(0);
  // (setd start #<start function>)
  w.symbol("start", 5).function(op::new_wfunction, 0).code_vector(start, 0).opcode(op::setcode);
  w.opcode(op::setd);
  // The installer, with the symbol as its constant 0, run once.
  w.symbol("start", 5).function(op::new_wfunction, 1).code_vector(install, 0).opcode(op::setcode);
  w.opcode(op::funcallit);
  w.end_fasl();
  return w.take();
}

std::vector<uint8_t> startup_bundle(uint32_t timestamp) {
  return faslw::write_bundle({{"sys/startup.fasl", timestamp, 0, startup_fasl(timestamp)}});
}

bool write_startup_bundle(const std::string& path) {
  return faslw::write_file(path, startup_bundle());
}

}  // namespace world
