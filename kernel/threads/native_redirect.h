// Sending a thread that runs native code into a kernel entry as if the code
// had called it at the instruction where it stopped.
//
// Invariants: native code may keep data in the 128 bytes below its rsp, so
// the entry starts below them, 16-aligned, with the interrupted rip at
// [rsp] and the interrupted rsp at [rsp + 8]; it owns those words and gives
// the code back its exact state (native_redirect.inc). Nothing is stored in
// the thread block, so a trap or a redirect inside the entry's Lisp call
// cannot overwrite where it resumes.
#pragma once
#include <cstdint>

#include "platform/win32.h"

inline void redirect_native(CONTEXT* c, void (*entry)(void)) {
  uint64_t below = (c->Rsp - 144) & ~uint64_t{15};
  auto* words = reinterpret_cast<uint64_t*>(below - 16);
  words[0] = c->Rip;
  words[1] = c->Rsp;
  c->Rsp = below - 16;
  c->Rip = reinterpret_cast<DWORD64>(entry);
}
