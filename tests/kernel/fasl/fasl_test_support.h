// Reading writer fasls in tests: a visitor that records every item that
// acts, with copies of its operand bytes.
#pragma once
#include <cstdint>
#include <vector>

#include "kernel/fasl/fasl_scan.h"
#include "tools/fasl/fasl_writer.h"

namespace fasl_test {

struct recorded {
  uint8_t opcode;
  uint64_t n, a, b;
  std::vector<uint8_t> bytes;
};

struct recorder : fasl_visitor {
  std::vector<uint32_t> stamps;
  std::vector<recorded> items;
  // Table of contents, compiler version and case mode: they control the
  // load and build nothing.
  std::vector<recorded> controls;
  int ends = 0;
  void header(uint32_t stamp, uint64_t) override { stamps.push_back(stamp); }
  int item(const fasl_item& it) override {
    bool control = it.opcode == 0x2C || it.opcode == 0x29 || it.opcode == 0x1B;
    (control ? controls : items).push_back({it.opcode, it.n, it.a, it.b, {it.bytes.begin(), it.bytes.end()}});
    return 0;
  }
  void fasl_end() override { ++ends; }
  std::vector<uint8_t> opcodes() const {
    std::vector<uint8_t> out;
    for (const auto& r : items) out.push_back(r.opcode);
    return out;
  }
};

inline int read_all(const std::vector<uint8_t>& bytes, recorder& r,
                    const fasl_world_view& w = {}) {
  fasl_memory_source in({bytes.data(), bytes.size()});
  return fasl_read(in, w, r);
}

inline int result_of(const std::vector<uint8_t>& bytes, const fasl_world_view& w = {}) {
  recorder r;
  return read_all(bytes, r, w);
}

// A fasl of this machine holding the items the body writes.
template <typename Body>
std::vector<uint8_t> fasl(Body body, uint32_t packages = 4) {
  faslw::fasl_writer w;
  w.header(7).this_machine().contents(packages);
  body(w);
  w.end_fasl();
  return w.take();
}

}  // namespace fasl_test
