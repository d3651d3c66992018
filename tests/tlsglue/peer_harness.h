// Test harness for the glue against real TLS peers: keys made per run, the
// openssl tool as a peer, loopback sockets, the glue loaded by name and a
// connection driven through it, every wait bounded. Which kernel the glue
// is initialised with is the program's choice (glue_kernel_module): either
// the stand-in of standin_callback.cpp (this program exports
// lisp_call_address, and its socket callback serves reads, writes and
// closes with plain POSIX recv/send) or the kernel library itself, whose
// callbacks are Lisp code.
//
// Invariants:
// - Loopback only (127.0.0.1). Every wait has a deadline; a Watchdog ends the
//   process (and, by the parent-death signal, every peer it started) when a
//   test overruns.
// - Peer output (the tools print session details) goes to files inside the
//   run's 0700 folder, which is deleted with the folder; tests search those
//   files and never echo them.
// - The socket callback (either kind): read answers the bytes read, 0 at end
//   of input, -1 when nothing is there now, below -1 on an error; write
//   sends everything, waiting for room, or answers below -1; close answers 0.
#pragma once
#include <openssl/ssl.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tlsglue/zylissl.h"

namespace tlsharness {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Callback slots that serve sockets.
inline constexpr int kSocketIndex = 3;
inline constexpr int kOtherSocketIndex = 7;

// The module init_zylssl gets: defined by the program (the stand-in's own
// module, or the kernel library).
void* glue_kernel_module();

class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit);
  ~Watchdog();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// A private folder (mode 0700) with the run's keys: a CA, a server leaf for
// localhost and 127.0.0.1 signed by it, a client leaf "client", and an
// unrelated second CA.
struct KeyFolder {
  std::string dir;
  std::string ca, other_ca, server_cert, server_key, client_cert, client_key;
  KeyFolder();
  ~KeyFolder();
  bool ok = false;
  std::string file(const char* name) const { return dir + "/" + name; }
};

// Runs a program to completion with output discarded; its exit status.
int run_quiet(const std::vector<std::string>& argv, std::chrono::seconds limit = 60s);

// A peer process: standard input a pipe (optional), output into a file.
class Peer {
 public:
  Peer(const std::vector<std::string>& argv, const std::string& output_file,
       const std::string& cwd = "", bool stdin_pipe = true);
  ~Peer();
  bool started() const { return pid_ > 0; }
  void type(const std::string& text);  // into its standard input
  void close_input();
  void kill_now();
  // Waits for the process to end; its exit status, or -1 past the deadline.
  int wait_exit(std::chrono::milliseconds limit);
  // Waits until its output file holds text; false past the deadline.
  bool wait_output(const std::string& text, std::chrono::milliseconds limit) const;
  std::string output() const;

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string output_file_;
};

// Starts `openssl s_server` on 127.0.0.1 with a free port; 0 when it did not
// come up.
int start_s_server(Peer*& peer, const KeyFolder& keys, std::vector<std::string> extra,
                   const std::string& output_name, const std::string& cwd = "");

// A socket as a road hands it out: what the callback gets, and the system
// descriptor the loops wait on (-1: the descriptor itself).
struct RoadSocket {
  int descriptor = -1;
  int poll_fd = -1;
};

// nodelay: TCP_NODELAY (tests want it; the benchmark matches s_time without).
int connect_loopback(int port, bool nonblocking, bool nodelay = true);
// A listening socket on 127.0.0.1 with a free port.
int listen_loopback(int* port);
bool wait_readable(int fd, std::chrono::milliseconds limit);

// The glue as Lisp code uses it: loaded by name, bound by name, initialised
// with glue_kernel_module().
struct Glue {
  decltype(&init_zylssl) init = nullptr;
  decltype(&BIO_new_zylsock) new_bio = nullptr;
  decltype(&zylsock_retry_p) retry_p = nullptr;
  decltype(&zylsock_should_retry) should_retry = nullptr;
  decltype(&zylssl_do_handshake) do_handshake = nullptr;
  decltype(&zylssl_BIO_get_ssl) get_ssl = nullptr;
  bool ok = false;
  static Glue& get();
};

// One TLS connection driven through an SSL BIO over a zylsock BIO on a
// non-blocking socket, with the poll-and-retry loops Lisp code would run.
// descriptor is what the callback gets; poll_fd the system descriptor the
// loops wait on (-1: the descriptor itself).
class GlueConnection {
 public:
  GlueConnection(SSL_CTX* ctx, int descriptor, bool server, int index = kSocketIndex,
                 int poll_fd = -1);
  ~GlueConnection();
  SSL* ssl() const { return ssl_; }
  int fd() const { return fd_; }
  BIO* ssl_bio() const { return ssl_bio_; }
  // 1 when done; otherwise the last result (0 or negative), no retry left.
  int handshake(std::chrono::milliseconds limit = 10s);
  // Everything written: true; false on an error.
  bool write_all(const void* data, size_t length);
  bool write_all(const std::string& s) { return write_all(s.data(), s.size()); }
  // The next bytes; <= 0 on end or error (last_error() then tells which),
  // and -100 past the deadline.
  int read_some(void* buffer, int length, std::chrono::milliseconds limit = 10s);
  // Reads until text appears in what was read; false on error or deadline.
  bool read_until(const std::string& text, std::string* seen,
                  std::chrono::milliseconds limit = 10s);
  int last_error() const { return last_error_; }
  // Sends close_notify (bounded); the BIO's close flag closes the socket.
  void shutdown();

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  BIO* ssl_bio_ = nullptr;
  int last_error_ = SSL_ERROR_NONE;
};

// What one connection of an echo run did: SHA-256 of what went out and of
// what came back.
struct EchoOutcome {
  bool handshake = false, sent = false, received = false;
  std::array<unsigned char, 32> out{}, back{};
};
// Handshakes on c (as a client; host "localhost" checked), then writes
// `bytes` random bytes (from seed) in 16 KB chunks, reading each chunk's echo
// back before the next; ends with close_notify.
void echo_through(GlueConnection& c, size_t bytes, unsigned seed, EchoOutcome* o);
// Serves one connection of the listener with libssl on a plain descriptor,
// echoing until the client closes.
void echo_server(SSL_CTX* ctx, int listener);

// Client and server contexts as the Lisp world sets them up: TLS 1.2 or
// later, peer verification on, a CA file. max_version 0 = any.
SSL_CTX* client_context(const std::string& ca_file, int max_version = 0);
SSL_CTX* server_context(const KeyFolder& keys, bool require_client_cert);

}  // namespace tlsharness
