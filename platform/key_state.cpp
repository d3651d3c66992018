// The keyboard as each thread has seen it, for GetKeyState.
//
// Invariants:
// - The state is the calling thread's own and changes only when that thread
//   removes a key message from its queue (GetMessageA, or PeekMessageA with
//   PM_REMOVE): a key is down from its WM_KEYDOWN or WM_SYSKEYDOWN until its
//   key-up, and each press toggles it. So while a thread handles a message,
//   GetKeyState tells what was held when it was typed, as keys posted in
//   order to its windows left it.
// - Virtual-key codes outside 0-255 are never down.
#include <cstdint>

#include "platform/window_internals.h"

namespace platform {
namespace {

constexpr uint8_t kDown = 0x80, kToggled = 0x01;

__attribute__((tls_model("initial-exec"))) thread_local uint8_t key_bits[256];

}  // namespace

void key_state_note(const MSG& message) {
  if (message.wParam > 0xFF) return;
  uint8_t& bits = key_bits[message.wParam];
  switch (message.message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      if (!(bits & kDown)) bits ^= kToggled;
      bits |= kDown;
      break;
    case WM_KEYUP:
    case WM_SYSKEYUP:
      bits &= static_cast<uint8_t>(~kDown);
      break;
    default:
      break;
  }
}

}  // namespace platform

ZYL_PLATFORM_API int16_t GetKeyState(int virtual_key) {
  if (virtual_key < 0 || virtual_key > 0xFF) return 0;
  uint8_t bits = platform::key_bits[virtual_key];
  return static_cast<int16_t>(((bits & platform::kDown) ? 0x8000 : 0) | (bits & platform::kToggled));
}
