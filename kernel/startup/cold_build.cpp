// The cold build (-build): lisp_main_build reads the build options,
// reserves both heaps, sets up the collector and the global table, makes
// the first thread's record and the cold build's objects, and enters the
// first Lisp thread, which loads sys/startup.fasl and calls the world's
// start function.
//
// Invariants:
// - Every bad or missing option argument prints one line on the standard
//   error stream and ends with status 1 before any heap is reserved.
// - size_decode takes a size only when the whole text is a number (decimal,
//   0x-hexadecimal, 0-octal) with at most one multiplier letter and the
//   product fits 64 bits; anything else is an illegal argument.
// - File names the options keep fit their 260-byte buffers or are refused.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "global_table.h"
#include "kernel/fasl/cold_build_start.h"
#include "kernel/gc/scavenger/collector_init.h"
#include "kernel/startup/cold_build.h"
#include "kernel/fasl/pure_library.h"
#include "kernel/startup/heaps.h"
#include "kernel/startup/host_entries.h"
#include "kernel/startup/kernel_entry.h"
#include "kernel/startup/startup_messages.h"
#include "kernel/threads/thread_lifecycle.h"
#include "kernel/threads/thread_registry.h"

extern "C" {
// Bit 0 is set by default and cleared by -A; -Pc adds bit 1.
uint64_t ucl_start_argsave = 1;
// The low two bits hold 2 after -Ps or 1 after -Pt, and -Pc sets bit 2 independently, so -Pc
// together with -Ps gives 6.
uint64_t ucl_start_prof = 0;
const char* ucl_sample_file = "./samples";
const char* ucl_size_file = "./sizes";
uint64_t use_pll_file = 0;
uint64_t getstorage(void);
void probe_stack_execution(void);
extern uint64_t ucl_start_xi, ucl_start_sfi, ucl_start_lni, ucl_start_sld;
extern char bu_fname[260];
extern char pll_given_arg[260];
// Both are weak: when no definition is linked their address is null, so they must be tested before
// being called.
void gsgc_flag_init(const char* letters) __attribute__((weak));
void open_str_file(const char* file, int mode) __attribute__((weak));
}

namespace {

constexpr size_t kNameBytes = 260;

[[noreturn]] void fail(int status) {
  fflush(stderr);
  lisp_exit(status);
}

[[noreturn]] void illegal(const char* word) {
  zylfprintf(stderr, "Illegal argument %s\n", word);
  fail(1);
}

// The word after option i, or the message and status 1 when there is none.
const char* argument_after(int argc, char** argv, int& i, const char* missing) {
  // Moving i forward through the reference makes the option loop step over the operand, so an
  // operand beginning with '-' is taken as it is and not read as an option.
  if (i + 1 >= argc) {
    zylfprintf(stderr, "%s", missing);
    fail(1);
  }
  return argv[++i];
}

// The longest name kept is 259 characters, which leaves room for the NUL. The word is what the
// error line shows; it differs from the name when -B has placed a plain file name in a directory.
void keep_name(char* buffer, const char* name, const char* word) {
  if (std::strlen(name) >= kNameBytes) illegal(word);
  std::strcpy(buffer, name);
}

}  // namespace

// Returns 1 with the size in *out, 0 for malformed or overflowing text, and -1 when the last
// character is neither a multiplier nor a hexadecimal digit. *out is written only on 1. For
// example, "0x10k" drops the k, reads 16 and yields 16384.
extern "C" int size_decode_checked(const char* text, uint64_t* out) {
  size_t n = std::strlen(text);
  if (n == 0) return 0;
  char last = text[n - 1];
  uint64_t multiplier;
  size_t digits = n;
  switch (last) {
    case 'k': case 'K': multiplier = 1024; --digits; break;
    case 'm': case 'M': multiplier = 1048576; --digits; break;
    case 'g': case 'G': multiplier = 1073741824; --digits; break;
    default:
      // Letters a to f pass here because they may end a hexadecimal number; "12f" also gets
      // through, but is refused below when the conversion stops at the f.
      if ((last >= '0' && last <= '9') || (last >= 'a' && last <= 'f') ||
          (last >= 'A' && last <= 'F')) {
        multiplier = 1;
        break;
      }
      return -1;
  }
  // A lone "k" leaves no digits, and 63 is the most that fits the local buffer with its NUL.
  if (digits == 0 || digits >= 64) return 0;
  char number[64];
  std::memcpy(number, text, digits);
  number[digits] = 0;
  // strtoull would accept a sign itself and wrap "-1" round to the largest value, so signs are
  // refused first.
  if (number[0] == '-' || number[0] == '+' || number[0] == ' ') return 0;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(number, &end, 0);
  // The conversion must use up every character: "12kk" loses one k, then stops at the other and is
  // refused. errno catches numbers beyond 64 bits.
  if (errno != 0 || end != number + digits) return 0;
  // Dividing tests the product without overflowing. With g, 17179869183 is the largest number
  // accepted, and one more is refused. Zero skips the division and is a valid size.
  if (v != 0 && multiplier > ~uint64_t{0} / v) return 0;
  *out = v * multiplier;
  return 1;
}

// Returns only for a valid size; both failures end the process. Empty text gives 0 rather than -1,
// so the index of the last character below is never negative.
extern "C" uint64_t size_decode(const char* text) {
  uint64_t v = 0;
  switch (size_decode_checked(text, &v)) {
    case 1: return v;
    case -1:
      zylfprintf(stderr, "illegal size multiplier %c (not one of k, m, g)\n", text[std::strlen(text) - 1]);
      fail(1);
    default:
      illegal(text);
  }
}

extern "C" void lisp_main_build(int argc, char** argv, char* envp) {
  sv_argc = argc;
  sv_argv = argv;
  sv_envp = envp;
  // Buffering has to be set before anything is written to these streams.
  setvbuf(stdout, nullptr, _IOLBF, 512);
  setvbuf(stderr, nullptr, _IOLBF, 512);

  // Set before the options are read, so that -fq can turn it off.
  ucl_fasl_noisy = 1;
  faslinit();  // the empty pure tables, before -c can name a pll
  build_options o;
  for (int i = 1; i < argc; ++i) {
    const char* w = argv[i];
    if (w[0] != '-') continue;
    if (std::strcmp(w, "--") == 0) break;
    switch (w[1]) {
      case 'A': ucl_start_argsave &= ~uint64_t{1}; break;
      case 'B': {
        const char* name = argument_after(argc, argv, i, "missing filename after -B\n");
        if (std::strlen(name) >= kNameBytes) illegal(name);
        if (!std::strchr(name, '/') && !std::strchr(name, '\\')) {
          // The placed path can be longer than the name typed, so keep_name checks the length
          // again; the string is freed once copied.
          char* placed = home_file(name);
          keep_name(bu_fname, placed, name);
          std::free(placed);
        } else {
          keep_name(bu_fname, name, name);
        }
        bundlename = bu_fname;
        break;
      }
      case 'c':
        if (std::strcmp(w, "-c") == 0 || std::strcmp(w, "-c.") == 0) {
          const char* name = argument_after(argc, argv, i, "missing filename after -c\n");
          keep_name(pll_file, name, name);
          const char* given = name;
          // With -c. only the part after the last separator is kept as the given argument:
          // "lib/x.pll" leaves "x.pll" there, while pll_file holds the whole name.
          if (w[2] == '.') {
            for (const char* p = name; *p; ++p)
              if (*p == '/' || *p == '\\') given = p + 1;
          }
          keep_name(pll_given_arg, given, name);
          use_pll_file = 1;
          // An explicit -o2 wins whichever side of -c it stands on: given earlier it blocks this
          // default, given later it overwrites it.
          if (!o.code_size_given) o.code_size = 20000000;
        } else if (std::strcmp(w, "-cl") == 0) {
          argument_after(argc, argv, i, "missing concurrency limit after -cl\n");
        } else {
          illegal(w);
        }
        break;
      case 'F':
        if (w[2] == 'A') load_real_args = 0;
        else if (w[2] == 'a') load_real_args = 1;
        else if (w[2] != 0 && w[2] != 'F') zylfprintf(stderr, "ignoring -F%c\n", w[2]);
        break;
      case 'f':
        if (w[2] == 'g') {
          const char* letters = argument_after(argc, argv, i, "missing flags after -fg\n");
          if (gsgc_flag_init) gsgc_flag_init(letters);
        } else if (w[2] == 'q') {
          ucl_fasl_noisy = 0;
        }
        break;
      case 'h': {
        // The size is read before the spelling is checked, so a misspelt -h option without an
        // operand reports the missing size. -hlisp_size also sets maxheapsize, whereas plain -h
        // sets only that.
        uint64_t v = size_decode(argument_after(argc, argv, i, "missing size after -h\n"));
        if (std::strcmp(w, "-hlisp_start") == 0) o.lisp_start = v;
        else if (std::strcmp(w, "-hzylmalloc_start") == 0) o.zylmalloc_start = v;
        else if (std::strcmp(w, "-hzylmalloc_size") == 0) o.zylmalloc_size = v;
        else if (std::strcmp(w, "-hlisp_size") == 0) o.lisp_size = maxheapsize = v;
        else if (std::strcmp(w, "-h") == 0) maxheapsize = v;
        else illegal(w);
        break;
      }
      case 'l':
        if (std::strcmp(w, "-lxi") == 0) ucl_start_xi = 0;
        else if (std::strcmp(w, "-lsfi") == 0) ucl_start_sfi = 0;
        else if (std::strcmp(w, "-llni") == 0) ucl_start_lni = 0;
        else if (std::strcmp(w, "-lsld") == 0) ucl_start_sld = 0;
        else illegal(w);
        break;
      case 'M': memory_status_dump(nullptr); break;
      case 'n': o.new_size = size_decode(argument_after(argc, argv, i, "missing size after -n\n")); break;
      case 'o':
        if (w[2] == '2') {
          if (i + 1 >= argc) {
            zylfprintf(stderr, "missing size after -o2\n");
            fflush(stderr);
            zyl_process_exit(1);
          }
          o.code_size = size_decode(argv[++i]);
          o.code_size_given = true;
        } else {
          o.old_size = size_decode(argument_after(argc, argv, i, "missing size after -o\n"));
        }
        break;
      case 'P':
        if (w[2] == 'c') {
          ucl_start_argsave |= 2;
          ucl_start_prof |= 4;
        } else if (w[2] == 's' || w[2] == 't') {
          char missing[64];
          std::snprintf(missing, sizeof missing, "missing sample filename after -P%c\n", w[2]);
          // Two operands are taken in order, the sample file and then the size file.
          ucl_sample_file = argument_after(argc, argv, i, missing);
          std::snprintf(missing, sizeof missing, "missing size filename after -P%c\n", w[2]);
          ucl_size_file = argument_after(argc, argv, i, missing);
          // Clearing the low bits first lets the last of -Ps and -Pt win without losing the bit
          // from -Pc.
          ucl_start_prof = (ucl_start_prof & ~uint64_t{3}) | (w[2] == 's' ? 2 : 1);
        } else {
          zylfprintf(stderr, "ignoring -P%c\n", w[2]);
        }
        break;
      case 'r': {
        const char* t = argument_after(argc, argv, i, "missing reserve-size after -r\n");
        uint64_t k = 0;
        // The operand counts units of 1024 bytes, so "64" reserves 65536; the bound keeps the
        // multiplication below from overflowing.
        if (size_decode_checked(t, &k) != 1 || k > (~uint64_t{0} >> 10)) illegal(t);
        o.new_reserve = k * 1024;
        break;
      }
      case 's':
        if (std::strcmp(w, "-st") == 0) {
          // The file name is consumed even when open_str_file is absent, so it is not examined as
          // an option.
          const char* file = argument_after(argc, argv, i, "missing string file after -st\n");
          if (open_str_file) open_str_file(file, 0);
        } else {
          // The next word is skipped; a last -s has none to skip.
          if (i + 1 >= argc) illegal(w);
          ++i;
        }
        break;
      case 't': {
        const char* t = argument_after(argc, argv, i, "missing generation after -t\n");
        uint64_t v = 0;
        if (size_decode_checked(t, &v) != 1 || v > 0x7fffffff) illegal(t);
        o.spread = int64_t(v);
        break;
      }
      case 'u': init_case_mode = 3; break;
      // Unknown letters are ignored, unlike misspelt -c, -h and -l options, which end the build.
      default: break;
    }
  }
  run_cold_build(o);
}

// Does not return: each path ends in lisp_exit. The heaps must be reserved before GsInit receives
// the sizes, and the thread is entered last.
extern "C" void run_cold_build(const build_options& o) {
  probe_stack_execution();
  if (!setup_heaps(o.lisp_start, o.lisp_size, o.zylmalloc_start, o.zylmalloc_size,
                   o.old_size + o.new_size + o.code_size, int(use_pll_file)))
    fail(1);
  // This only warns, and the build goes on. A maximum of 0 skips the test, and the code size is
  // not counted.
  if (maxheapsize != 0 && o.old_size + o.new_size > maxheapsize)
    zylfprintf(stderr, "Maximum heap size is less than given values for -n and -o\n");
  GsInit(o.old_size, o.new_size, o.code_size, o.spread, o.new_reserve);
  init_system_stack_size();
  initialize_thread_registry();
  getstorage();
  setupstack_xhandler(-1);
  // The first Lisp thread came back: its start function returned.
  lisp_exit(0);
}
