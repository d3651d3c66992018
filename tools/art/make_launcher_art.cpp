// Writes the launcher's own art at build time: the icons "zylicon" and
// "RZYLCONICON" (icon files: one 16x16 32-bit image each) and the splash
// bitmap "zyl5splash" (a packed device-independent bitmap: header, colour
// table, pixels, as bitmap resources hold them).
//
// Invariants: the output depends on nothing but this program; every header
// field is written little-endian at its fixed offset.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

void put16(bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(bytes& b, uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

void info_header(bytes& b, int32_t width, int32_t height, uint16_t bits, uint32_t colours) {
  put32(b, 40);
  put32(b, uint32_t(width));
  put32(b, uint32_t(height));
  put16(b, 1);
  put16(b, bits);
  put32(b, 0);  // BI_RGB
  put32(b, 0);
  put32(b, 2835);
  put32(b, 2835);
  put32(b, colours);
  put32(b, 0);
}

// One 16x16 image: a disc of the colour on a transparent ground.
bytes icon_file(uint32_t colour) {
  bytes image;
  info_header(image, 16, 32, 32, 0);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      int dx = 2 * x - 15, dy = 2 * y - 15;
      bool inside = dx * dx + dy * dy <= 14 * 14;
      put32(image, inside ? (0xff000000u | colour) : 0);
    }
  for (int y = 0; y < 16; ++y) put32(image, 0);  // AND mask: all drawn from alpha
  bytes file;
  put16(file, 0);
  put16(file, 1);
  put16(file, 1);
  file.push_back(16);
  file.push_back(16);
  file.push_back(0);
  file.push_back(0);
  put16(file, 1);
  put16(file, 32);
  put32(file, uint32_t(image.size()));
  put32(file, 6 + 16);
  file.insert(file.end(), image.begin(), image.end());
  return file;
}

// 424x300, 8 bits, four colours: a frame around a light field with a band.
bytes splash_bitmap() {
  constexpr int w = 424, h = 300;
  bytes b;
  info_header(b, w, h, 8, 4);
  const uint32_t table[4] = {0x00ffffff, 0x00203060, 0x00c0c8d8, 0x00d04020};
  for (uint32_t c : table) put32(b, c);  // blue, green, red, 0 as little-endian words
  for (int row = 0; row < h; ++row) {   // bottom-up
    int y = h - 1 - row;
    for (int x = 0; x < w; ++x) {
      uint8_t index = 2;
      if (x < 4 || y < 4 || x >= w - 4 || y >= h - 4) index = 1;
      else if (y >= 130 && y < 170) index = 3;
      b.push_back(index);
    }
  }
  return b;
}

bool write(const std::string& path, const bytes& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_launcher_art ZYLICON.ico RZYLCONICON.ico zyl5splash.dib\n");
    return 2;
  }
  if (!write(argv[1], icon_file(0x3060c0)) || !write(argv[2], icon_file(0xc06030)) ||
      !write(argv[3], splash_bitmap())) {
    std::perror("make_launcher_art");
    return 1;
  }
  return 0;
}
