// The zylsock BIO method over real libcrypto BIOs, with this program standing
// in for the kernel: it exports a recording lisp_call_address and hands
// init_zylssl its own module. One table covers the BIO operations and
// controls; handshakes run against an in-memory libssl server.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "tlsglue/glue_state.h"

namespace {

// One callback invocation as the glue made it. The callbacks pass their arguments to respond(),
// which appends a record here, and the tests compare these records with what they expect.
struct Call {
  int index;  // callback slot that served it; -1 for the missing-callback entry
  int descriptor;
  int op;
  void* buffer;
  int length;
  // Compares all five fields, the buffer address included, so a test that does not care about the
  // address has to copy it into the expected call first.
  bool operator==(const Call&) const = default;
};

std::vector<Call> calls;
std::deque<int> script;  // results to give, in order; then the defaults below
// When set, serves the calls instead of the script (the in-memory peer).
std::function<int(int, int, void*, int)> serve;

// Records the call before choosing an answer, so calls handled by serve are logged too. With
// script {-1, 5}, three reads get -1, then 5, then the default -1 for "nothing there now". By
// default a write takes everything and a close answers 0.
int respond(int index, int descriptor, int op, void* buffer, int length) {
  calls.push_back({index, descriptor, op, buffer, length});
  if (serve) return serve(descriptor, op, buffer, length);
  if (!script.empty()) {
    int r = script.front();
    script.pop_front();
    return r;
  }
  return op == ZYLSOCK_WRITE ? length : op == ZYLSOCK_READ ? -1 : 0;
}

// The callback's arguments do not include the slot it was called through, so the slot is made a
// template parameter: each instantiation has its own address and reports its own index.
template <int I>
int callback_at(int descriptor, int op, void* buffer, int length) {
  return respond(I, descriptor, op, buffer, length);
}

constexpr int kIndex = 3;
constexpr int kOtherIndex = 7;
constexpr int kNullIndex = 9;  // the kernel hands out null here (it never would)

}  // namespace

// The kernel's export, as the glue finds it by name in the module it is given.
extern "C" __attribute__((visibility("default"))) void* lisp_call_address(int index) {
  switch (index) {
    case kIndex: return reinterpret_cast<void*>(&callback_at<kIndex>);
    case kOtherIndex: return reinterpret_cast<void*>(&callback_at<kOtherIndex>);
    case kNullIndex: return nullptr;
    default: return reinterpret_cast<void*>(&callback_at<-1>);
  }
}

namespace {

// Only a number to be recorded: the callbacks here make no system call on it.
constexpr int kFd = 42;

// Joins both answers into one number: should-retry (8) with the read reason (1) gives 9, and 0
// means no retry state is left.
int retry_bits(BIO* bio) { return zylsock_should_retry(bio) | zylsock_retry_type(bio); }

class ZylsockBio : public ::testing::Test {
 protected:
  void SetUp() override {
    // Run for each test because the kernel entry belongs to the library, not to a BIO, and a test
    // may have changed it. The second argument 0 asks for no lock table.
    ASSERT_EQ(init_zylssl(GetModuleHandleA(nullptr), 0), 1);
    calls.clear();
    script.clear();
    serve = nullptr;
  }
  // serve may hold a lambda that captured the fixture, so it is dropped before the fixture goes
  // away.
  void TearDown() override { serve = nullptr; }
};

// Each case acts on a fresh BIO (descriptor kFd, the case's close flag) with
// scripted callback results, then checks the result, the calls made and the
// retry bits (should-retry | reason) left on the BIO.
struct BioCase {
  const char* name;
  int close_flag;
  std::vector<int> script;
  std::function<long(BIO*)> act;
  // Some cases pack two answers into one decimal number: 430 is descriptor 43 with close flag 0,
  // and 21 is an answer of 2 followed by an answer of 1.
  long result;
  std::vector<Call> calls;  // buffer nullptr here means "not checked" unless op 3
  int retry_bits;
};

// At namespace scope, so lambdas without captures can use it and the expected calls can name its
// address.
char buffer[64];
const BIO_METHOD* method() { return zylssl::zylsock_method(); }
// Calls the method's own function, without the checks that BIO_read puts around it.
int direct_read(BIO* b, char* p, int n) { return BIO_meth_get_read(method())(b, p, n); }
// Runs only the method's destroy step. BIO_free would discard its result and release the BIO,
// whereas here the result can be checked and the BIO looked at afterwards.
int direct_destroy(BIO* b) { return BIO_meth_get_destroy(method())(b); }

const std::vector<BioCase>& bio_cases() {
  static const std::vector<BioCase> cases = {
      {"read with a null buffer makes no call", 0, {},
       [](BIO* b) { return direct_read(b, nullptr, 5); }, 0, {}, 0},
      {"read answered -1 wants a read", 0, {-1},
       [](BIO* b) { return BIO_read(b, buffer, 16); }, -1,
       {{kIndex, kFd, ZYLSOCK_READ, buffer, 16}}, BIO_FLAGS_SHOULD_RETRY | BIO_FLAGS_READ},
      {"a read of 5 after -1 clears the retry state", 0, {-1, 5},
       [](BIO* b) { BIO_read(b, buffer, 16); return (long)BIO_read(b, buffer, 16); }, 5,
       {{kIndex, kFd, 1, buffer, 16}, {kIndex, kFd, 1, buffer, 16}}, 0},
      {"read of 0 clears the flags and sets none", 0, {0},
       [](BIO* b) { BIO_set_flags(b, 15); return (long)BIO_read(b, buffer, 8); }, 0,
       {{kIndex, kFd, 1, buffer, 8}}, 0},
      {"read of -2 clears the flags and sets none", 0, {-2},
       [](BIO* b) { BIO_set_flags(b, 15); return (long)BIO_read(b, buffer, 8); }, -2,
       {{kIndex, kFd, 1, buffer, 8}}, 0},
      {"write result unchanged, retry flags untouched", 0, {5},
       [](BIO* b) { BIO_set_flags(b, 9); return (long)BIO_write(b, "0123456789", 10); }, 5,
       {{kIndex, kFd, ZYLSOCK_WRITE, nullptr, 10}}, 9},
      {"write answered with more than asked is an error", 0, {11},
       [](BIO* b) { return (long)BIO_write(b, "0123456789", 10); }, -1,
       {{kIndex, kFd, 2, nullptr, 10}}, 0},
      {"puts writes the text without its NUL", 0, {},
       [](BIO* b) { return (long)BIO_puts(b, "hello"); }, 5, {{kIndex, kFd, 2, nullptr, 5}}, 0},
      {"puts of null is an error without a call", 0, {},
       [](BIO* b) { return (long)BIO_meth_get_puts(method())(b, nullptr); }, -1, {}, 0},
      {"retry_p kind 2 answers 2 whatever the flags", 0, {},
       [](BIO* b) { BIO_set_flags(b, 15); return (long)(zylsock_retry_p(b, 2) * 10 +
                                                     zylsock_retry_p(b, 1)); }, 21, {}, 15},
      {"get descriptor with a null pointer stores nothing", 0, {},
       [](BIO* b) { return BIO_ctrl(b, BIO_C_GET_FD, 0, nullptr); }, kFd, {}, 0},
      {"get descriptor through a pointer", 0, {},
       [](BIO* b) { int fd = 0; long r = BIO_get_fd(b, &fd); return r == fd ? r : -99; }, kFd,
       {}, 0},
      {"set descriptor with close flag set closes the old one", 1, {},
       [](BIO* b) { BIO_set_fd(b, 43, 0); return BIO_get_fd(b, nullptr) * 10 + BIO_get_close(b); },
       430, {{kIndex, kFd, ZYLSOCK_CLOSE, nullptr, 0}}, 0},
      {"set descriptor with close flag clear closes nothing", 0, {},
       [](BIO* b) { BIO_set_fd(b, 43, 1); return BIO_get_fd(b, nullptr) * 10 + BIO_get_close(b); },
       431, {}, 0},
      {"set descriptor with a null pointer answers 0 and keeps the old", 1, {},
       [](BIO* b) { return BIO_ctrl(b, BIO_C_SET_FD, 0, nullptr) * 100 + BIO_get_fd(b, nullptr); },
       kFd, {}, 0},
      {"destroy with close flag 0 makes no call and answers 1", 0, {},
       [](BIO* b) { return (long)direct_destroy(b); }, 1, {}, 0},
      {"destroy with close flag 1 answers the close callback", 1, {77},
       [](BIO* b) { return (long)direct_destroy(b); }, 77,
       {{kIndex, kFd, ZYLSOCK_CLOSE, nullptr, 0}}, 0},
      {"close flag get and set", 0, {},
       [](BIO* b) { long set = BIO_set_close(b, 1); return set * 10 + BIO_get_close(b); }, 11, {},
       0},
      {"pending and flush answer 1", 0, {},
       [](BIO* b) { return BIO_ctrl(b, 10, 0, nullptr) * 10 + BIO_ctrl(b, 11, 0, nullptr); }, 11,
       {}, 0},
      {"commands 1, 2, 3, 12, 13 and unknown ones answer 0", 0, {},
       [](BIO* b) {
         long sum = 0;
         // Counts the commands that answer something other than 0, so a sum of 0 means that each
         // of the six answered 0 and no two answers cancelled out.
         for (int c : {1, 2, 3, 12, 13, 999}) sum += BIO_ctrl(b, c, 0, nullptr) != 0;
         return sum;
       }, 0, {}, 0},
  };
  return cases;
}

TEST_F(ZylsockBio, OperationTable) {
  for (const BioCase& c : bio_cases()) {
    SCOPED_TRACE(c.name);
    BIO* bio = BIO_new_zylsock(kIndex, kFd, c.close_flag);
    ASSERT_NE(bio, nullptr);
    // Anything recorded while the BIO was made is dropped, so only the calls of the case's own
    // action are compared.
    calls.clear();
    // Replaces the whole queue, so results left unused by the case before cannot reach this one.
    script.assign(c.script.begin(), c.script.end());
    EXPECT_EQ(c.act(bio), c.result);
    EXPECT_EQ(retry_bits(bio), c.retry_bits);
    // Must stop the test on a mismatch, since the loop below indexes c.calls with the size of
    // calls.
    ASSERT_EQ(calls.size(), c.calls.size());
    for (size_t i = 0; i < calls.size(); i++) {
      Call want = c.calls[i];
      // A null expected buffer takes over the actual address and so matches anything. A close is
      // left out of this, so its buffer really has to be null.
      if (want.buffer == nullptr && want.op != ZYLSOCK_CLOSE) want.buffer = calls[i].buffer;
      EXPECT_EQ(calls[i], want) << "call " << i;
    }
    // With the flag still set, BIO_free would run destroy again and make a close call, which the
    // check below would report.
    BIO_set_close(bio, 0);  // free quietly
    calls.clear();
    BIO_free(bio);
    EXPECT_TRUE(calls.empty());
  }
}

TEST_F(ZylsockBio, DescriptorBeforeAnyIsSetAnswersMinusOne) {
  // Made without BIO_new_zylsock, so no descriptor was given. The failed query must leave the
  // caller's 5 in place, and destroy must succeed without a close call.
  BIO* bio = BIO_new(method());
  int fd = 5;
  EXPECT_EQ(BIO_get_fd(bio, &fd), -1);
  EXPECT_EQ(fd, 5);
  EXPECT_EQ(direct_destroy(bio), 1);
  BIO_free(bio);
  EXPECT_TRUE(calls.empty());
}

TEST_F(ZylsockBio, FreeingWithCloseFlagMakesExactlyOneCloseCall) {
  BIO* bio = BIO_new_zylsock(kIndex, kFd, 1);
  BIO_free(bio);
  // Comparing the whole list also catches a second close or a stray call before it.
  EXPECT_EQ(calls, (std::vector<Call>{{kIndex, kFd, ZYLSOCK_CLOSE, nullptr, 0}}));
}

// The callback index is shared by the library while the descriptor belongs to the BIO. After the
// second BIO is made, a write on the first one goes through slot 7 but still carries descriptor 1.
TEST_F(ZylsockBio, LastIndexGivenServesEveryBio) {
  BIO* first = BIO_new_zylsock(kIndex, 1, 0);
  EXPECT_EQ(BIO_write(first, "a", 1), 1);
  BIO* second = BIO_new_zylsock(kOtherIndex, 2, 0);
  EXPECT_EQ(BIO_write(first, "b", 1), 1);
  EXPECT_EQ(BIO_write(second, "c", 1), 1);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].index, kIndex);
  EXPECT_EQ(calls[1].index, kOtherIndex);
  EXPECT_EQ(calls[1].descriptor, 1);
  EXPECT_EQ(calls[2].index, kOtherIndex);
  EXPECT_EQ(calls[2].descriptor, 2);
  BIO_free(first);
  BIO_free(second);
}

TEST_F(ZylsockBio, UnregisteredIndexReachesTheMissingCallbackEntry) {
  BIO* bio = BIO_new_zylsock(12, kFd, 0);
  // Slot 12 falls into the default branch of lisp_call_address. The 3 is respond()'s default for a
  // write, so it is the recorded index -1 that shows which entry was reached.
  EXPECT_EQ(BIO_write(bio, "abc", 3), 3);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].index, -1);
  BIO_free(bio);
}

// Without a kernel entry (failed set-up) or with a null callback address, an
// operation answers -1, makes no call and leaves no retry flag: libssl then
// sees an error, never a want-read it would wait on forever.
TEST_F(ZylsockBio, OperationsWithoutACallbackFailWithoutRetry) {
  BIO* bio = BIO_new_zylsock(kNullIndex, kFd, 1);
  // Captures bio by reference, so after the swap further down the same checks run on the other
  // BIO. The close flag of both is 1, which is what makes destroy try the missing callback and
  // answer -1.
  auto check_fails = [&] {
    EXPECT_EQ(BIO_read(bio, buffer, 8), -1);
    EXPECT_EQ(retry_bits(bio), 0);
    EXPECT_EQ(BIO_write(bio, "abc", 3), -1);
    EXPECT_EQ(BIO_puts(bio, "abc"), -1);
    EXPECT_EQ(direct_destroy(bio), -1);
    EXPECT_EQ(retry_bits(bio), 0);
  };
  check_fails();

  // A module without lisp_call_address. (Loaded by name: the platform's
  // GetProcAddress needs a handle that dlopen gave.)
  HMODULE platform = LoadLibraryA("libzylplatform.so");
  ASSERT_NE(platform, nullptr);
  // Slot 3 worked before this call. That operations on it fail afterwards shows that a failed
  // set-up does not leave the earlier kernel entry in use.
  EXPECT_EQ(init_zylssl(platform, 0), 0);  // no lisp_call_address there
  BIO* unset = BIO_new_zylsock(kIndex, kFd, 1);
  ASSERT_NE(unset, nullptr);
  std::swap(bio, unset);
  check_fails();
  EXPECT_TRUE(calls.empty());

  // Puts a working kernel entry back. Both close flags are then cleared, so freeing the BIOs makes
  // no close call.
  ASSERT_EQ(init_zylssl(GetModuleHandleA(nullptr), 0), 1);
  FreeLibrary(platform);
  BIO_set_close(bio, 0);
  BIO_set_close(unset, 0);
  BIO_free(bio);
  BIO_free(unset);
}

TEST_F(ZylsockBio, NullBiosAreRefusedByTheExports) {
  // Starts at 7 to show that the flag is written even when the BIO is refused.
  int retry = 7;
  EXPECT_EQ(zylssl_do_handshake(nullptr, &retry), 0);
  EXPECT_EQ(retry, 0);
  EXPECT_EQ(zylssl_BIO_get_ssl(nullptr), nullptr);
  EXPECT_EQ(zylsock_retry_p(nullptr, 0), 0);
  EXPECT_EQ(zylsock_retry_p(nullptr, 2), 2);
  EXPECT_EQ(zylsock_should_retry(nullptr), 0);
  EXPECT_EQ(zylsock_retry_type(nullptr), 0);
}

TEST_F(ZylsockBio, VersionsAndMplog) {
  EXPECT_EQ(zylssl_include_version(), (int)OPENSSL_VERSION_NUMBER);
  EXPECT_EQ(zylssl_lib_version(), (int)OpenSSL_version_num());
  EXPECT_EQ(zylssl_shared_library_version, 2);
  // Left unset on purpose of the check: only its address is passed and compared, and its value is
  // not read.
  int log;
  EXPECT_EQ(init_zylssl_mplog(&log), &log);
}

// --- Handshakes through an SSL BIO over the zylsock BIO, against an
// in-memory libssl server: the callback moves bytes between two memory BIOs.

struct Identity {
  // A self-signed certificate and its key. The issuer is the certificate's own subject, so the
  // client can use the same certificate as its trust anchor.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  Identity() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from a minute ago to an hour ahead, so the start cannot fall after the moment of the
    // handshake.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    // The certificate has no alternative names, so libcrypto's host check falls back to this
    // common name, which must equal the name given to SSL_set1_host.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    // Signing comes last because the signature covers the fields set above; changing one
    // afterwards would make it invalid.
    X509_sign(cert, key, EVP_sha256());
  }
  ~Identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

class InMemoryHandshake : public ZylsockBio {
 protected:
  Identity id;
  SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  SSL* server = nullptr;
  BIO* to_server = BIO_new(BIO_s_mem());
  BIO* to_client = BIO_new(BIO_s_mem());
  BIO* ssl_bio = nullptr;
  bool peer_gone = false;

  void SetUp() override {
    // Has to come first: it clears serve, which is set further down.
    ZylsockBio::SetUp();
    SSL_CTX_use_certificate(server_ctx, id.cert);
    SSL_CTX_use_PrivateKey(server_ctx, id.key);
    SSL_CTX_set_verify(client_ctx, SSL_VERIFY_PEER, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx), id.cert);
    server = SSL_new(server_ctx);
    // SSL_set_bio takes over one reference to each BIO. The extra ones keep both usable by the
    // callback and are given back in TearDown.
    BIO_up_ref(to_server);
    BIO_up_ref(to_client);
    // The server reads from to_server and writes to to_client; the callback does the opposite for
    // the client.
    SSL_set_bio(server, to_server, to_client);
    SSL_set_accept_state(server);
    serve = [this](int, int op, void* buf, int len) {
      if (op == ZYLSOCK_WRITE) return BIO_write(to_server, buf, len);
      if (op == ZYLSOCK_CLOSE) return 0;
      // The pending count is checked first so that an empty BIO can mean two things: -1 for
      // "nothing yet", or 0 for end of input once peer_gone is set.
      if (BIO_ctrl_pending(to_client) == 0) return peer_gone ? 0 : -1;
      return BIO_read(to_client, buf, len);
    };
    SSL* client = SSL_new(client_ctx);
    SSL_set1_host(client, "localhost");
    BIO* glue = BIO_new_zylsock(kIndex, kFd, 1);
    // When the read and write BIO are the same, SSL_set_bio takes only one reference, so none is
    // added here.
    SSL_set_bio(client, glue, glue);
    SSL_set_connect_state(client);
    ssl_bio = BIO_new(BIO_f_ssl());
    // BIO_CLOSE hands the client over to the SSL BIO, which frees it together with the glue BIO
    // under it.
    BIO_set_ssl(ssl_bio, client, BIO_CLOSE);
  }
  void TearDown() override {
    // Goes first because freeing the SSL BIO shuts the connection down and closes the glue BIO,
    // both of which may still call serve and so need to_server. The base class clears serve at the
    // very end.
    BIO_free_all(ssl_bio);
    SSL_free(server);
    BIO_free(to_server);
    BIO_free(to_client);
    SSL_CTX_free(server_ctx);
    SSL_CTX_free(client_ctx);
    ZylsockBio::TearDown();
  }
};

TEST_F(InMemoryHandshake, StepsWantMoreDataThenComplete) {
  int retry = -1;
  // The client sends its first message and then finds nothing to read. The callback's -1 becomes
  // result 0 with retry 1.
  EXPECT_EQ(zylssl_do_handshake(ssl_bio, &retry), 0);
  EXPECT_EQ(retry, 1);
  EXPECT_EQ(zylsock_retry_p(ssl_bio, 0), 1);
  int result = 0;
  for (int step = 0; step < 20 && result != 1; step++) {
    // The server moves first in each round, so it has consumed the client's last message and its
    // reply is waiting when the client tries again. Twenty rounds bound the loop if the two never
    // finish.
    SSL_do_handshake(server);
    result = zylssl_do_handshake(ssl_bio, &retry);
    if (result != 1) {
      ASSERT_EQ(retry, 1) << "step " << step;
    }
  }
  EXPECT_EQ(result, 1);
  EXPECT_EQ(retry, 0);
  SSL* client = static_cast<SSL*>(zylssl_BIO_get_ssl(ssl_bio));
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(SSL_get_verify_result(client), X509_V_OK);
  // The client's read BIO is the zylsock BIO, so asking it for an SSL must give null.
  EXPECT_EQ(zylssl_BIO_get_ssl(SSL_get_rbio(client)), nullptr);  // not an SSL BIO
}

TEST_F(InMemoryHandshake, FailureWithoutRetryReturnsTheControlResult) {
  peer_gone = true;  // the peer's end of input arrives at the first read
  // Starts at -1, so the 0 checked below must have been written by the call.
  int retry = -1;
  int result = zylssl_do_handshake(ssl_bio, &retry);
  EXPECT_LE(result, 0);
  EXPECT_EQ(retry, 0);
  EXPECT_EQ(zylsock_should_retry(ssl_bio), 0);
}

// A write count above what libssl asked for once corrupted its record
// bookkeeping (the next write went out with a negative length): now the
// write fails as an error.
TEST_F(InMemoryHandshake, OverlongWriteCountIsAnErrorNotCorruption) {
  // A copy taken before serve is replaced. Calling serve from inside the new lambda would recurse
  // without end.
  auto honest = serve;
  serve = [honest](int d, int op, void* b, int len) {
    int r = honest(d, op, b, len);
    // The bytes are really delivered and only the count is wrong: a write of 200 is reported as
    // 300.
    return op == ZYLSOCK_WRITE && r > 0 ? r + 100 : r;
  };
  int retry = -1;
  EXPECT_LE(zylssl_do_handshake(ssl_bio, &retry), 0);
  EXPECT_EQ(retry, 0);
  SSL* client = static_cast<SSL*>(zylssl_BIO_get_ssl(ssl_bio));
  // A want-read here would have the caller wait for data when the write has already failed.
  EXPECT_NE(SSL_get_error(client, -1), SSL_ERROR_WANT_READ);
}

// --- The lock table.

std::atomic<int> installs{0};
std::atomic<zylssl::locking_callback_fn> installed{nullptr};
void record_install(zylssl::locking_callback_fn f) {
  installs++;
  installed = f;
}
// One more than the hundred locks that set-up accepts.
int locks_101() { return 101; }
int locks_5() { return 5; }

class LockTable : public ZylsockBio {
 protected:
  // The hooks to put back after the test. A null num_locks means that the test did not replace
  // them.
  zylssl::LockingHooks saved{};
  void SetUp() override {
    ZylsockBio::SetUp();
    // Reset after the base set-up, so only installs caused by the test itself are counted.
    installs = 0;
    installed = nullptr;
  }
  void TearDown() override {
    if (saved.num_locks) zylssl::set_locking_hooks(saved);
    ZylsockBio::TearDown();
  }
};

TEST_F(LockTable, OpenSsl3HooksMakeOneLockAndInstallNothing) {
  // The lock table outlives a single test, so the count is compared with its earlier value and
  // with a lower bound, not with an exact number.
  int before = zylssl::lock_count();
  EXPECT_EQ(init_zylssl(GetModuleHandleA(nullptr), 0), 1);
  EXPECT_EQ(zylssl::lock_count(), before);
  EXPECT_EQ(init_zylssl(GetModuleHandleA(nullptr), 1), 1);
  EXPECT_GE(zylssl::lock_count(), 1);
}

TEST_F(LockTable, MoreThanAHundredLocksInstallsNothing) {
  saved = zylssl::set_locking_hooks({locks_101, record_install});
  int before = zylssl::lock_count();
  // A refused set-up answers 0 and leaves both the installed callback and the lock table as they
  // were.
  EXPECT_EQ(init_zylssl(GetModuleHandleA(nullptr), 1), 0);
  EXPECT_EQ(installs, 0);
  EXPECT_EQ(zylssl::lock_count(), before);
}

TEST_F(LockTable, UnthreadedInstallsNothing) {
  saved = zylssl::set_locking_hooks({locks_5, record_install});
  // Second argument 0: set-up succeeds without installing a callback, even though the hooks ask
  // for five locks.
  EXPECT_EQ(init_zylssl(GetModuleHandleA(nullptr), 0), 1);
  EXPECT_EQ(installs, 0);
}

TEST_F(LockTable, InstalledCallbackExcludesOtherThreads) {
  saved = zylssl::set_locking_hooks({locks_5, record_install});
  ASSERT_EQ(init_zylssl(GetModuleHandleA(nullptr), 1), 1);
  ASSERT_EQ(installs, 1);
  ASSERT_EQ(installed.load(), &zylssl::zylssl_locking_callback);
  EXPECT_GE(zylssl::lock_count(), 5);
  auto lock = installed.load();
  // Mode 1 takes a lock and mode 0 releases it. Number 4 is the last of the five, which count from
  // 0.
  lock(1, 4, __FILE__, __LINE__);
  lock(1, 4, __FILE__, __LINE__);  // a holder may take it again
  lock(1, 1000, __FILE__, __LINE__);  // outside the table: ignored
  lock(1, -1, __FILE__, __LINE__);
  std::atomic<bool> got{false};
  std::thread other([&] {
    lock(1 | 8, 4, __FILE__, __LINE__);  // a read lock is exclusive all the same
    got = true;
    // Released by the thread that took it, before that thread ends.
    lock(0, 4, __FILE__, __LINE__);
  });
  // Gives the other thread time to reach the lock. If it starts late, the check below still
  // passes, so a slow machine cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);
  // The lock was taken twice, so the first release leaves it held once and the other thread must
  // go on waiting. The second release lets it through.
  lock(0, 4, __FILE__, __LINE__);
  EXPECT_FALSE(got);
  lock(0, 4, __FILE__, __LINE__);
  // Joining first makes the final check independent of timing.
  other.join();
  EXPECT_TRUE(got);
}

}  // namespace
