// Kernel message output as the start-up code uses it: every message goes
// through zylprintf/zylfprintf (kernel/os), which route the standard streams
// to the session's console descriptor.
#pragma once
#include <cstdio>

extern "C" {
int zylprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int zylfprintf(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
}
