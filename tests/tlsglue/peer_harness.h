// Test harness for the glue against real TLS peers. It stands in for what the
// kernel and the Lisp world will do: this program exports lisp_call_address,
// and the socket callback it hands out serves reads, writes and closes with
// plain POSIX recv/send on loopback sockets (in place of the kernel's socket
// layer). It also makes keys per run, runs the openssl tool as a peer, and
// bounds every wait.
//
// Invariants:
// - Loopback only (127.0.0.1). Every wait has a deadline; a Watchdog ends the
//   process (and, by the parent-death signal, every peer it started) when a
//   test overruns.
// - Peer output (the tools print session details) goes to files inside the
//   run's 0700 folder, which is deleted with the folder; tests search those
//   files and never echo them.
// - The socket callback: read answers the bytes read, 0 at end of input, -1
//   when nothing is there now, -2 on an error; write sends everything,
//   waiting for room, or answers -2; close answers 0.
#pragma once
#include <openssl/ssl.h>
#include <sys/types.h>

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

// Callback slots of the recording lisp_call_address: both serve sockets.
inline constexpr int kSocketIndex = 3;
inline constexpr int kOtherSocketIndex = 7;

struct CallCounts {
  std::atomic<long> reads{0}, writes{0}, closes{0}, missing{0};
};
CallCounts& call_counts();

int socket_callback(int descriptor, int op, void* buffer, int length);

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

// nodelay: TCP_NODELAY (tests want it; the benchmark matches s_time without).
int connect_loopback(int port, bool nonblocking, bool nodelay = true);
// A listening socket on 127.0.0.1 with a free port.
int listen_loopback(int* port);
bool wait_readable(int fd, std::chrono::milliseconds limit);

// The glue as Lisp code uses it: loaded by name, bound by name, initialised
// with this program's module.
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
class GlueConnection {
 public:
  GlueConnection(SSL_CTX* ctx, int fd, bool server, int index = kSocketIndex);
  ~GlueConnection();
  SSL* ssl() const { return ssl_; }
  int fd() const { return fd_; }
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

// Client and server contexts as the Lisp world sets them up: TLS 1.2 or
// later, peer verification on, a CA file. max_version 0 = any.
SSL_CTX* client_context(const std::string& ca_file, int max_version = 0);
SSL_CTX* server_context(const KeyFolder& keys, bool require_client_cert);

}  // namespace tlsharness
