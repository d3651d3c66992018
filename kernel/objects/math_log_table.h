// ln(1 + j/128), j = 0..128, split as head + tail. Every head is a multiple of
// 2^-43 and the last (ln 2) a multiple of 2^-42, so that in lisp_log
// m * head[128] + head[j] + u1 is exact for every exponent m of a double
// (|m| < 2^11, sum below 2^10). Each tail is ln(1 + j/128) - head rounded to
// nearest. Generated with 300-bit arithmetic; the tests recompute every entry.
#pragma once

#include <cstdint>

namespace zyl::math {

// Holds the constant half of the table-driven logarithm: precomputed logarithms as raw binary64
// patterns, which log_parts in math_exp_log.cpp turns back into doubles with double_of. That
// routine reduces its argument to 2^m * g, rounds g to the nearest 1/128 to get a row number, and
// reads that row plus the last one, which it scales by m. Heads go into the sum u1, which must
// stay exact, while tails join the small terms in u2, so the two fields are not interchangeable.
// Everything here is a compile-time constant, so no set-up call or locking is needed before it is
// read.
struct LogFEntry {
  // The exactness of u1 rests on the zero bits at the end of this pattern. In row 128 the value
  // lies between 1/2 and 1, so its last place is 2^-53, and the 11 clear low bits make it a
  // multiple of 2^-42. That leaves at most 42 significant bits, so multiplying by an m of up to 11
  // bits still fits the 53 bits of a double. A more accurate head with those bits filled in would
  // make the product and the sum round, and the lost part would appear in no other term.
  uint64_t head;
  // Carries what the head leaves out, at full double precision, and is below 2^-44 in magnitude in
  // every row. It is negative where the head was rounded up, as in row 5, whose pattern starts
  // with 0xb. Head and tail are valid only as a pair: changing one without recomputing the other
  // shifts the logarithm for every argument that lands on the row. Adding it to u1 directly would
  // round away most of its bits, so log_parts adds it to u2.
  uint64_t tail;
};

// The position is the index, so rows can't be reordered or dropped. For x = 3, m = 1 and g = 1.5,
// so j = int(64.5) = 64 and f = 0, and the result is row 128 plus row 64, about 0.6931 + 0.4055 =
// 1.0986. Row 128 is also reached as j when g is close to 2: x = 0.999 gives m = -1, g = 1.998 and
// j = 128, and the two heads cancel exactly, leaving the small logarithm intact. Row 0 must stay
// zero, because with m = j = 0 u1 is kept to 26 bits rather than to a multiple of 2^-43.
inline constexpr LogFEntry kLogF[129] = {
    {0x0000000000000000, 0x0000000000000000},  //   0
    {0x3f7fe02a6b100000, 0x3d19e23f0dda40e4},  //   1
    {0x3f8fc0a8b0fc0000, 0x3cdf1e7cf6d3a69c},  //   2
    {0x3f97b91b07d58000, 0x3d288d5493faa639},  //   3
    {0x3f9f829b0e780000, 0x3d2980267c7e09e4},  //   4
    {0x3fa39e87b9fec000, 0xbcf502b7f526feaa},  //   5
    {0x3fa77458f632c000, 0x3d2cfc4634f2a1ee},  //   6
    {0x3fab42dd71198000, 0xbd1c827ae5d6704c},  //   7
    {0x3faf0a30c0118000, 0xbd2d599e83368e91},  //   8
    {0x3fb16536eea38000, 0xbd147c5e768fa309},  //   9
    {0x3fb341d7961be000, 0xbd2c5edaccf913df},  //  10
    {0x3fb51b073f062000, 0xbd1f025b61c65e57},  //  11
    {0x3fb6f0d28ae56000, 0x3d269737c93373da},  //  12
    {0x3fb8c345d631a000, 0xbd137c294d2f5668},  //  13
    {0x3fba926d3a4ae000, 0xbd253935e85baac8},  //  14
    {0x3fbc5e548f5bc000, 0x3d1d0c57585fbe06},  //  15
    {0x3fbe27076e2b0000, 0xbd2a342c2af0003c},  //  16
    {0x3fbfec9131dbe000, 0x3d2575545ca333f2},  //  17
    {0x3fc0d77e7cd09000, 0xbd0a699688e85bf4},  //  18
    {0x3fc1b72ad52f6000, 0x3d2e80a41811a396},  //  19
    {0x3fc29552f81ff000, 0x3d248d301771c408},  //  20
    {0x3fc371fc201e9000, 0xbcf178864d27543a},  //  21
    {0x3fc44d2b6ccb8000, 0xbd170cc16135783c},  //  22
    {0x3fc526e5e3a1b000, 0x3d20de8b90075b8f},  //  23
    {0x3fc5ff3070a79000, 0x3d1e9e439f105039},  //  24
    {0x3fc6d60fe719d000, 0x3d10e46aa3b2e266},  //  25
    {0x3fc7ab890210e000, 0xbd2bdb9072534a58},  //  26
    {0x3fc87fa06520d000, 0xbd2bbdbf7fdbfa09},  //  27
    {0x3fc9525a9cf45000, 0x3d2ad1d904c1d4e3},  //  28
    {0x3fca23bc1fe2b000, 0x3d258c64dc46c1ea},  //  29
    {0x3fcaf3c94e80c000, 0xbcba4e633fcd9066},  //  30
    {0x3fcbc286742d9000, 0xbd194eb0318bb78f},  //  31
    {0x3fcc8ff7c79aa000, 0xbd27794f689f8434},  //  32
    {0x3fcd5c216b4fc000, 0xbd21ba91bbca681b},  //  33
    {0x3fce27076e2af000, 0x3d172f4f543fff10},  //  34
    {0x3fcef0adcbdc6000, 0xbd2b26b79c86af24},  //  35
    {0x3fcfb9186d5e4000, 0xbd0d572aab993c87},  //  36
    {0x3fd0402594b4d000, 0x3cf036b89ef42d7f},  //  37
    {0x3fd0a324e2739000, 0x3d0c6bee7ef4030e},  //  38
    {0x3fd1058bf9ae4800, 0x3d26a8c4fd055a66},  //  39
    {0x3fd1675cababa800, 0xbd1f1fc63382a8f0},  //  40
    {0x3fd1c898c1699800, 0x3d1fafbc68e75404},  //  41
    {0x3fd22941fbcf7800, 0x3d165a242853da76},  //  42
    {0x3fd2895a13de8800, 0xbd15ca14b6cfb03f},  //  43
    {0x3fd2e8e2bae12000, 0xbd267b1e99b72bd8},  //  44
    {0x3fd347dd9a988000, 0xbd25594dd4c58092},  //  45
    {0x3fd3a64c55694800, 0xbd20b1c686519460},  //  46
    {0x3fd404308686a800, 0xbcdc42f3ed820b3a},  //  47
    {0x3fd4618bc21c6000, 0xbd13d82f484c84cc},  //  48
    {0x3fd4be5f95777800, 0x3d041b6993293ee0},  //  49
    {0x3fd51aad872df800, 0x3ce684e49eb067d5},  //  50
    {0x3fd5767717455800, 0x3d2362a4d5b6506d},  //  51
    {0x3fd5d1bdbf580800, 0x3d1ca508d8e0f720},  //  52
    {0x3fd62c82f2b9c800, 0xbcfab42428375680},  //  53
    {0x3fd686c81e9b1800, 0xbd2a89ddea0f7f59},  //  54
    {0x3fd6e08eaa2ba000, 0x3d1e38c139318d71},  //  55
    {0x3fd739d7f6bbd000, 0x3cba7389314feb50},  //  56
    {0x3fd792a55fdd4800, 0xbcf760fa896e0161},  //  57
    {0x3fd7eaf83b82b000, 0xbcee4da62d0c25ad},  //  58
    {0x3fd842d1da1e8800, 0x3d28ba49d8a32f09},  //  59
    {0x3fd89a3386c14000, 0x3d22d5ad38c40882},  //  60
    {0x3fd8f11e87366000, 0x3d263bf0bb4eab4c},  //  61
    {0x3fd947941c211800, 0xbd10545b322eb82f},  //  62
    {0x3fd99d958117e000, 0x3d01597525dd88f0},  //  63
    {0x3fd9f323ecbf9800, 0x3cf2fcada35d9bd0},  //  64
    {0x3fda484090e5b800, 0x3d28515fe535b876},  //  65
    {0x3fda9cec9a9a0800, 0x3cf2635213fd4bc9},  //  66
    {0x3fdaf12932477800, 0x3cfac44ce1128577},  //  67
    {0x3fdb44f77bcc9000, 0xbd03ae68224aa2ce},  //  68
    {0x3fdb985896931000, 0x3d0f6b31f629f11e},  //  69
    {0x3fdbeb4d9da71800, 0x3d2bdfbc30e9bd5e},  //  70
    {0x3fdc3dd7a7cdb000, 0xbd25946261f5a42b},  //  71
    {0x3fdc8ff7c79a9800, 0x3d210d612ec0f798},  //  72
    {0x3fdce1af0b85f000, 0x3d2f5bdbe95e5568},  //  73
    {0x3fdd32fe7e00e800, 0x3d2eab0ef6465f5f},  //  74
    {0x3fdd83e7258a3000, 0xbd0835f5d48ba26d},  //  75
    {0x3fddd46a04c1c800, 0xbd2afa08cecadb17},  //  76
    {0x3fde24881a7c7000, 0xbd2ecf1a1385d356},  //  77
    {0x3fde744261d68800, 0xbcfe0720972430d1},  //  78
    {0x3fdec399d2469000, 0xbd29ff45188d6065},  //  79
    {0x3fdf128f5faf0800, 0xbd1134ca37c4eece},  //  80
    {0x3fdf6123fa702800, 0x3d058c28ad8796da},  //  81
    {0x3fdfaf588f78f000, 0x3d28f6cd7d9f2754},  //  82
    {0x3fdffd2e0857f800, 0xbd2b3d53417e4d9c},  //  83
    {0x3fe02552a5a5d000, 0x3d1fd8d38d2bafdd},  //  84
    {0x3fe04bdf9da92800, 0xbd22d9a033eff74e},  //  85
    {0x3fe0723e5c1ce000, 0xbd17f6350d38eddd},  //  86
    {0x3fe0986f4f573400, 0x3d220b91fda94ff4},  //  87
    {0x3fe0be72e4252c00, 0xbd27d49676844cc2},  //  88
    {0x3fe0e44985d1cc00, 0x3d117edd5cbbd2d3},  //  89
    {0x3fe109f39e2d4c00, 0x3d12dfbc7d93616f},  //  90
    {0x3fe12f719593f000, 0xbd00eb3fb7398e0c},  //  91
    {0x3fe154c3d2f4d400, 0x3d2e9a98f33a3966},  //  92
    {0x3fe179eabbd89800, 0x3d2a0bfc60e6fa08},  //  93
    {0x3fe19ee6b467c800, 0x3d26ecc5cbdd7782},  //  94
    {0x3fe1c3b81f713c00, 0x3cf25e4a7c766fde},  //  95
    {0x3fe1e85f5e704000, 0x3d1a07bd8b34be7c},  //  96
    {0x3fe20cdcd192ac00, 0xbd124d95f85e1148},  //  97
    {0x3fe23130d7bec000, 0xbd17afa4392f1ba7},  //  98
    {0x3fe2555bce98f800, 0xbcfa61fde292977e},  //  99
    {0x3fe2795e1289b000, 0x3d21aeb783f3db97},  // 100
    {0x3fe29d37fec2b000, 0x3d11590b9ad974ba},  // 101
    {0x3fe2c0e9ed449000, 0xbd274468563ce45d},  // 102
    {0x3fe2e47436e40400, 0xbd297bfabde796de},  // 103
    {0x3fe307d7334f1000, 0x3d17c3f6b2143ead},  // 104
    {0x3fe32b1339121c00, 0x3d271320556b67b2},  // 105
    {0x3fe34e289d9ce000, 0x3d2d316eb92d885d},  // 106
    {0x3fe37117b5474800, 0xbd028e88bf6deec9},  // 107
    {0x3fe393e0d3562c00, 0xbd2e6563bbd9fc92},  // 108
    {0x3fe3b68449fffc00, 0x3cf157c76f60c2ca},  // 109
    {0x3fe3d9026a715800, 0xbd2055bfbd9c2f53},  // 110
    {0x3fe3fb5b84d17000, 0xbd17b4962c55f46b},  // 111
    {0x3fe41d8fe8467400, 0xbd2519b9b433d0ba},  // 112
    {0x3fe43f9fe2f9d000, 0xbd298858d84649f1},  // 113
    {0x3fe4618bc21c6000, 0xbd23d82f484c84cc},  // 114
    {0x3fe48353d1ea8800, 0x3d1bee7abd176604},  // 115
    {0x3fe4a4f85db04000, 0xbd244fdd840b8591},  // 116
    {0x3fe4c679afccf000, 0xbd2c64e971322ce8},  // 117
    {0x3fe4e7d811b75c00, 0xbd03d8d3d9ea6e9f},  // 118
    {0x3fe50913cc016800, 0x3d0ad2f2ce96c2d6},  // 119
    {0x3fe52a2d265bc400, 0x3d2aaee77c8af15b},  // 120
    {0x3fe54b2467999400, 0x3d12f522a851687b},  // 121
    {0x3fe56bf9d5b3f400, 0xbd09afb8e77a3270},  // 122
    {0x3fe58cadb5cd7800, 0x3d2893092f25d931},  // 123
    {0x3fe5ad404c35a000, 0xbd1a609acaab41fc},  // 124
    {0x3fe5cdb1dc6c1800, 0xbd136e612387451f},  // 125
    {0x3fe5ee02a9241800, 0xbd28a8f29f6a02dc},  // 126
    {0x3fe60e32f4478800, 0x3d1b194f912b416a},  // 127
    {0x3fe62e42fefa3800, 0x3d2ef35793c76730},  // 128
};

}  // namespace zyl::math
