// Kernel message output and host error numbers.
//
// Invariants:
// - A message is formatted into its own stack buffer of
//   kKernelMessageBufferSize bytes and never beyond it: longer text is cut at
//   kKernelMessageBufferSize - 1 bytes. Each message is one write, so
//   messages of different threads do not interleave within one call.
// - Descriptor 1 is pseudofd 1 through the redirection record's write entry
//   once setup_redir has run, and the process's standard output before.
// - The error table is searched in order; codes not in it fall into the
//   ranges below, else EINVAL.
#include "kernel/os/kernel_messages.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "kernel/startup/kernel_entry.h"
#include "platform/win32_console.h"

namespace {

struct ErrorRow {
  DWORD code;
  int err;
};

constexpr ErrorRow kWinErrToErrno[] = {
    {1, 22},   {2, 2},    {3, 2},    {4, 24},   {5, 13},   {6, 9},    {7, 12},   {8, 12},
    {9, 12},   {10, 7},   {11, 8},   {12, 22},  {13, 22},  {15, 2},   {16, 13},  {17, 18},
    {18, 2},   {33, 13},  {53, 2},   {65, 13},  {67, 2},   {80, 17},  {82, 13},  {83, 13},
    {87, 22},  {89, 11},  {108, 13}, {109, 32}, {112, 28}, {114, 9},  {128, 10}, {129, 10},
    {130, 9},  {131, 22}, {132, 13}, {145, 41}, {158, 13}, {161, 2},  {164, 11}, {167, 13},
    {183, 17}, {206, 2},  {215, 11}, {1816, 12},
};

constexpr const char kUnknownHost[] = "-unknown-";

// Writes the whole message to descriptor 1: through the file layer's write
// once the session's redirection record is set (so it reaches the console),
// else to the process's standard output. The count, or -1.
int write_message(const char* text, size_t length) {
  size_t done = 0;
  if (redir != nullptr && redir->write != nullptr) {
    while (done < length) {
      int error = 0;
      int64_t n = redir->write(1, text + done, static_cast<int64_t>(length - done), &error);
      if (n <= 0) return -1;
      done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
  }
  while (done < length) {
    ssize_t n = write(1, text + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

int vzylprintf(const char* format, va_list args) {
  if (format == nullptr) return -1;
  char buffer[kKernelMessageBufferSize];
  int n = vsnprintf(buffer, sizeof buffer, format, args);
  if (n < 0) return -1;
  size_t length = static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1;
  return write_message(buffer, length);
}

}  // namespace

extern "C" int zylprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vzylprintf(format, args);
  va_end(args);
  return n;
}

extern "C" int zylfprintf(FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n;
  if (stream == stdout || stream == stderr) {
    n = vzylprintf(format, args);
  } else if (stream == nullptr || format == nullptr) {
    errno = EINVAL;
    n = -1;
  } else {
    n = vfprintf(stream, format, args);
  }
  va_end(args);
  return n;
}

// The format decides how each word is read; passing words where it expects
// pointers or ints is what the Lisp callers do.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
extern "C" int dozylprint0(const char* format) { return zylprintf(format); }
extern "C" int dozylprint1(const char* format, uintptr_t a) { return zylprintf(format, a); }
extern "C" int dozylprint2(const char* format, uintptr_t a, uintptr_t b) { return zylprintf(format, a, b); }
extern "C" int dozylprint3(const char* format, uintptr_t a, uintptr_t b, uintptr_t c) {
  return zylprintf(format, a, b, c);
}
#pragma GCC diagnostic pop

extern "C" int win_err_to_errno(DWORD code) {
  for (const ErrorRow& row : kWinErrToErrno)
    if (row.code == code) return row.err;
  if (code >= 19 && code <= 36) return 13;    // EACCES: write-protect and sharing errors
  if (code >= 188 && code <= 202) return 8;   // ENOEXEC: bad executable formats
  return 22;                                  // EINVAL
}

extern "C" void win_syshost(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return;
  DWORD room = static_cast<DWORD>(size);
  if (GetComputerNameExA(ComputerNamePhysicalDnsFullyQualified, buffer, &room)) return;
  // The fallback text is cut to the buffer too: a short buffer must not be
  // overrun by it.
  size_t n = std::min(sizeof kUnknownHost - 1, static_cast<size_t>(size) - 1);
  std::memcpy(buffer, kUnknownHost, n);
  buffer[n] = 0;
}

extern "C" int zylgetpagesize(void) { return 0x10000; }
