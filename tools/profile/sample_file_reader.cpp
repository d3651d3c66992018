// Invariants of the reader:
// - A block is 2 bytes of thread id, 2 bytes of length n (at most 4092),
//   then n data bytes; the data of one thread's blocks, in file order, form
//   one stream, and any item may continue in that thread's next block.
// - Each thread's stream is parsed byte by byte by its own state machine, so
//   samples come out in the order their last byte appears in the file, and
//   a fault is reported at the file offset of the byte that shows it.
// - A sample's stack is its k written frames, innermost first, followed by
//   the outermost d - k frames of the same thread's previous stack; a depth
//   below k, or one that needs more frames than the previous stack has, is
//   corrupt. Nothing is read outside the given bytes.
#include "tools/profile/sample_file_reader.h"

#include <cinttypes>
#include <map>
#include <vector>

namespace sample_file {
namespace {

constexpr uint8_t kEndOfFrames = 0x40;
constexpr uint8_t kIdentified = 0x02;
constexpr uint8_t kRawPc = 0x01;
constexpr uint8_t kTrampoline = 0x08;
constexpr uint16_t kBlockData = 4092;

struct frame {
  uint8_t flags = 0;
  bool has_code = false, has_value = false;
  uint32_t code = 0;
  uint64_t value = 0;
};

enum class want : uint8_t { flags, code, trampoline, value, depth, kind };

struct thread_stream {
  std::vector<frame> previous, written;
  want next = want::flags;
  frame current;
  unsigned need = 0, have = 0;
  uint64_t field = 0;
  uint16_t depth = 0;
  bool started = false;  // some byte of an unfinished sample was read
};

std::string format(const char* f, uint64_t a, uint64_t b = 0, uint64_t c = 0) {
  char text[160];
  std::snprintf(text, sizeof text, f, a, b, c);
  return text;
}

void print_frame(FILE* out, const frame& f) {
  std::fprintf(out, "  %x:", f.flags);
  if (f.has_code)
    std::fprintf(out, "%x:", f.code);
  else
    std::fprintf(out, "-:");
  if (f.has_value)
    std::fprintf(out, "%" PRIx64 "\n", f.value);
  else
    std::fprintf(out, "-\n");
}

class reader {
 public:
  reader(FILE* out, failure* why) : out_(out), why_(why) {}

  bool feed(uint16_t id, uint8_t byte, uint64_t at) {
    thread_stream& t = threads_[id];
    t.started = true;
    switch (t.next) {
      case want::flags:
        if (byte == kEndOfFrames) return begin(t, want::depth, 2);
        if (!(byte & (kIdentified | kRawPc)) || ((byte & kIdentified) && (byte & kRawPc)))
          return fail(at, format("frame flags 0x%" PRIx64 " name no kind of frame", byte));
        t.current = frame{};
        t.current.flags = byte;
        if (byte & kIdentified) return begin(t, want::code, 4);
        return begin(t, want::value, 8);
      default:
        t.field |= uint64_t(byte) << (8 * t.have);
        if (++t.have < t.need) return true;
        return field_done(id, t, at);
    }
  }

  // Every thread must end between samples.
  bool finish(uint64_t size) {
    for (auto& [id, t] : threads_)
      if (t.started) return fail(size, format("thread %" PRIu64 " ends inside a sample", id));
    return true;
  }

 private:
  static bool begin(thread_stream& t, want w, unsigned bytes) {
    t.next = w;
    t.need = bytes;
    t.have = 0;
    t.field = 0;
    return true;
  }

  bool field_done(uint16_t id, thread_stream& t, uint64_t at) {
    frame& f = t.current;
    switch (t.next) {
      case want::code:
        f.has_code = true;
        f.code = uint32_t(t.field);
        if (f.flags & kTrampoline) return begin(t, want::trampoline, 2);
        return begin(t, want::value, 8);
      case want::trampoline:
        // The offset into the trampoline copy is the frame's value; the
        // trampoline kind byte is not shown.
        f.has_value = true;
        f.value = t.field & 0xff;
        t.written.push_back(f);
        return begin(t, want::flags, 0);
      case want::value:
        f.has_value = true;
        f.value = t.field;
        t.written.push_back(f);
        return begin(t, want::flags, 0);
      case want::depth:
        t.depth = uint16_t(t.field);
        return begin(t, want::kind, 1);
      case want::kind:
        return sample_done(id, t, uint8_t(t.field), at);
      default:
        return true;
    }
  }

  bool sample_done(uint16_t id, thread_stream& t, uint8_t kind, uint64_t at) {
    uint64_t d = t.depth, k = t.written.size();
    if (d < k) return fail(at, format("depth %" PRIu64 " below the %" PRIu64 " frames written", d, k));
    if (d - k > t.previous.size())
      return fail(at, format("depth %" PRIu64 " needs %" PRIu64 " frames of a previous stack of %" PRIu64, d, d - k,
                             t.previous.size()));
    std::vector<frame> stack = std::move(t.written);
    stack.insert(stack.end(), t.previous.end() - int64_t(d - k), t.previous.end());
    if (out_) {
      std::fprintf(out_, "thread %u kind %u depth %" PRIu64 ":\n", unsigned(id), unsigned(kind), d);
      for (const frame& f : stack) print_frame(out_, f);
    }
    t.previous = std::move(stack);
    t.written.clear();
    t.started = false;
    return begin(t, want::flags, 0);
  }

  bool fail(uint64_t at, std::string reason) {
    why_->byte = at;
    why_->reason = std::move(reason);
    return false;
  }

  FILE* out_;
  failure* why_;
  std::map<uint16_t, thread_stream> threads_;
};

}  // namespace

bool dump(std::span<const uint8_t> file, FILE* out, failure* why) {
  failure ignored;
  if (why == nullptr) why = &ignored;
  reader r(out, why);
  uint64_t at = 0, size = file.size();
  while (at < size) {
    if (size - at < 4) {
      why->byte = at;
      why->reason = "block header cut short";
      return false;
    }
    uint16_t id = uint16_t(file[at] | file[at + 1] << 8);
    uint16_t n = uint16_t(file[at + 2] | file[at + 3] << 8);
    if (n > kBlockData) {
      why->byte = at + 2;
      why->reason = format("block length %" PRIu64 " over 4092", n);
      return false;
    }
    at += 4;
    if (size - at < n) {
      why->byte = size;
      why->reason = format("block of %" PRIu64 " data bytes cut short", n);
      return false;
    }
    for (uint64_t i = 0; i < n; ++i, ++at)
      if (!r.feed(id, file[at], at)) return false;
  }
  return r.finish(size);
}

}  // namespace sample_file
