// Handshake steps and SSL access on an SSL BIO, and the version exports.
//
// Invariants:
// - These only send libcrypto's controls (do-handshake 101, get-SSL 110) to
//   the BIO they are given; the glue itself never links libssl.
// - zylssl_include_version is the version of the headers built against,
//   zylssl_lib_version that of the libcrypto actually loaded; Lisp code
//   picks libssl names by them.
#include <openssl/crypto.h>

#include "tlsglue/glue_state.h"

ZYLSSL_EXPORT const int32_t zylssl_shared_library_version = 2;

namespace {
enum : int { kCtrlDoHandshake = 101, kCtrlGetSsl = 110 };
static_assert(BIO_C_DO_STATE_MACHINE == kCtrlDoHandshake);
}  // namespace

ZYLSSL_EXPORT int zylssl_do_handshake(BIO* bio, int* retry) {
  if (retry != nullptr) *retry = 0;
  if (bio == nullptr) return 0;
  int result = static_cast<int>(BIO_ctrl(bio, kCtrlDoHandshake, 0, nullptr));
  if (result == 1) return 1;
  if (!BIO_test_flags(bio, BIO_FLAGS_SHOULD_RETRY)) return result;
  if (retry != nullptr) *retry = 1;
  return 0;
}

ZYLSSL_EXPORT void* zylssl_BIO_get_ssl(BIO* bio) {
  void* ssl = nullptr;
  if (bio == nullptr || BIO_ctrl(bio, kCtrlGetSsl, 0, &ssl) <= 0) return nullptr;
  return ssl;
}

ZYLSSL_EXPORT int zylssl_lib_version() { return static_cast<int>(OpenSSL_version_num()); }

ZYLSSL_EXPORT int zylssl_include_version() { return static_cast<int>(OPENSSL_VERSION_NUMBER); }
