// The program `lisp` run as a child process against stand-in kernel libraries
// (stub_kernel.cpp): what lisp_init receives, refused kernels, exit status,
// the start-up file, the interrupt, bad input, and the hosted start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

std::string bin(const std::string& name) { return test_bin_dir() + "/" + name; }
// A variant such as "dump" becomes the path zylstub_dump.so in the test program directory.
std::string stub(const char* variant) { return bin(std::string("zylstub_") + variant + ".so"); }

// Builds the environment for a run against one stub. The map comes by value, so callers can pass a
// literal. ZYL_SHLIB_NAME is assigned last and replaces any value they put there.
std::map<std::string, std::string> with_stub(const char* variant,
                                             std::map<std::string, std::string> more = {}) {
  more["ZYL_SHLIB_NAME"] = stub(variant);
  return more;
}

// Rebuilds the argument vector from the fields argc, argv[0], argv[1] and so on. A dump without
// argc gives an empty vector, while an argc larger than the argv fields present makes at() throw,
// so a cut-off dump fails the test and is not compared as a shorter list.
std::vector<std::string> dump_argv(const std::map<std::string, std::string>& f) {
  std::vector<std::string> argv;
  int argc = f.count("argc") ? std::stoi(f.at("argc")) : 0;
  for (int i = 0; i < argc; ++i) argv.push_back(f.at("argv[" + std::to_string(i) + "]"));
  return argv;
}

// mkdtemp writes the chosen name over the X's, so the template must be a writable array. An empty
// result means failure; on success the caller has to remove the directory.
std::string make_temp_dir() {
  char dir[] = "/tmp/zyl-launcher-XXXXXX";
  return mkdtemp(dir) ? dir : "";
}

TEST(LauncherRun, HandsTheKernelItsTwelveArguments) {
  child_result r =
      run_child(bin("lisp"), {"-build", "two words", "'quoted'"},
                with_stub("dump", {{"STUB_ENV_PROBE", "ZYL_PROBE"}, {"ZYL_PROBE", "probe value"}}),
                "", {"ZYLTLSINDEXDEBUG"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto f = dump_fields(r.out);
  // The delivered resource's options are consumed; the words of argv reach
  // the kernel as they are, one word each.
  EXPECT_EQ(dump_argv(f),
            (std::vector<std::string>{bin("lisp"), "-build", "two words", "'quoted'"}));
  std::map<std::string, std::string> expect = {
      {"argv_room", "3"},
      {"env[ZYL_PROBE]", "probe value"},
      {"exit_function", "windows_lisp_exit"},
      {"home", test_bin_dir()},
      {"library_name", stub("dump")},
      {"library_handle", "self"},
      {"default_image_name", "(null)"},
      {"tls_index", "low"},
      {"win32app", "1"},
      {"system_dlls",
       "user32.dll:1,gdi32.dll:1,kernel32.dll:1,winmm.dll:1,comctl32.dll:1,comdlg32.dll:1,"
       "advapi32.dll:1,shell32.dll:1,ws2_32.dll:1,version.dll:1,iphlpapi.dll:1,psapi.dll:0,"
       "ucrtbase.dll:0,msvcrt.dll:0,vcruntime140.dll:0,"},
      {"startup_block", "null"},
      {"redir_set", "1"},
      {"redir_thread", "this"},
      {"redir_kernel_entries", "bound"},
      {"pump_windows", "null"},
      {"table_lock", "present"},
      // Without a console window 0-2 are the process's own descriptors.
      {"pseudofd", "0:1/0,1:1/1,2:1/2,3:4/0,4:0/0,4095:0/0,"},
      {"launcher_exports",
       "StartLisp:1,TlsAllocHighKey:1,ZYL_ID_lisp_build:1,ZYLID_lisp_build_4922:1,"
       "launcher_interrupt:1,"},
      {"launcher_build", "4922"},
  };
  // f[k] yields an empty string for a field the kernel did not print. No expected value is empty,
  // so a missing field shows up as a mismatch under its own name.
  for (const auto& [k, v] : expect) EXPECT_EQ(f[k], v) << k;
  EXPECT_EQ(r.err, "");
}

TEST(LauncherRun, HighTlsIndexOnRequest) {
  child_result r =
      run_child(bin("lisp"), {"-build"}, with_stub("dump", {{"ZYLTLSINDEXDEBUG", "1"}}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dump_fields(r.out)["tls_index"], "high");
}

// The cases share one home directory, and lisp.hpi in it is the default image. When it is found,
// "-I" and its path go in directly after the program name, ahead of the user's own words; "-build"
// or an explicit "-I" leaves the words untouched even though the file exists.
TEST(LauncherRun, ImageResolution) {
  std::string home = make_temp_dir();
  ASSERT_FALSE(home.empty());
  std::string image = home + "/lisp.hpi";
  struct Case {
    const char* what;
    bool image_exists;
    std::vector<std::string> args;
    std::vector<std::string> kernel_sees;
  } cases[] = {
      {"default image inserted",
       true,
       {"-H", home, "-n"},
       {bin("lisp"), "-I", image, "-H", home, "-n"}},
      {"no default image", false, {"-H", home, "-n"}, {bin("lisp"), "-H", home, "-n"}},
      {"-build: no search", true, {"-H", home, "-build"}, {bin("lisp"), "-H", home, "-build"}},
      {"named image kept as given",
       true,
       {"-H", home, "-I", "other"},
       {bin("lisp"), "-H", home, "-I", "other"}},
  };
  for (const Case& c : cases) {
    // Each case sets up the file itself, so the order of the cases does not matter. The temporary
    // stream closes at the end of its statement, which puts the file on disk before the child
    // starts. Unlinking a file that is already gone does no harm.
    if (c.image_exists)
      std::ofstream(image) << "image";
    else
      unlink(image.c_str());
    child_result r = run_child(bin("lisp"), c.args, with_stub("dump"));
    ASSERT_EQ(r.status, 0) << c.what << r.err;
    auto f = dump_fields(r.out);
    EXPECT_EQ(dump_argv(f), c.kernel_sees) << c.what;
    EXPECT_EQ(f["home"], home) << c.what;
  }
  // rmdir removes only an empty directory, so the image has to go first.
  unlink(image.c_str());
  rmdir(home.c_str());
}

TEST(LauncherRun, RefusedKernels) {
  std::string dir = make_temp_dir();
  std::string not_a_library = dir + "/zyli10196s.so";
  std::ofstream(not_a_library) << "this is no library\n";
  std::string missing = dir + "/missing.so";
  struct Case {
    std::string library;
    std::string message;
  } cases[] = {
      {stub("noexport"), "lisp: failed to locate exported symbols; incorrect dll\n"},
      {stub("nosession"), "lisp: failed to locate exported symbols; incorrect dll\n"},
      {stub("v2"), "Vantrel Common Lisp: version mismatch: lisp is version 3,  " + stub("v2") +
                       " is version 2\n"},
      // 0xc1: not a loadable library; 0x7e: no such module.
      {not_a_library, "lisp: Unable to locate the Vantrel CL Dynamic link library: " +
                          not_a_library + " (c1, 7e)\n"},
      {missing,
       "lisp: Unable to locate the Vantrel CL Dynamic link library: " + missing + " (7e, 7e)\n"},
  };
  // The library path goes into the environment directly, because two of the cases are not stub
  // variants. Status 1 with signal 0 tells an orderly refusal from a crash, and the whole of
  // standard error must match, spaces included.
  for (const Case& c : cases) {
    child_result r = run_child(bin("lisp"), {"-build"}, {{"ZYL_SHLIB_NAME", c.library}});
    EXPECT_EQ(r.status, 1) << c.library;
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "") << "lisp_init must not run";
  }
  unlink(not_a_library.c_str());
  rmdir(dir.c_str());
}

// A process status keeps only its low eight bits, so exit:300 arrives as 300 - 256 = 44. With
// return:5 the stub returns instead of exiting, and its value still becomes the status.
TEST(LauncherRun, ExitStatusComesFromTheKernel) {
  struct Case {
    const char* action;
    int status;
  } cases[] = {{"exit:42", 42}, {"exit:0", 0}, {"exit:300", 300 & 0xff}, {"return:5", 5}};
  for (const Case& c : cases) {
    child_result r =
        run_child(bin("lisp"), {"-build"}, with_stub("dump", {{"STUB_ACTION", c.action}}));
    EXPECT_EQ(r.status, c.status) << c.action;
    EXPECT_EQ(r.err, "") << "the exit hook ends the process before the kernel's fallback";
  }
}

// The resource's "-H dir" and the command line's "-I x" stay pairs.
TEST(LauncherRun, ResourceOptionKeepsItsArgument) {
  // The resource's words land between the program name and the user's words, and its relative
  // directory reaches the kernel as home unchanged.
  child_result r = run_child(bin("lisp_test_home_resource"), {"-I", "x"}, with_stub("dump"));
  ASSERT_EQ(r.status, 0) << r.err;
  auto f = dump_fields(r.out);
  EXPECT_EQ(dump_argv(f), (std::vector<std::string>{bin("lisp_test_home_resource"), "-H",
                                                    "resource-home", "-I", "x"}));
  EXPECT_EQ(f["home"], "resource-home");
}

// The +c and +s options and the file name are consumed, so the kernel sees only "-build". Its
// reads get the file line by line, then standard input.
TEST(LauncherRun, StartupFileThenStandardInput) {
  std::string dir = make_temp_dir();
  std::string file = dir + "/start.cl";
  std::ofstream(file) << "(load \"a\")\n(go)";
  child_result r = run_child(bin("lisp_test_plain"), {"+c", "+s", file, "-build"},
                             with_stub("dump", {{"STUB_ACTION", "read:4"}}), "typed\n");
  ASSERT_EQ(r.status, 0) << r.err;
  auto f = dump_fields(r.out);
  EXPECT_EQ(dump_argv(f), (std::vector<std::string>{bin("lisp_test_plain"), "-build"}));
  // The number is the byte count: ten characters of text plus the line feed, which the dump prints
  // as a backslash and an n.
  EXPECT_EQ(f["read[0]"], "11:(load \"a\")\\n");
  // The file's last line has no line feed. It is still delivered as a read of its own, not joined
  // to "typed".
  EXPECT_EQ(f["read[1]"], "4:(go)");
  EXPECT_EQ(f["read[2]"], "6:typed\\n");
  EXPECT_EQ(f["read[3]"], "0:");  // the end of the real standard input
  unlink(file.c_str());
  rmdir(dir.c_str());
}

TEST(LauncherRun, InterruptSignalsAndWakesTheLisp) {
  child_result r =
      run_child(bin("lisp"), {"-build"}, with_stub("dump", {{"STUB_ACTION", "interrupt"}}));
  ASSERT_EQ(r.status, 0) << r.err;
  // One interrupt must give exactly one signal, number 2 (SIGINT), and one wake-up.
  EXPECT_EQ(dump_fields(r.out)["interrupt"], "found signals=1 last=2 pokes=1");
}

TEST(LauncherRun, LongCommandLineReachesTheKernelWhole) {
  std::vector<std::string> args = {"-build"};
  // About 900 KB of arguments in total. The leading number makes every word different, so a lost
  // or swapped word is noticed.
  for (int i = 0; i < 600; ++i) args.push_back(std::to_string(i) + std::string(1500, 'w'));
  child_result r = run_child(bin("lisp"), args, with_stub("dump"));
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 200);
  auto argv = dump_argv(dump_fields(r.out));
  // Checked before the loop because argv[i + 1] would otherwise run past the end; the extra entry
  // is the program name.
  ASSERT_EQ(argv.size(), args.size() + 1);
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(argv[i + 1], args[i]);
}

TEST(LauncherRun, OverLongHomeIsAClearFailure) {
  // A home directory far past the host's path limit: the library is not
  // found there, and that is reported, never overrun.
  std::string home = "/" + std::string(9000, 'h');
  child_result r = run_child(bin("lisp"), {"-H", home, "-build"},
                             {{"ZYL_SHLIB_NAME", "zylstub_absent_library.so"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.signal, 0);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // error codes in parentheses open.
  EXPECT_EQ(r.err.rfind("lisp: Unable to locate the Vantrel CL Dynamic link library: "
                        "zylstub_absent_library.so (",
                        0),
            0u)
      << r.err.substr(0, 200);
}

// The real kernel library beside the launcher, once it binds: an image that
// does not exist is reported and the run fails.
TEST(LauncherRun, MissingImageFileWithTheRealKernel) {
  child_result r =
      run_child(bin("lisp"), {"-I", "/nonexistent/zyl-missing.hpi"}, {}, "", {"ZYL_SHLIB_NAME"});
  // Any of the three refusal messages from RefusedKernels means no kernel ran, so there is nothing
  // to judge here.
  if (r.err.find("failed to locate exported symbols") != std::string::npos ||
      r.err.find("Unable to locate the Vantrel CL") != std::string::npos ||
      r.err.find("version mismatch") != std::string::npos)
    GTEST_SKIP() << "the kernel library does not bind yet: " << r.err;
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.signal, 0);
  // The message may come on either stream, so both are searched, and only for the image's name.
  EXPECT_NE((r.out + r.err).find("zyl-missing"), std::string::npos) << r.out << r.err;
}

// A host program runs the start-up on a thread of its own: the session's end
// and a refused kernel end that thread with the status, never the host.
TEST(LauncherRun, HostedStartEndsOnlyTheThread) {
  struct Case {
    const char* variant;
    const char* action;
    std::string line;
    std::string host_says;
    std::string err;
  } cases[] = {
      {"dump", "exit:7", "-build 'a b' \"c\"", "thread ended with 7", ""},
      {"noexport", "exit:0", "-build", "thread ended with 1",
       "lisp: failed to locate exported symbols; incorrect dll\n"},
  };
  for (const Case& c : cases) {
    // The host receives the whole command line as a single argument. For "noexport" the action is
    // never reached, since the library is refused first.
    child_result r = run_child(bin("launcher_test_host"), {c.line},
                               with_stub(c.variant, {{"STUB_ACTION", c.action}}));
    // The host's own status stays 0 in both cases, even though its thread ended with 7 or 1.
    EXPECT_EQ(r.status, 0) << c.variant << r.err;
    EXPECT_NE(r.out.find(c.host_says), std::string::npos) << r.out;
    EXPECT_EQ(r.err, c.err);
    // Only the "dump" stub gets far enough to print its arguments. Here the quotes group words and
    // are removed, so 'a b' arrives as one word without them, unlike the ready-split "'quoted'" in
    // the first test.
    if (std::string(c.variant) == "dump") {
      // The line is split the way the host splits its command line.
      EXPECT_EQ(dump_argv(dump_fields(r.out)),
                (std::vector<std::string>{bin("launcher_test_host"), "-build", "a b", "c"}));
    }
  }
}

}  // namespace
