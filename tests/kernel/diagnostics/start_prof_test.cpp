// Start-up profiling through the real launcher: a cold build with -Pt or
// -Ps writes a sample file that the reader lists, closed at the exit.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "sample_listing.h"
#include "tools/world/sample_world.h"

namespace {

// Builds a scratch bundle, starts the launcher on it once with each profiling option, and checks
// the samples file both in-process through sample_listing and with the separate sample_dump
// program. Commands go through popen with stderr merged into the captured text and stdin empty;
// the result is the exit status, or -1 if the shell did not exit normally.
int run(const std::string& command, std::string* out) {
  FILE* p = popen((command + " 2>&1 </dev/null").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  int w = pclose(p);
  return WIFEXITED(w) ? WEXITSTATUS(w) : -1;
}

TEST(StartProf, ColdBuildWritesASampleFileTheReaderLists) {
  const char* bin = std::getenv("ZYL_TEST_BIN");
  ASSERT_NE(bin, nullptr);
  char tmpl[] = "/tmp/start_prof_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  sample_world::options o;
  o.conses = 200000;
  o.image = dir + "/sample.hpi";
  ASSERT_TRUE(sample_world::write_bundle(dir, o));
  for (const char* option : {"-Pt", "-Ps"}) {
    SCOPED_TRACE(option);
    // run appends to its string and never clears it, so every command gets a fresh one and a
    // failure prints that command's output alone.
    std::string out;
    int status = run("cd " + dir + " && " + bin + "/lisp -! -build " + option + " samples sizes -B " + dir +
                         "/files.bu",
                     &out);
    EXPECT_EQ(status, 40) << out;
    std::ifstream in(dir + "/samples", std::ios::binary);
    ASSERT_TRUE(in.good());
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_GE(bytes.size(), 4u);  // at least the first thread's last block
    sample_file::failure why;
    bool ok = false;
    std::string listing = diag_test::sample_listing(bytes, &why, &ok);
    EXPECT_TRUE(ok) << why.byte << ": " << why.reason;
    std::string dumped;
    EXPECT_EQ(run(std::string(bin) + "/sample_dump " + dir + "/samples", &dumped), 0) << dumped;
    // The listing must name thread 0 with a kind in the -Ps round only; -Pt just has to list
    // without failure.
    if (std::string(option) == "-Ps") {
      EXPECT_NE(listing.find("thread 0 kind"), std::string::npos) << listing.substr(0, 200);
    }
  }
  std::string ignored;
  run("rm -rf " + dir, &ignored);
}

}  // namespace
