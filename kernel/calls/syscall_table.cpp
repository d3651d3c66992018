// The system-call switch's table: code -> level, heap mode, conversions,
// result and service. Rows whose services are not linked into the kernel stay
// empty (internal error 22); adding one when its service lands is one line in
// rows() below. Codes served by kernel code that makes no native call name
// small functions of syscall_services.cpp.
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "kernel/calls/syscall_switch.h"
#include "kernel/crypto/crypto_contexts.h"
#include "kernel/diagnostics/heap_queries.h"
#include "kernel/diagnostics/profiler.h"
#include "kernel/os/clocks.h"
#include "kernel/os/system_services.h"
#include "kernel/startup/host_entries.h"

extern "C" {
// Services without a header of their own.
void rs_sy_wait();  // a Lisp-convention entry
// Code 21 returns the block's address boxed as a Lisp integer, while code 98 returns the pointer
// bits unchanged as the Lisp word. Both rows fix the middle argument at 0, and a size that is
// negative or no fixnum yields fixnum 0 without reaching this function.
void* zylmalloc(uint64_t size, uint64_t ignored, int use_runtime_library);
// A block goes back through the code that matches its form: 22 unboxes an integer from code 21,
// and 99 takes the raw word from code 98. Crossing them passes a wrong address, because a fixnum's
// word is its value times 8.
uint64_t zylfree(void* block, int use_runtime_library);
uint64_t run_bar_hook(int64_t op, uint64_t argument);
// The bitmap is a Lisp vector's own data, so bitmap_size is checked against that vector's length
// first. The title comes as an integer address with its length beside it.
int64_t sy_set_splash(const void* bitmap, int64_t bitmap_size, const void* title, int64_t title_size);
uint64_t get_c_symbol_table(uint64_t p);
uint64_t sy_get_next_remote_command(void);
int64_t sy_set_running_mutex(void);
// The one row with more than six native words: call_native loads w[0] to w[5] into registers and
// passes w[6] and w[7] on the stack. Its further values come back through mv_slots words 1 to 4,
// not through the return value.
uint64_t sy_run_shell2(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, int64_t);
// Lisp supplies the first two words; the row itself adds nil as the third.
uint64_t lispstatic_syscall(uint64_t ref, uint64_t second, uint64_t nil);
// The status returned here is not looked at: the four values are read from the frame's buffer,
// which is zeroed before the call, so a word left unwritten reads as 0.
int gcstatsummary(uint64_t* out);
// Returns a Lisp value, not a C status: fixnum -1 is what marks a failure, and then only if errno
// is also set.
uint64_t zyl_sys_open_str_file(uint64_t path);
uint64_t zyl_sys_close_str_file(void);
uint64_t zyl_sys_find_cached_codevec(uint64_t v);
// A nil argument arrives as 0 rather than being refused, because the row converts it with opt.
uint64_t zyl_sys_set_pll_file(uint64_t path);
int64_t sy_maybe_show_console(int64_t show);
int64_t sy_maybe_disable_close_button(int64_t mode);
int64_t sy_maybe_enable_close_button(void);
int64_t sy_tray_icon_control(int64_t on);
int64_t sy_maybe_set_minmax_state(int64_t which, int64_t on);
int64_t sy_maybe_set_console_size(int64_t chars);
// As with the other text parameters filled from an int_ conversion, this is an address Lisp holds
// as an integer, not a Lisp string; a Lisp string object given here is refused with error 54.
int64_t sy_maybe_set_console_title(const char* text);
int64_t sy_get_version(const char* file);
char* sy_winapi_error_to_string(uint32_t code);  // DWORD
// Kernel code of the switch itself (syscall_services.cpp).
int64_t syscall_getpid(void);
// Rows that run without a native call go through call_direct, which passes just w[0] to w[2], so a
// service of that kind can have at most three parameters.
int64_t syscall_profiler_samples(void);
uint64_t syscall_reborn(void);
uint64_t syscall_nil(void);
uint64_t syscall_home_location(void);
uint64_t syscall_under_windows(void);
uint64_t syscall_missing_stub(void);
uint64_t syscall_bind_and_call(void);
uint64_t syscall_set_debug_flags(int64_t flags);
uint64_t syscall_method_tramp(int64_t n);
uint64_t syscall_library_handle(void);
uint64_t syscall_executable_handle(void);
void* lisp_signal(int sig, void* handler);
int64_t sy_mbwto(const char* class_name, const char* text, const char* bottom, int64_t seconds);
// Early services (kernel/os/early_services.cpp).
uint64_t sy_err(uint64_t what);
uint64_t sy_set_mixed_convert(uint64_t value);
// Returns an int, so its row sign-extends the low half before the test for t; stray upper bits
// would otherwise turn a 0 into t.
int process_pending_events(int peek);
// Identity and module services (identity_services.cpp, module_services.cpp).
uint64_t syspwd(uint64_t buffer, int64_t drive);
// A strbuf argument is checked as a vector but handed over as the tagged Lisp word, so the service
// has to find the data itself. Rows that pass a vector or its data keep the heap, since a
// collection during a released call could move the vector.
uint64_t syshost(uint64_t buffer);
uint64_t sysserial(void);
// size stays a tagged fixnum here, while the bounds check decodes it first: a size of 256 arrives
// as the word 2048 but is compared with the buffer's bytes as 256.
uint64_t get_user_name(uint64_t buffer, uint64_t size);
int64_t sy_file_attributes(const char* path);
// Served at level 1, yet a null result with errno set must be reported, so its row turns the errno
// rule on by hand.
void* sy_loadlibrary(const char* name);
void* sy_findsym(void* module, const char* name);
uint64_t sy_freelibrary(void* module);
void* sy_getmodulehandle(const char* name);
uint64_t sy_getmodulefilename(uint64_t buffer, void* module);
const char* sy_c_get_shared_library_name(void);
const char* sy_find_first_shared_library(void);
const char* sy_find_next_shared_library(void);
uint64_t sy_system_shared_library_p(const char* name);
}

namespace {

using A = sc_arg;
using H = sc_heap;
using R = sc_result;
using F = sc_fail;

// One row: the level, heap mode, conversions in native-word order, result,
// service; fail, widths and sizes are set by the modifiers below.
struct row_maker {
  syscall_row r;
  // args may hold at most kSyscallMaxWords kinds, in the order of the service's C parameters. A
  // level other than 1 brings the errno rule with it, and unless fail() is chained, the default
  // errno_only then takes a nonzero errno for a failure whatever the result.
  row_maker(int level, H heap, std::initializer_list<A> args, R result, const void* service) {
    r.level = uint8_t(level);
    r.heap = heap;
    r.result = result;
    r.errno_rule = level != 1;
    r.service = service;
    // words serves as both index and count, so {size, zero, flag} leaves words at 3. Entries past
    // it keep the enum's zero value, int_, and are harmless because the switch stops at words.
    for (A a : args) r.arg[r.words++] = a;
  }
  // Has an effect only on a row under the errno rule. Like the other modifiers it returns the same
  // temporary, which lives until the enclosing set() call has copied it.
  row_maker& fail(F f) { r.fail = f; return *this; }
  // For services returning a 32-bit int, which leave the upper half of the result register
  // undefined. 0xFFFFFFFF becomes -1 instead of 4294967295, and this happens before the failure
  // test and the boxing.
  row_maker& int32() { r.result_width = sc_width::s32; return *this; }
  row_maker& uint32() { r.result_width = sc_width::u32; return *this; }
  // word counts native words, not Lisp arguments. A shorter vector raises error 14 before the
  // service can write past its end: code 107 needs 16 bytes in word 2, so a 15-byte vector is
  // refused.
  row_maker& min_bytes(int word, uint16_t n) { r.min_bytes[word] = n; return *this; }
  // Both indexes count native words, and of must name a vector kind, as other kinds record a
  // length of 0. With sized(1, 0) and a 64-byte vector, size 64 passes and 65 raises error 14; the
  // comparison is unsigned, so a negative size is refused too.
  row_maker& sized(int size_word, int of) { r.size_word = int8_t(size_word); r.size_of = int8_t(of); return *this; }
  row_maker& errno_rule() { r.errno_rule = true; return *this; }
  // The runtime's error word is zeroed after the service returns and before the rule reads the
  // error number, so what the service left there does not replace its result.
  row_maker& clears_errno() { r.clears_errno = true; return *this; }
};

// Erases the signature, so the compiler cannot check a row against its service: the number, order
// and width of the conversions must be matched to the C prototype by hand.
template <typename Fn>
const void* fn(Fn* f) { return reinterpret_cast<const void*>(f); }

// Fills the table once, during static initialisation. A code with no set() line, such as 3 or 9,
// keeps the default level 0 and is refused by the switch; setting a code twice silently keeps the
// later row.
syscall_row* build() {
  // Static storage, because the returned pointer is used for the life of the process and the rows
  // stay writable through syscall_row_of.
  static syscall_row t[kSyscallCodes];
  auto set = [](int code, const row_maker& m) {
    // Arguments a5 to a8 reach level-1 services only.
    unsigned lisp_args = 0;
    // Counts Lisp arguments rather than native words: code 67 makes six words but takes three
    // arguments, so it is allowed at level 2.
    for (unsigned k = 0; k < m.r.words; ++k)
      lisp_args += sc_takes_argument(m.r.arg[k]);
    if (m.r.level != 1 && lisp_args > 4) {
      std::fprintf(stderr, "system-call row %d: a5 and beyond at level %d\n", code, m.r.level);
      // Stops the process while the table is being built, before a wrong row could serve a call.
      std::abort();
    }
    // code indexes the array unchecked, so it must lie between 0 and 128.
    t[code] = m.r;
  };
  // Taken from the struct so that the length checks of codes 108 to 110 follow its layout. The
  // context lives inside a Lisp vector, and a shorter one would be overrun; the size has to fit
  // the 16 bits of min_bytes.
  constexpr uint16_t md5_context = sizeof(Md5Context);
  // clang-format off
  set(0,   row_maker(2, H::kept,     {A::int_}, R::word, fn(sy_shell)));
  set(1,   row_maker(1, H::kept,     {A::buf}, R::buffer_time, fn(sy_time_smp)));
  set(2,   row_maker(1, H::kept,     {A::flag, A::buf}, R::buffer_rtimes, fn(sy_rtimes_smp)));
  set(4,   row_maker(1, H::kept,     {A::strbuf, A::int_}, R::word, fn(syspwd)));
  set(5,   row_maker(1, H::released, {}, R::unsigned_, fn(sysuhd)));
  set(6,   row_maker(1, H::released, {A::word}, R::unsigned_, fn(sysuname)));
  set(7,   row_maker(1, H::kept,     {A::strbuf}, R::word, fn(syshost)));
  set(8,   row_maker(3, H::released, {}, R::unsigned_, fn(sysserial)));
  set(10,  row_maker(1, H::kept,     {A::int_}, R::unsigned_, fn(sy_environ)));
  set(11,  row_maker(1, H::released, {A::fix}, R::unsigned_, fn(sy_argv)));
  set(13,  row_maker(1, H::lisp,     {A::word, A::word}, R::lisp_values, fn(rs_sy_wait)));
  set(14,  row_maker(2, H::kept,     {A::int_}, R::word, fn(sy_chdir)).fail(F::if_minus_one));
  set(15,  row_maker(3, H::released, {}, R::word, fn(sy_8bitinput)).fail(F::never));
  set(18,  row_maker(2, H::none,     {}, R::t_if_not_0, fn(syscall_reborn)));
  set(19,  row_maker(1, H::released, {}, R::signed_, fn(syscall_getpid)).int32());
  set(20,  row_maker(1, H::released, {}, R::signed_, fn(lisp_getuid)).int32());
  set(21,  row_maker(1, H::released, {A::size, A::zero, A::flag}, R::unsigned_, fn(zylmalloc)));
  set(22,  row_maker(1, H::released, {A::int_, A::flag}, R::signed_, fn(zylfree)));
  set(23,  row_maker(1, H::kept,     {A::data}, R::signed_, fn(whocalls)));
  set(24,  row_maker(1, H::kept,     {A::data, A::data}, R::signed_, fn(collect_selected_functions)));
  set(25,  row_maker(2, H::kept,     {A::int_}, R::word, fn(zyl_sys_open_str_file)).fail(F::if_minus_one));
  set(26,  row_maker(2, H::released, {}, R::word, fn(zyl_sys_close_str_file)).fail(F::never));
  set(27,  row_maker(1, H::kept,     {A::fix, A::fix, A::fix, A::int_, A::int_, A::zero}, R::signed_, fn(start_profiler)).uint32());
  set(28,  row_maker(1, H::released, {}, R::signed_, fn(stop_profiler)));
  set(29,  row_maker(1, H::released, {}, R::signed_, fn(start_sampling)));
  set(30,  row_maker(1, H::released, {}, R::signed_, fn(stop_sampling)));
  set(31,  row_maker(1, H::none,     {}, R::signed_, fn(syscall_profiler_samples)));
  set(32,  row_maker(2, H::kept,     {A::word}, R::word, fn(zyl_sys_find_cached_codevec)).fail(F::never));
  set(33,  row_maker(2, H::kept,     {A::word}, R::word, fn(sy_err)).fail(F::never));
  set(34,  row_maker(1, H::kept,     {A::word, A::fix, A::int_, A::int_}, R::signed_, fn(read_object_symbols)).int32());
  set(36,  row_maker(1, H::released, {A::fix, A::fix, A::fix, A::fix, A::fix}, R::signed_, fn(sy_set_term_chars)).int32());
  set(37,  row_maker(1, H::released, {A::fix}, R::signed_, fn(sy_get_term_chars)).int32());
  set(39,  row_maker(1, H::kept,     {A::opt}, R::unsigned_, fn(sy_set_bname)));
  set(40,  row_maker(1, H::kept,     {A::buf}, R::buffer_mrtimes, fn(sy_mrtimes_smp)));
  set(41,  row_maker(1, H::kept,     {A::int_}, R::unsigned_, fn(sy_loadlibrary)).errno_rule().fail(F::if_zero));
  set(42,  row_maker(1, H::kept,     {A::int_, A::int_}, R::unsigned_, fn(sy_findsym)));
  set(43,  row_maker(1, H::kept,     {A::int_}, R::unsigned_, fn(sy_freelibrary)));
  set(44,  row_maker(1, H::kept,     {A::int_}, R::unsigned_, fn(sy_getmodulehandle)));
  set(47,  row_maker(3, H::kept,     {A::opt}, R::word, fn(zyl_sys_set_pll_file)).fail(F::never));
  set(49,  row_maker(3, H::released, {}, R::unsigned_, fn(get_pll_file)).fail(F::never));
  set(51,  row_maker(1, H::kept,     {A::data, A::fix, A::fix, A::fix}, R::signed_, fn(getobjects)));
  set(52,  row_maker(1, H::kept,     {A::int_, A::int_}, R::unsigned_, fn(run_bar_hook)));
  set(53,  row_maker(1, H::released, {A::int_, A::int_}, R::unsigned_, fn(lisp_signal)));
  set(54,  row_maker(2, H::kept,     {A::int_, A::word}, R::t_if_0, fn(sy_mkdir)).fail(F::if_not_zero));
  set(55,  row_maker(1, H::kept,     {A::int_}, R::word, fn(sy_putenv)));
  set(58,  row_maker(1, H::released, {A::int_}, R::word, fn(sy_argerr)));
  set(59,  row_maker(2, H::none,     {}, R::unsigned_, fn(syscall_home_location)));
  set(60,  row_maker(2, H::released, {}, R::unsigned_, fn(sy_win_major_version)).fail(F::never));
  set(61,  row_maker(2, H::released, {}, R::unsigned_, fn(sy_win_minor_version)).fail(F::never));
  set(64,  row_maker(1, H::released, {A::int_}, R::mv5, fn(sy_get_version)));
  set(65,  row_maker(1, H::kept,     {A::buf}, R::buffer_gcstat, fn(gcstatsummary)));
  set(66,  row_maker(2, H::released, {}, R::unsigned_, fn(curpgmname)).fail(F::if_zero));
  set(67,  row_maker(2, H::kept,     {A::cstr_data, A::int_, A::int_, A::zero, A::zero, A::zero}, R::word, fn(sy_eprintf)).fail(F::never));
  set(68,  row_maker(2, H::kept,     {A::int_}, R::nil, fn(sy_patcherr)).fail(F::never));
  set(69,  row_maker(2, H::kept,     {A::int_, A::fix}, R::word, fn(sy_patchmsg)).fail(F::never));
  set(70,  row_maker(1, H::kept,     {A::strbuf, A::int_}, R::word, fn(sy_getmodulefilename)));
  set(71,  row_maker(2, H::kept,     {A::int_, A::int_}, R::signed_, fn(sy_getservbyname)).fail(F::if_zero));
  set(72,  row_maker(2, H::kept,     {A::data, A::word, A::word_if_4}, R::signed_, fn(getreferences)).fail(F::never));
  set(73,  row_maker(2, H::none,     {}, R::t_if_not_0, fn(syscall_under_windows)));
  set(74,  row_maker(2, H::none,     {}, R::unsigned_, fn(syscall_missing_stub)));
  set(75,  row_maker(2, H::kept,     {A::int_}, R::t_if_0, fn(sy_rmdir)).fail(F::if_not_zero));
  set(76,  row_maker(2, H::kept,     {}, R::word, fn(sy_get_next_remote_command)).fail(F::never));
  set(77,  row_maker(2, H::released, {A::flag}, R::t_if_not_0, fn(process_pending_events)).int32().fail(F::never));
  set(78,  row_maker(1, H::kept,     {A::int_}, R::unsigned_, fn(syssetpwd)).uint32());
  set(79,  row_maker(2, H::none,     {}, R::word, fn(syscall_nil)));
  set(81,  row_maker(2, H::kept,     {A::vec, A::fix, A::int_, A::fix}, R::nil, fn(sy_set_splash)).sized(1, 0).fail(F::never));
  set(82,  row_maker(2, H::kept,     {A::int_}, R::signed_, fn(get_c_symbol_table)).fail(F::if_zero));
  set(83,  row_maker(2, H::kept,     {A::word}, R::word, fn(sy_set_mixed_convert)).fail(F::never));
  set(84,  row_maker(3, H::kept,     {A::strbuf, A::size_word}, R::word, fn(get_user_name)).sized(1, 0));
  set(85,  row_maker(3, H::kept,     {A::int_}, R::signed_, fn(sy_file_attributes)));
  set(87,  row_maker(2, H::none,     {}, R::unsigned_, fn(syscall_bind_and_call)));
  set(88,  row_maker(1, H::kept,     {A::buf}, R::buffer_time, fn(sy_mtime)));
  set(90,  row_maker(3, H::none,     {A::int_}, R::nil, fn(syscall_set_debug_flags)));
  set(91,  row_maker(1, H::released, {}, R::mv2, fn(sy_c_get_shared_library_name)));
  set(92,  row_maker(3, H::kept,     {A::word, A::word, A::nil}, R::nil, fn(lispstatic_syscall)).fail(F::never));
  set(93,  row_maker(3, H::none,     {A::fix}, R::unsigned_, fn(syscall_method_tramp)));
  set(94,  row_maker(3, H::released, {}, R::unsigned_, fn(sy_find_first_shared_library)));
  set(95,  row_maker(3, H::released, {}, R::unsigned_, fn(sy_find_next_shared_library)));
  set(96,  row_maker(3, H::kept,     {A::int_}, R::word, fn(sy_system_shared_library_p)));
  set(97,  row_maker(3, H::released, {A::fix}, R::unsigned_, fn(syscall_strerror)).fail(F::never));
  set(98,  row_maker(1, H::released, {A::size, A::zero, A::zero}, R::word, fn(zylmalloc)));
  set(99,  row_maker(1, H::released, {A::word, A::zero}, R::unsigned_, fn(zylfree)));
  set(100, row_maker(1, H::kept,     {A::word, A::word, A::word, A::word, A::word, A::word, A::word, A::int_}, R::mv5, fn(sy_run_shell2)));
  set(102, row_maker(3, H::kept,     {A::int_, A::data, A::data, A::data}, R::word, fn(sy_statfs))
               .min_bytes(1, 4).min_bytes(2, 4).min_bytes(3, 4).fail(F::if_minus_one));
  set(103, row_maker(3, H::released, {A::fix}, R::signed_, fn(sy_set_pam)).int32().fail(F::if_not_zero));
  set(104, row_maker(3, H::released, {}, R::word, fn(sy_get_pam)).fail(F::if_zero));
  set(105, row_maker(1, H::released, {}, R::word, fn(sy_argc)));
  set(106, row_maker(3, H::kept,     {A::fix, A::int_}, R::unsigned_, fn(sy_setlocale)).fail(F::if_zero));
  set(107, row_maker(3, H::kept,     {A::int_, A::fix, A::vec}, R::nil, fn(zylMD5String)).min_bytes(2, 16).fail(F::never));
  set(108, row_maker(3, H::kept,     {A::vec}, R::nil, fn(zylMD5Init)).min_bytes(0, md5_context).fail(F::never));
  set(109, row_maker(3, H::kept,     {A::vec, A::int_, A::fix}, R::nil, fn(zylMD5Update)).min_bytes(0, md5_context).fail(F::never));
  set(110, row_maker(3, H::kept,     {A::vec, A::vec}, R::nil, fn(zylMD5Final)).min_bytes(0, 16).min_bytes(1, md5_context).fail(F::never));
  set(111, row_maker(3, H::kept,     {A::data, A::fix}, R::signed_, fn(sy_compute_dns_info)).int32().sized(1, 0).clears_errno());
  set(112, row_maker(3, H::none,     {}, R::unsigned_, fn(syscall_library_handle)));
  set(113, row_maker(3, H::none,     {}, R::unsigned_, fn(syscall_executable_handle)));
  set(115, row_maker(3, H::released, {A::fix}, R::unsigned_, fn(sy_winapi_error_to_string)).fail(F::if_zero));
  set(116, row_maker(3, H::released, {A::t_or_int}, R::nil, fn(sy_maybe_show_console)).fail(F::never));
  set(117, row_maker(3, H::released, {A::int_}, R::nil, fn(sy_maybe_disable_close_button)).fail(F::never));
  set(118, row_maker(3, H::released, {}, R::nil, fn(sy_maybe_enable_close_button)).fail(F::never));
  set(119, row_maker(3, H::released, {A::int_}, R::nil, fn(sy_tray_icon_control)).fail(F::never));
  set(120, row_maker(3, H::released, {A::int_, A::int_}, R::nil, fn(sy_maybe_set_minmax_state)).fail(F::never));
  set(121, row_maker(3, H::released, {A::int_}, R::nil, fn(sy_maybe_set_console_size)).fail(F::never));
  set(123, row_maker(3, H::released, {A::int_, A::int_, A::int_, A::int_}, R::nil, fn(sy_mbwto)).fail(F::never));
  set(124, row_maker(1, H::released, {}, R::word, fn(sy_tz_mins)));
  set(125, row_maker(1, H::released, {A::int_}, R::word, fn(sy_isdst)));
  set(126, row_maker(3, H::kept,     {A::int_}, R::nil, fn(sy_maybe_set_console_title)).fail(F::never));
  set(127, row_maker(2, H::released, {}, R::nil, fn(sy_set_running_mutex)).fail(F::never));
  set(128, row_maker(1, H::released, {}, R::fixnum, fn(sy_random)).uint32());
  // clang-format on
  return t;
}

// The pointer is constant but the rows are not. It is set by this file's dynamic initialisation,
// so a static initialiser in another file must not use the table: it may still be null then.
syscall_row* const table = build();

}  // namespace

// Does no range check; the caller must. lisp_syscall_body compares the code as unsigned, which
// turns -1 into a huge number and so rejects negatives with the same test. A change made through
// the reference applies from the next call of that code.
syscall_row& syscall_row_of(int code) { return table[code]; }

// Returns how many codes were written, not how many exist, so a result equal to capacity may be
// cut short; room for kSyscallCodes entries is always enough. With capacity 0 nothing is written
// and out is not touched.
int syscall_empty_codes(int* out, int capacity) {
  int n = 0;
  for (int code = 0; code < kSyscallCodes; ++code)
    if (table[code].level == 0 && n < capacity) out[n++] = code;
  return n;
}
