// Small utilities other kernel parts share: the case-folding string hash
// that keys the pure library's tables and the symbol table (reproduced bit
// for bit), character output, chunked writes and file probes.
//
// Invariants:
// - sshash reads exactly the 2n bytes of the string, never a byte beyond.
// - find_file_using_pathstring never writes past its result buffer.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel/calls/binding_stack.h"
#include "kernel/startup/host_entries.h"
#include "kernel/startup/kernel_entry.h"
#include "kernel/startup/startup_messages.h"
#include "kernel/threads/thread_registry.h"
#include "lisp_object.h"
#include "type_table.h"

extern "C" {
char pll_file[260];
char pll_given_arg[260];
}

extern "C" uint32_t sshash(const void* reference, uint64_t count) {
  const unsigned char* bytes = static_cast<const unsigned char*>(reference) - 2;
  uint64_t length = 2 * count;
  if (length < 1) return 0;
  uint64_t k = length - 1;
  uint64_t t = k % 8;
  uint64_t m = k / 8;
  auto word = [&](uint64_t i, uint64_t n) {
    uint64_t w = 0;
    std::memcpy(&w, bytes + 8 * i, n);
    return w;
  };
  uint64_t spaces = 0;
  for (uint64_t b = 0; b <= t; ++b) spaces |= uint64_t{0x20} << (8 * b);
  uint64_t x = length + (word(m, t + 1) | spaces) * 0x20409;
  for (uint64_t i = m; i-- > 0;) {
    uint64_t e = 3 * x + (word(i, 8) | 0x2020202020202020ull);
    x = (e + (e >> 5)) ^ 0x12515264;
  }
  return static_cast<uint32_t>((x + (x >> 3) + (x >> 39) + (x >> 34) + (x >> 29)) & 0xffffffff);
}

extern "C" void zylputc(int character, FILE* stream) {
  zylfprintf(stream, "%c", static_cast<char>(character));
}

extern "C" void strsizeprt(const uint16_t* characters, uint64_t count, FILE* stream) {
  for (uint64_t i = 0; i < count; ++i) zylputc(characters[i] & 0xff, stream);
  fflush(stream);
}

extern "C" int64_t xwrite(int descriptor, const void* data, int64_t length) {
  constexpr int64_t piece = 8192;
  if (length < 0) return 0;
  const char* bytes = static_cast<const char*>(data);
  for (int64_t done = 0; done < length;) {
    int64_t n = length - done < piece ? length - done : piece;
    ssize_t wrote = write(descriptor, bytes + done, static_cast<size_t>(n));
    if (wrote < 0) {
      perror("xwrite");
      return wrote;
    }
    done += wrote;
  }
  return length;
}

extern "C" int cl_dir_does_not_exist(const char* path) {
  struct stat status;
  return path && stat(path, &status) == 0 && S_ISDIR(status.st_mode) ? 0 : 1;
}

extern "C" int cl_file_does_not_exist(const char* path) {
  struct stat status;
  return path && stat(path, &status) == 0 ? 0 : 1;
}

extern "C" int find_file_using_pathstring(const char* name, char* result, size_t result_size,
                                          const char* variable) {
  if (!name || !result || result_size == 0) return -1;
  const char* value = variable ? std::getenv(variable) : nullptr;
  if (!value) return -1;
  // The value followed by ":": its last, empty element tries the name alone.
  std::string list = std::string(value) + ":";
  for (size_t from = 0; from <= list.size();) {
    size_t to = list.find(':', from);
    if (to == std::string::npos) to = list.size();
    std::string element = list.substr(from, to - from);
    std::string candidate = element.empty() ? std::string(name) : element + "/" + name;
    struct stat status;
    if (candidate.size() < result_size && stat(candidate.c_str(), &status) == 0) {
      std::memcpy(result, candidate.c_str(), candidate.size() + 1);
      return 0;
    }
    if (to == list.size()) break;
    from = to + 1;
  }
  return -1;
}

extern "C" char* get_pll_file(void) { return pll_file[0] ? pll_file : nullptr; }

extern "C" void pre_dump(void) { reborn = 1; }
extern "C" void post_dump(void) {}
extern "C" void iefbr14(void) {}
extern "C" uint64_t sy_f484(void) { return 0; }
extern "C" int return_7(void) { return 7; }

// --- The value cell of a symbol that is current for the calling thread (the
// thread's binding index is a fixnum whose raw value is the byte offset of
// its element in the symbol's value vectors).
extern "C" uint64_t* symbol_locative(lisp_obj symbol) {
  return binding_stack::value_word(symbol, current_thread_bix() / 8);
}
