// The whole platform layer: every family header. Code that calls the host
// API includes this one.
#pragma once
#include "platform/win32_base.h"
#include "platform/win32_context.h"
#include "platform/win32_threads.h"
#include "platform/win32_sync.h"
#include "platform/win32_messages.h"
#if __has_include("platform/win32_memory.h")
#include "platform/win32_memory.h"
#endif
#if __has_include("platform/win32_modules.h")
#include "platform/win32_modules.h"
#endif
#if __has_include("platform/win32_faults.h")
#include "platform/win32_faults.h"
#endif
#if __has_include("platform/win32_timers.h")
#include "platform/win32_timers.h"
#endif
#if __has_include("platform/win32_console.h")
#include "platform/win32_console.h"
#endif
