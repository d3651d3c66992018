// The zylsock BIO method: reads, writes and closes that do no I/O of their
// own but call the Lisp socket callback, plus BIO creation and retry tests.
//
// Invariants:
// - The method record is made once per process (BIO_meth_new with type
//   0x406, name "NULL"); BIOs of it keep their descriptor in the BIO's data
//   pointer as an intptr_t, init 1 once a descriptor is set, and the close
//   flag in shutdown.
// - Every operation reaches Lisp through call_lisp with the library-wide
//   callback index current at that moment. Without a kernel entry or a
//   callback address the operation answers -1 and sets no retry flag.
// - Only a read answered with exactly -1 leaves the BIO should-retry and
//   read; every read clears the retry flags first. Writes touch no flag: a
//   callback that cannot write now must block or report an error.
// - A write answered with more bytes than asked is an error (-1): libssl
//   trusts write counts and would corrupt its record bookkeeping.
#include <climits>
#include <cstring>
#include <mutex>

#include "tlsglue/glue_state.h"

namespace zylssl {
namespace {

// Libcrypto's historical control commands and retry flags, by number.
enum : int {
  kCtrlEof = 2,
  kCtrlGetClose = 8,
  kCtrlSetClose = 9,
  kCtrlPending = 10,
  kCtrlFlush = 11,
  kCtrlSetFd = 104,
  kCtrlGetFd = 105,
};
constexpr int kRetryFlags = BIO_FLAGS_READ | BIO_FLAGS_WRITE | BIO_FLAGS_IO_SPECIAL |
                            BIO_FLAGS_SHOULD_RETRY;
static_assert(kRetryFlags == 15);
static_assert(BIO_CTRL_EOF == kCtrlEof && BIO_CTRL_GET_CLOSE == kCtrlGetClose &&
              BIO_CTRL_SET_CLOSE == kCtrlSetClose && BIO_CTRL_PENDING == kCtrlPending &&
              BIO_CTRL_FLUSH == kCtrlFlush && BIO_C_SET_FD == kCtrlSetFd &&
              BIO_C_GET_FD == kCtrlGetFd);

constexpr int kUnavailable = -1;  // no kernel entry or no callback address

int descriptor_of(BIO* bio) {
  return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

// Calls the callback registered at the current index; false when there is
// none to call (init_zylssl has not succeeded, or the kernel gave null).
bool call_lisp(int op, int descriptor, void* buffer, int length, int* result) {
  lisp_call_address_fn entry = kernel_call_address.load(std::memory_order_acquire);
  if (entry == nullptr) return false;
  auto callback = reinterpret_cast<zylsock_callback_fn>(
      entry(callback_index.load(std::memory_order_acquire)));
  if (callback == nullptr) return false;
  *result = callback(descriptor, op, buffer, length);
  return true;
}

int write_bytes(BIO* bio, const char* buffer, int length) {
  int result;
  if (!call_lisp(ZYLSOCK_WRITE, descriptor_of(bio), const_cast<char*>(buffer), length, &result))
    return kUnavailable;
  return result > length ? -1 : result;
}

int zylsock_write(BIO* bio, const char* buffer, int length) {
  return write_bytes(bio, buffer, length);
}

int zylsock_read(BIO* bio, char* buffer, int length) {
  if (buffer == nullptr) return 0;
  BIO_clear_flags(bio, kRetryFlags);
  int result;
  if (!call_lisp(ZYLSOCK_READ, descriptor_of(bio), buffer, length, &result)) return kUnavailable;
  if (result == -1) BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
  return result;
}

int zylsock_puts(BIO* bio, const char* text) {
  if (text == nullptr) return -1;
  size_t length = std::strlen(text);
  if (length > INT_MAX) return -1;
  return write_bytes(bio, text, static_cast<int>(length));
}

int zylsock_create(BIO* bio) {
  BIO_set_init(bio, 0);
  BIO_set_data(bio, nullptr);  // descriptor 0; the record's pointer is unused
  BIO_clear_flags(bio, ~0);
  return 1;
}

int zylsock_destroy(BIO* bio) {
  if (bio == nullptr) return 0;
  if (BIO_get_shutdown(bio) && BIO_get_init(bio)) {
    int result;
    if (!call_lisp(ZYLSOCK_CLOSE, descriptor_of(bio), nullptr, 0, &result)) return kUnavailable;
    return result;
  }
  BIO_set_init(bio, 0);
  return 1;
}

long zylsock_ctrl(BIO* bio, int command, long number, void* pointer) {
  switch (command) {
    case kCtrlGetClose:
      return BIO_get_shutdown(bio);
    case kCtrlSetClose:
      BIO_set_shutdown(bio, static_cast<int>(number));
      return 1;
    case kCtrlPending:
    case kCtrlFlush:
      return 1;
    case kCtrlSetFd: {
      if (pointer == nullptr) return 0;
      zylsock_destroy(bio);  // closes the old descriptor when the close flag says so
      int descriptor = *static_cast<const int*>(pointer);
      BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(descriptor)));
      BIO_set_shutdown(bio, static_cast<int>(number));
      BIO_set_init(bio, 1);
      return 1;
    }
    case kCtrlGetFd: {
      if (!BIO_get_init(bio)) return -1;
      int descriptor = descriptor_of(bio);
      if (pointer != nullptr) *static_cast<int*>(pointer) = descriptor;
      return descriptor;
    }
    default:
      return 0;  // kCtrlEof among them: an end of input is never "clean" here
  }
}

BIO_METHOD* make_method() {
  BIO_METHOD* method = BIO_meth_new(BIO_TYPE_NULL, "NULL");
  if (method == nullptr) return nullptr;
  if (BIO_meth_set_write(method, zylsock_write) && BIO_meth_set_read(method, zylsock_read) &&
      BIO_meth_set_puts(method, zylsock_puts) && BIO_meth_set_ctrl(method, zylsock_ctrl) &&
      BIO_meth_set_create(method, zylsock_create) &&
      BIO_meth_set_destroy(method, zylsock_destroy))
    return method;
  BIO_meth_free(method);
  return nullptr;
}

}  // namespace

static_assert(BIO_TYPE_NULL == 0x406);

const BIO_METHOD* zylsock_method() {
  static std::once_flag once;
  static BIO_METHOD* method = nullptr;
  std::call_once(once, [] { method = make_method(); });
  return method;
}

}  // namespace zylssl

using namespace zylssl;

ZYLSSL_EXPORT BIO* BIO_new_zylsock(int index, int descriptor, int close_flag) {
  const BIO_METHOD* method = zylsock_method();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_int_ctrl(bio, BIO_C_SET_FD, close_flag, descriptor);
  callback_index.store(index, std::memory_order_release);
  return bio;
}

ZYLSSL_EXPORT int zylsock_retry_p(BIO* bio, int kind) {
  int reason;
  switch (kind) {
    case 0: reason = BIO_FLAGS_READ; break;
    case 1: reason = BIO_FLAGS_WRITE; break;
    default: return 2;
  }
  int wanted = BIO_FLAGS_SHOULD_RETRY | reason;
  return bio != nullptr && BIO_test_flags(bio, wanted) == wanted ? 1 : 0;
}

ZYLSSL_EXPORT int zylsock_should_retry(BIO* bio) {
  return bio == nullptr ? 0 : BIO_test_flags(bio, BIO_FLAGS_SHOULD_RETRY);
}

ZYLSSL_EXPORT int zylsock_retry_type(BIO* bio) {
  return bio == nullptr ? 0 : BIO_test_flags(bio, BIO_FLAGS_RWS);
}
