// Kernel message output as the start-up code uses it: every message goes
// through zylprintf/zylfprintf (kernel/os), which route the standard streams
// to the session's console descriptor.
#pragma once
#include "kernel/os/kernel_messages.h"
