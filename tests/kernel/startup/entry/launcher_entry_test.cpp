// End to end: the real launcher loads the real kernel library, hands it the
// session, and the kernel chooses its road by the first argument. The roads
// themselves come later; until then they say so and the process ends with
// the status of a failed start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "child_process.h"

namespace fs = std::filesystem;

namespace {

class LauncherEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("ZYL_TEST_BIN");
    if (!bin) GTEST_SKIP() << "ZYL_TEST_BIN is not set (run through ctest)";
    launcher_ = fs::path(bin) / "lisp";
    if (!fs::exists(launcher_)) GTEST_SKIP() << "no launcher at " << launcher_;
    dir_ = fs::temp_directory_path() / ("launcher_entry_" + std::to_string(getpid()));
    fs::create_directories(dir_ / "home");
    std::ofstream(dir_ / "x.hpi") << "image";
    std::ofstream(dir_ / "home" / "lisp.hpi") << "image";
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  ChildResult Lisp(const std::vector<std::string>& args) {
    return RunProgram(launcher_.string(), args, dir_.c_str());
  }
  fs::path launcher_, dir_;
};

TEST_F(LauncherEntry, FirstArgumentDispatch) {
  std::string home = (dir_ / "home").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> said;
  } cases[] = {
      {{"-I", "x.hpi"}, 255,
       {"The image file's header is corrupted\n",
        "Could not restore the image file:\n    x.hpi.\n"}},
      {{"-Im", "x"}, 255, {"Could not restore the image file:\n    x.hpi.\n"}},
      {{"-I", "nowhere"}, 255, {"Could not find image file nowhere.\n"}},
      {{"-I"}, 1, {"No lisp image to load.\n"}},
      {{"-build"}, 1, {"; 1 fasl-bundle skipping file sys/startup.fasl...\nCould not start lisp build!\n"}},
      {{"-!", "-build"}, 1, {"Allocated 5242880 bytes for new space\n", "Could not start lisp build!\n"}},
      // Anything else takes the image road with the default image.
      {{"-H", home, "-n"}, 255, {"Could not restore the image file:\n    " + home + "/lisp.hpi.\n"}},
      // No default image and nothing typed at the prompt.
      {{"-q"}, 1, {"No lisp image to load.\n"}},
  };
  for (const Case& c : cases) {
    ChildResult result = Lisp(c.args);
    std::string args;
    for (const std::string& a : c.args) args += a + " ";
    ASSERT_FALSE(result.timed_out) << args << "\n" << result.output;
    EXPECT_EQ(result.exit_code, c.status) << args << "\n" << result.output;
    for (const std::string& text : c.said)
      EXPECT_NE(result.output.find(text), std::string::npos)
          << args << ": expected \"" << text << "\" in\n" << result.output;
  }
}

}  // namespace
