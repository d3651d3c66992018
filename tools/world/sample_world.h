// The sample world: a fasl bundle whose sys/startup.fasl defines the
// world's start function (sample_code.S) with its counts and flags as
// function constants and the image's path in its code vector.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sample_world {

struct options {
  int64_t conses = 200000;  // list length: several scavenges of the default new space
  // bit 0: an image session saves again before it ends; bit 1: it prints
  // the TSC its first instruction read and ends at once; bit 2: the cold
  // build saves into a page-file store, kept until its standard input ends;
  // bit 3: the cold build saves through the prefix file named by prefix.
  int64_t flags = 0;
  std::string image;        // path the world saves itself to
  std::string prefix;       // prefix file a save with flag bit 3 copies first
};

// The start-up fasl's bytes; empty when the image path does not fit.
std::vector<uint8_t> startup_fasl(const options& o);
// Writes <directory>/files.bu holding sys/startup.fasl; false on failure.
bool write_bundle(const std::string& directory, const options& o);

}  // namespace sample_world
