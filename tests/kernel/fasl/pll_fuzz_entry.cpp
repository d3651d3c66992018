// The fuzz entries (contract in pll_fuzz_entry.h).
#include "pll_fuzz_entry.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/fasl/code_file.h"
#include "kernel/fasl/fasl_source.h"
#include "kernel/fasl/pure_library.h"
#include "tools/pll/pll_writer.h"

// Declared by hand with C linkage, so the linker does not compare parameter types: a change to the
// definition's signature must be repeated here.
extern "C" int read_code_record(uint64_t offset, std::vector<uint8_t>* image);

void pll_fuzz_one(const uint8_t* data, size_t size) {
  if (size == 0) return;
  // A private copy, 16-byte aligned as a mapping is, that ends within 15
  // bytes of an inaccessible page, so that a read past it faults.
  size_t pages = (size + 4095) / 4096;
  // One page more than the data needs; the last one becomes the inaccessible guard page.
  auto* base = static_cast<uint8_t*>(
      mmap(nullptr, (pages + 1) * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (base == MAP_FAILED) return;
  mprotect(base + pages * 4096, 4096, PROT_NONE);
  // The size is rounded up to 16 and the copy ends against the guard: 20 bytes start 32 before it,
  // which leaves 12 zero bytes between the data's end and the guard.
  uint8_t* at = base + pages * 4096 - ((size + 15) & ~size_t{15});
  std::memcpy(at, data, size);
  if (pll_check(at, size)) {
    map_pll_from_addr(uint64_t(at));
    static const char16_t* names[] = {u"", u"car", u"a-longer-name-than-eight"};
    for (const char16_t* n : names) find_cached_string(reinterpret_cast<const uint16_t*>(n), std::char_traits<char16_t>::length(n));
    // Up to 9000 bytes of the input serve as the code looked up, enough to need a third 4096-byte
    // chunk.
    std::vector<uint8_t> code(data, data + std::min<size_t>(size, 9000));
    for (size_t n : {size_t(0), size_t(16), code.size()}) {
      fasl_memory_source source(std::span<const uint8_t>(code.data(), n));
      alignas(16) uint8_t buffer[4096];
      pure_cv_state st{n, 0, 0, 0};
      get_cached_code_vector(buffer, st, sizeof buffer, int64_t((n + 1) / 2), &source, false, nullptr);
    }
    // These globals point into the mapping, so they return to the built-in empty sections before
    // it is unmapped.
    zyl_pll = zyl_pllend = 0;
    zyl_cvsh = zyl_cvsp = zyl_cvsend = uint64_t(xzyl_cvs);
    zyl_strh = zyl_strp = zyl_strend = uint64_t(xzyl_str);
  }
  munmap(base, (pages + 1) * 4096);
}

void strfile_fuzz_one(const uint8_t* data, size_t size) {
  std::vector<std::u16string> strings;
  std::string error;
  pllw::read_str_file({data, size}, &strings, &error);
}

void dumpfile_fuzz_one(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> images;
  std::string error;
  pllw::read_dump_file({data, size}, &images, &error);
}

void codefile_fuzz_one(const uint8_t* data, size_t size) {
  char path[] = "/tmp/zylcodefuzzXXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return;
  size_t done = 0;
  // write may take only part of the data. After an error the shorter file is still a valid input.
  while (done < size) {
    ssize_t w = ::write(fd, data + done, size - done);
    if (w <= 0) break;
    done += size_t(w);
  }
  ::close(fd);
  std::snprintf(jc_swapfile, sizeof jc_swapfile, "%s", path);
  jc_tstamp = 0;
  // The stamp comes from the input's own first eight bytes, so the file and jc_tstamp agree on any
  // input that long.
  if (size >= 8) std::memcpy(&jc_tstamp, data, 8);
  jc_file = -1;
  std::vector<uint8_t> image;
  // Besides two offsets near the start, these are the end of the file and 2^64 - 8, where adding 8
  // wraps to 0. An input of 16 bytes or more also supplies one from its bytes 8 to 15.
  std::vector<uint64_t> offsets = {8, 16, uint64_t(size), ~uint64_t{0} - 7};
  if (size >= 16) {
    uint64_t o;
    std::memcpy(&o, data + 8, 8);
    offsets.push_back(o);
  }
  for (uint64_t o : offsets) read_code_record(o, &image);
  // Reading a record can leave the file open in jc_file; closing it here keeps descriptors from
  // piling up over many inputs.
  if (jc_file >= 0) ::close(jc_file);
  jc_file = -1;
  ::unlink(path);
}
