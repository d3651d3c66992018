// The event log's switch and entry point, as the thread machinery sees them:
// callers test `mp_logging` before calling `mp_log_event`. Until the event log
// itself is built, logging is off and an event is dropped. Both definitions
// are weak so that the event log's own take their place.
#include <cstdint>

extern "C" {
__attribute__((weak)) int64_t mp_logging = 0;
__attribute__((weak)) void mp_log_event(int64_t code, uint64_t argument) {
  (void)code;
  (void)argument;
}
__attribute__((weak)) void mp_log_init(void) {}
}
