// libFuzzer target for the UTF-8 decoder, which reads bytes from fasl and
// string files: any input, decoded into an output of any room (the first
// byte chooses it), stays within both buffers (ASan checks) and agrees with
// the counting pass; what decodes re-encodes and decodes to the same units.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kernel/objects/utf8_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t room = data[0];
  const uint8_t* bytes = data + 1;
  const size_t length = size - 1;
  const int64_t count = utf8_to_unicode(nullptr, 0, bytes, length);
  uint16_t* out = static_cast<uint16_t*>(std::malloc(room * 2 + 1));
  if (utf8_to_unicode(out, room, bytes, length) != count) std::abort();
  if (count >= 0 && static_cast<size_t>(count) <= room) {
    std::vector<uint8_t> again(3 * count + 1);
    const size_t n = fat_to_utf8(out, again.data(), count, again.size());
    std::vector<uint16_t> back(count + 1);
    if (utf8_to_unicode(back.data(), count, again.data(), n) != count) std::abort();
    for (int64_t i = 0; i < count; ++i)
      if (back[i] != out[i]) std::abort();
  }
  std::free(out);
  return 0;
}
