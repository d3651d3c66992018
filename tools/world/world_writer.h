// The world's start-up fasl and the bundle that holds it as
// sys/startup.fasl: an installer code vector run by funcallit, which puts
// the symbol `start` in the cell of the thread start symbol, and the start
// function bound to `start` by setd, which ends the process with status 40
// on a cold build and 41 after an image restore.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace world {

inline constexpr int kColdStatus = 40, kImageStatus = 41;

// The start-up fasl (boot mode: `start` is a symbol of package 5 in the
// start-up oblist).
std::vector<uint8_t> startup_fasl(uint32_t timestamp = 1);
// The bundle holding it as sys/startup.fasl.
std::vector<uint8_t> startup_bundle(uint32_t timestamp = 1);
// Writes the bundle; false on failure.
bool write_startup_bundle(const std::string& path);

}  // namespace world
