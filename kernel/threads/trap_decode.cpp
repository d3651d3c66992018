// Decoding of the instructions around a trap byte. Every reader takes the
// bytes it is handed; callers make sure they are mapped.
#include "kernel/threads/trap_decode.h"

namespace trap {

bool trap_check(int cls, const uint8_t* pc) {
  switch (cls) {
    case CLASS_TRAP_FORM:
      return *pc == 0xCD || *pc == 0x2E;
    case CLASS_TRAP_BYTE:
      switch (*pc) {
        case 0x06: case 0x07: case 0x0E: case 0x16: case 0x17: case 0x1E:
        case 0x1F: case 0x27: case 0x2F: case 0x37: case 0x3F:
          return true;
        default:
          return false;
      }
    case CLASS_SEGV:
      return true;
    default:
      return false;
  }
}

namespace {

// The displacement counts from the tagged base register, so it tells which slot the code was
// reaching; a missing or unlisted one gives the general code 9.
uint64_t symbol_code(bool has_disp, int d) {
  if (has_disp) switch (d) {
      case -0x10: return 12;
      case -8: return 6;
      case -0xE: return 8;
      case 8: return 10;
      case 0x10: return 7;
      case 0x20: return 26;
      case 0x28: return 29;
      default: break;
    }
  return 9;
}

}  // namespace

// For 0x37 followed by 49 8B 46 F8, REX.B makes the base r14 and the displacement is -8, giving
// code 2 and datum r14 + 1. On false, out is left untouched.
bool decode_wrong_type(uint8_t trap_byte, const uint8_t* after, const uint64_t* regs, wrong_type* out) {
  unsigned i = 0, rex = 0;
  if (after[0] >= 0x40 && after[0] <= 0x4F) rex = after[i++];
  uint8_t modrm = after[i + 1];
  if (modrm >= 0x80) return false;
  bool has_disp = modrm >= 0x40;
  int d = has_disp ? int(int8_t(after[i + 2])) : 0;
  unsigned base = (modrm & 7u) + ((rex & 1u) ? 8u : 0u);
  bool list = trap_byte == 0x37;
  out->datum = regs[base] + (list ? 1u : 0xBu);
  out->code = list ? (has_disp && d == -8 ? 2 : 1) : symbol_code(has_disp, d);
  return true;
}

// The masks leave free only the bits that extend and hold the reg field: 4D 3B 77 CF with
// cell_disp 0xCF yields 6 + 8 = 14.
int compared_register(const uint8_t* trap_pc, uint8_t cell_disp) {
  const uint8_t* p = trap_pc - 6;
  if ((p[0] & 0xF9) != 0x49 || p[1] != 0x3B || (p[2] & 0xC7) != 0x47 || p[3] != cell_disp) return -1;
  return int((p[2] >> 3) & 7u) + ((p[0] & 4u) ? 8 : 0);
}

int total_order(uint64_t a, uint64_t b, bool dbl) {
  uint64_t sign = dbl ? uint64_t{1} << 63 : uint64_t{1} << 31;
  if (!dbl) {
    // A single fills only the low half of the word; leftover high bits would otherwise decide the
    // order.
    a &= 0xFFFFFFFFu;
    b &= 0xFFFFFFFFu;
  }
  bool na = a & sign, nb = b & sign;
  if (na != nb) return na ? -1 : 1;
  int m = a < b ? -1 : (a > b ? 1 : 0);
  // Floats are sign and magnitude, so between two negatives the larger pattern is the lesser
  // value: -2.0 (0xC0000000) sorts below -1.0 (0xBF800000).
  return na ? -m : m;
}

uint64_t unordered_flags(uint64_t flags, int order) {
  constexpr uint64_t CF = 1, PF = 4, ZF = 0x40;
  // PF must go, since a set PF reads as unordered to the code that resumes.
  flags = (flags & ~(CF | PF)) | ZF;
  if (order < 0) flags = (flags | CF) & ~ZF;
  if (order > 0) flags &= ~ZF;
  return flags;
}

bool decode_float_compare(const uint8_t* trap_pc, float_compare* out) {
  const uint8_t* p = trap_pc - 7;
  unsigned i = 1, rex = 0;
  // The optional REX shifts the opcode by one: 66 44 0F 2F C1 decodes as a double compare of xmm8
  // with xmm1.
  if ((p[1] >> 4) == 4) rex = p[i++];
  if (p[i] != 0x0F || p[i + 1] != 0x2F || (p[i + 2] >> 6) != 3) return false;
  uint8_t modrm = p[i + 2];
  out->dbl = p[0] == 0x66;
  out->first = int((modrm >> 3) & 7u) + ((rex & 4u) ? 8 : 0);
  out->second = int(modrm & 7u) + ((rex & 1u) ? 8 : 0);
  return true;
}

}  // namespace trap
