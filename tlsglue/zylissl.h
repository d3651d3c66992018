// The exports of the TLS glue library, as Lisp code binds them by name.
//
// Invariants:
// - Exactly these names leave the library (exports.map); everything else is
//   hidden. zylssl_shared_library_version is data, the rest are functions.
// - Integers are 32-bit signed; BIO and SSL pointers are libcrypto's and
//   libssl's own. The glue never holds an SSL_CTX or SSL: certificate and
//   host-name verification is set up by the caller through libssl.
// - The socket callback is int(int descriptor, int op, void* buffer,
//   int length), op 1 read, 2 write, 3 close; it is found on every call by
//   the kernel's lisp_call_address(index), looked up by init_zylssl.
#pragma once
#include <openssl/bio.h>
#include <openssl/opensslv.h>

#include <cstdint>

#define ZYLSSL_EXPORT extern "C" __attribute__((visibility("default")))

using zylsock_callback_fn = int (*)(int descriptor, int op, void* buffer, int length);
using lisp_call_address_fn = void* (*)(int index);

// Operation codes of the socket callback.
enum : int { ZYLSOCK_READ = 1, ZYLSOCK_WRITE = 2, ZYLSOCK_CLOSE = 3 };

ZYLSSL_EXPORT const int32_t zylssl_shared_library_version;

ZYLSSL_EXPORT int init_zylssl(void* kernel_module, int threaded);
ZYLSSL_EXPORT void* init_zylssl_mplog(void* log);
ZYLSSL_EXPORT BIO* BIO_new_zylsock(int index, int descriptor, int close_flag);
ZYLSSL_EXPORT int zylsock_retry_p(BIO* bio, int kind);
ZYLSSL_EXPORT int zylsock_should_retry(BIO* bio);
ZYLSSL_EXPORT int zylsock_retry_type(BIO* bio);
ZYLSSL_EXPORT int zylssl_do_handshake(BIO* bio, int* retry);
ZYLSSL_EXPORT void* zylssl_BIO_get_ssl(BIO* bio);
ZYLSSL_EXPORT int zylssl_lib_version();
ZYLSSL_EXPORT int zylssl_include_version();
