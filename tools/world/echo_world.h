// The echo world: a fasl bundle whose sys/startup.fasl defines a start
// function (echo_code.S) that saves the image on a cold build and, in an
// image session, echoes descriptor 0 line by line, reports each signal
// that interrupts a read, and ends with its count of lines at the end of
// input or a line "q".
#pragma once
#include <string>

namespace echo_world {

inline constexpr int kColdStatus = 40;

// Writes <directory>/files.bu, whose cold build saves to image (an absolute
// path of fewer than 1024 bytes); false on failure.
bool write_bundle(const std::string& directory, const std::string& image);

}  // namespace echo_world
