// The reader of profiler sample files: splits the file into its blocks,
// follows each thread's stream of samples across its blocks, and rebuilds
// every sample's whole stack from the frames it wrote and the outer frames
// of that thread's previous sample. It shares nothing with the writer.
#pragma once
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace sample_file {

struct failure {
  uint64_t byte = 0;   // file offset where the file stops making sense
  std::string reason;
};

// Prints every sample in file order to `out`:
//   thread <id> kind <k> depth <d>:
//     <flags>:<code>:<value>      (d lines, innermost first, lowercase hex,
//                                  "-" for a field the frame does not have)
// Returns true, or false with `why` filled for a corrupt file (what was
// printed before stays printed). `out` may be null (only checking).
bool dump(std::span<const uint8_t> file, FILE* out, failure* why);

}  // namespace sample_file
