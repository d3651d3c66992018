// Runs a peer's workload script (SBCL, when installed) and reads the one
// figure it prints as "ns <number>"; -1 when the peer is missing or says
// nothing.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <string>

inline double peer_script_ns(const std::string& command) {
  if (access("/usr/bin/sbcl", X_OK) != 0) return -1;
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return -1;
  char line[256];
  double ns = -1;
  while (fgets(line, sizeof line, p))
    if (std::sscanf(line, "ns %lf", &ns) == 1) break;
  pclose(p);
  return ns;
}
