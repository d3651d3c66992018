// Running a peer workload under SBCL beside a benchmark: the workload prints
// one line "ns <value>"; the value is the figure the benchmark compares with.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <string>

// The figure a workload script printed, -1 when SBCL is not installed or the
// script printed none.
inline double sbcl_peer_ns(const std::string& script, const std::string& arguments = "") {
  if (access("/usr/bin/sbcl", X_OK) != 0) return -1;
  std::string cmd = "sbcl --non-interactive --load " + script + " " + arguments + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[256];
  double ns = -1;
  while (fgets(line, sizeof line, p))
    if (std::sscanf(line, "ns %lf", &ns) == 1) break;
  pclose(p);
  return ns;
}
