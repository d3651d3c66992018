// The system-call switch's rows: one per code 0 to 128, each naming the
// level that serves it, whether its service runs with the heap released,
// how each Lisp argument becomes a native word, how the native result
// becomes Lisp values, and the service. lisp_syscall_body
// (syscall_switch.cpp) is driven by this table alone.
//
// Invariants:
// - A row is filled only when its service is linked into the kernel; an
//   empty row (level 0) ends in internal error 22, as do codes outside 0-128.
// - Every conversion is checked before any native call: a refused argument
//   raises its internal error and no service runs.
// - Levels 2 and 3 (and code 41) fall under the error-number rule; the level
//   decides nothing else.
// Owner: the calling Lisp thread reads the table; tests may swap a row's
// service (syscall_row) while no thread is in the switch.
#pragma once
#include <cstdint>

inline constexpr int kSyscallCodes = 129;
inline constexpr int kSyscallMaxWords = 8;

enum class sc_heap : uint8_t {
  none,      // no native call: the service is kernel code that touches nothing else
  kept,      // the heap stays with the thread
  released,  // lisping -> foreign around the call
  lisp,      // a Lisp-convention entry, called with a1 and a2 unchanged
};

// How one native word is made. The kinds marked "no argument" take no Lisp
// argument; every other kind takes the next one.
enum class sc_arg : uint8_t {
  int_,       // a fixnum, or a bignum that fits 64 bits (else error 54)
  fix,        // as int_
  word,       // the Lisp word unchanged
  data,       // a long vector's data (reference - 2), else error 14
  cstr_data,  // as data, holding a zero byte within its length (else 14)
  vec,        // a long or short simple vector's data, else error 14
  flag,       // 0 for nil, else 1
  opt,        // 0 for nil, else as int_
  t_or_int,   // 1 for t, else as int_
  size,       // a fixnum >= 0; anything else: the result is fixnum 0, no call
  buf,        // the syscall_buffer's data (no argument)
  zero,       // 0 (no argument)
  nil,        // nil (no argument)
  word_if_4,  // the word when lisp_syscall got exactly 4 arguments, else 0;
              // an absent argument is no error
  strbuf,     // a string buffer: any simple vector, passed as the word
              // unchanged (else 14)
  size_word,  // a fixnum passed as the word unchanged, whose value is a size
              // (else 54)
  minus_one,  // -1 (no argument)
};

// Whether a conversion takes the next Lisp argument.
constexpr bool sc_takes_argument(sc_arg a) {
  return a != sc_arg::buf && a != sc_arg::zero && a != sc_arg::nil && a != sc_arg::minus_one;
}

enum class sc_result : uint8_t {
  signed_,      // fixnum_or_bignum
  unsigned_,    // unsigned_fixnum_or_bignum
  fixnum,       // result x 8
  word,         // the Lisp value the service returned
  nil,          // nil
  t_if_0,       // t when 0, else nil
  t_if_not_0,   // t when not 0, else nil
  buffer_time,  // 1, 88: word 0 signed, words 1-3 fixnums
  buffer_rtimes,  // 2: words 0-3 signed
  buffer_mrtimes, // 40: 16 values: words 8-11 (nil) as nil, the rest fixnums
  buffer_gcstat,  // 65: fixnum, signed, signed, fixnum
  mv5,          // 64, 100: the result word, then mv_slots words 1-4
  mv2,          // 91: unsigned, then mv_slots word 1
  lisp_values,  // 13: the Lisp entry's values, unchanged
};

// When a service under the error-number rule has failed: the rule reports
// errno only then, so a service that succeeds leaving errno set (as the C
// library often does) is not taken for a failure.
enum class sc_fail : uint8_t {
  errno_only,  // the result says nothing: errno decides
  if_zero,     // a null pointer or 0
  if_not_zero, // a status that is 0 on success
  if_minus_one,  // a Lisp value, fixnum -1 on failure
  never,       // cannot fail: errno is ignored
};

// How much of the native result word the service defines.
enum class sc_width : uint8_t { w64, s32, u32 };

struct syscall_row {
  uint8_t level = 0;  // 0: no service linked
  sc_heap heap = sc_heap::none;
  sc_result result = sc_result::nil;
  sc_fail fail = sc_fail::errno_only;
  sc_width result_width = sc_width::w64;
  bool errno_rule = false;    // levels 2 and 3, and code 41
  bool clears_errno = false;  // 111: errno cleared after the service
  uint8_t words = 0;          // native words made
  sc_arg arg[kSyscallMaxWords] = {};
  // Least data bytes of a data/cstr_data/vec word (0: any).
  uint16_t min_bytes[kSyscallMaxWords] = {};
  // A size word that must not exceed the data bytes of another word (-1: none).
  int8_t size_word = -1, size_of = -1;
  const void* service = nullptr;
};

// The row of a code (0 to 128); tests may change its service.
syscall_row& syscall_row_of(int code);
// The codes without a service, ascending.
int syscall_empty_codes(int* out, int capacity);

extern "C" {
// Stored by code 90; read by the kernel's diagnostics.
extern int64_t cl_debug_flags;
// The text of a system error number (code 97): never null, never freed.
const char* syscall_strerror(int64_t number);
}
