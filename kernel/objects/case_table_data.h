// The data rows of the two case tables, generated at build time by
// tools/casegen (the generated file defines the arrays declared here).
//
// Contents: the one-to-one simple case pairs of Unicode 4.0 whose two
// characters both lie in the data rows: lower-case l and upper-case u pair
// when u is the simple upper-case mapping of l and l the simple lower-case
// mapping of u. kLcToUcRows maps l to u, kUcToLcRows u to l; 0 means none.
// Data row i holds the codes whose high byte is kCaseDataRows[i].
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyl::casetab {

inline constexpr uint8_t kCaseDataRows[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
                                            0x1e, 0x1f, 0x21, 0x24, 0xff};
inline constexpr std::size_t kCaseDataRowCount = sizeof kCaseDataRows;
inline constexpr int kCasePairCount = 705;

extern const uint16_t kLcToUcRows[kCaseDataRowCount][256];
extern const uint16_t kUcToLcRows[kCaseDataRowCount][256];

}  // namespace zyl::casetab
