// Kernel message output, the mapping of host error codes to C error
// numbers, the machine's name and the heap's page size.
#pragma once
#include <cstdint>
#include <cstdio>

#include "platform/win32_base.h"

// Bytes of one formatted message, with its NUL; longer messages are cut.
constexpr size_t kKernelMessageBufferSize = 1032;

extern "C" {
// Formats into a buffer of kKernelMessageBufferSize bytes (cutting what does
// not fit) and writes it in one write to descriptor 1. Returns the bytes
// written, or -1 when the write or the formatting fails. Any thread.
int zylprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The standard output and standard error streams both go to zylprintf's
// descriptor 1; any other stream gets vfprintf. Returns that call's result.
int zylfprintf(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
// zylprintf with 0 to 3 word arguments: the native ends of the runtime
// entries that print from Lisp.
int dozylprint0(const char* format);
int dozylprint1(const char* format, uintptr_t a);
int dozylprint2(const char* format, uintptr_t a, uintptr_t b);
int dozylprint3(const char* format, uintptr_t a, uintptr_t b, uintptr_t c);

// The C error number for a host error code.
int win_err_to_errno(DWORD code);
// The machine's fully qualified name, or "-unknown-", cut to fit size bytes
// with its NUL. Never fails; a size of 0 writes nothing.
void win_syshost(char* buffer, int size);
// The page size the heap code works in: the 64 KB allocation granularity.
int zylgetpagesize(void);
}
