// See peer_harness.h. Test scaffolding only.
#include "tests/tlsglue/peer_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/win32.h"

namespace tlsharness {

namespace {

constexpr auto kWriteLimit = 20s;  // a write waits this long for room at most

// Returns poll's result: positive when ready, 0 on timeout, negative on error. A signal restarts
// the wait with the full ms, so it can last longer than asked.
int wait_fd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  int r;
  do r = poll(&p, 1, ms);
  while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

// The thread sleeps on the condition variable until the destructor sets done_ or the limit passes.
// On the limit it ends the whole process, so a test stuck in a blocking call cannot hang the run.
Watchdog::Watchdog(std::chrono::seconds limit) {
  thread_ = std::thread([this, limit] {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
      static const char message[] = "watchdog: test overran its time limit\n";
      (void)!write(2, message, sizeof message - 1);
      _exit(3);  // peers die with us (parent-death signal)
    }
  });
}

Watchdog::~Watchdog() {
  {
    // Set under the mutex, so the change cannot fall between the thread's check of done_ and its
    // sleep, where the wake-up would be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
  // The thread uses this object's members, so it must end before they are destroyed.
  thread_.join();
}

namespace {

// Returns the child's pid, or -1 if fork failed. A failure in the child, such as a program that is
// not found, shows up only as exit status 127.
pid_t spawn(const std::vector<std::string>& argv, const std::string& output, const std::string& cwd,
            int stdin_read_end) {
  // Built before the fork, because allocating memory in the child of a process with several
  // threads could deadlock.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Child: async-signal-safe calls only until exec.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal will come; the changed parent pid
  // reveals it.
  if (getppid() != parent) _exit(127);
  int in = stdin_read_end >= 0 ? stdin_read_end : open("/dev/null", O_RDONLY);
  int out = open(output.empty() ? "/dev/null" : output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0) _exit(127);
  // dup2 clears close-on-exec on the copy, so a pipe end opened with O_CLOEXEC survives the exec
  // as descriptor 0 only.
  dup2(in, 0);
  dup2(out, 1);
  dup2(out, 2);
  // Done after the output file is opened, so a relative output path refers to the parent's
  // directory, not to cwd.
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
  execvp(args[0], args.data());
  _exit(127);
}

// Polls every 5 ms. Returns the exit status, or 128 plus the signal number, so a child killed by
// SIGKILL (9) gives 137. After a timeout, -1, the child is still running and not reaped, and that
// is left to the caller.
int wait_child(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    if (Clock::now() > deadline) return -1;
    std::this_thread::sleep_for(5ms);
  }
}

// KeyFolder picks the ca, server and client sections by name with -extensions. The server's names
// include localhost, which echo_through checks.
const char kOpensslConfig[] =
    "[req]\n"
    "distinguished_name = dn\n"
    "[dn]\n"
    "[ca]\n"
    "basicConstraints = critical,CA:TRUE\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "[server]\n"
    "basicConstraints = critical,CA:FALSE\n"
    "subjectAltName = DNS:localhost,IP:127.0.0.1\n"
    "extendedKeyUsage = serverAuth\n"
    "[client]\n"
    "basicConstraints = critical,CA:FALSE\n"
    "subjectAltName = DNS:client\n"
    "extendedKeyUsage = clientAuth\n";

}  // namespace

int run_quiet(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  pid_t pid = spawn(argv, "", "", -1);
  if (pid < 0) return -1;
  int status = wait_child(pid, limit);
  // The child may still be running, so it is killed and then reaped with a blocking wait;
  // otherwise it would stay as a zombie.
  if (status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return status;
}

KeyFolder::KeyFolder() {
  char name[] = "/tmp/zylissl-keys-XXXXXX";
  // On failure dir stays empty, which tells the destructor there is nothing to remove.
  if (mkdtemp(name) == nullptr) return;
  dir = name;
  chmod(name, 0700);
  std::string cnf = file("openssl.cnf");
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(cnf) << kOpensslConfig;
  ca = file("ca.pem");
  other_ca = file("other_ca.pem");
  server_cert = file("server.pem");
  server_key = file("server.key");
  client_cert = file("client.pem");
  client_key = file("client.key");
  // Makes a self-signed certificate and its key. -nodes leaves the key unencrypted, so openssl
  // never stops to ask for a passphrase.
  auto make_ca = [&](const std::string& cert, const std::string& key, const char* cn) {
    return run_quiet({"openssl", "req", "-config", cnf, "-x509", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
                      std::string("/CN=") + cn, "-extensions", "ca", "-keyout", key, "-out",
                      cert}) == 0;
  };
  // Makes a key and a signing request, then signs the request with the main CA. The serials differ
  // because one CA issues both leaves.
  auto make_leaf = [&](const std::string& cert, const std::string& key, const char* cn,
                       const char* section, const char* serial) {
    std::string csr = cert + ".csr";
    return run_quiet({"openssl", "req", "-config", cnf, "-new", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:P-256", "-nodes", "-subj", std::string("/CN=") + cn,
                      "-keyout", key, "-out", csr}) == 0 &&
           run_quiet({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey",
                      file("ca.key"), "-set_serial", serial, "-days", "2", "-extfile", cnf,
                      "-extensions", section, "-out", cert}) == 0;
  };
  // The order matters: the leaves need ca.pem and ca.key. The chain stops at the first failure.
  // other_ca signs neither leaf, so a peer that trusts only it rejects both.
  ok = make_ca(ca, file("ca.key"), "Test CA") &&
       make_ca(other_ca, file("other_ca.key"), "Other CA") &&
       make_leaf(server_cert, server_key, "localhost", "server", "2") &&
       make_leaf(client_cert, client_key, "client", "client", "3");
}

KeyFolder::~KeyFolder() {
  if (!dir.empty()) {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(dir, ignored);
  }
}

Peer::Peer(const std::vector<std::string>& argv, const std::string& output_file,
           const std::string& cwd, bool stdin_pipe)
    : output_file_(output_file) {
  int pipe_fds[2] = {-1, -1};
  // O_CLOEXEC keeps the write end out of other children. A copy held there would stop this peer
  // from seeing end of input after close_input.
  if (stdin_pipe && pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  pid_ = spawn(argv, output_file, cwd, pipe_fds[0]);
  // The child has its own copy. Without a pipe both values are -1, spawn uses /dev/null and type
  // does nothing.
  if (pipe_fds[0] >= 0) close(pipe_fds[0]);
  stdin_fd_ = pipe_fds[1];
}

Peer::~Peer() {
  close_input();
  kill_now();
}

void Peer::type(const std::string& text) {
  if (stdin_fd_ >= 0) (void)!write(stdin_fd_, text.data(), text.size());
}

void Peer::close_input() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  // Marks the pipe as closed, so the destructor's call after an explicit one does not close a
  // reused descriptor number.
  stdin_fd_ = -1;
}

void Peer::kill_now() {
  // The check matters: pid_ is -1 after a failed fork or a reap, and kill with -1 would signal
  // every process it may reach.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

int Peer::wait_exit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  int status = wait_child(pid_, limit);
  // Once reaped, the pid may be reused, so it is forgotten. After a timeout it is kept, and
  // kill_now can still end the peer.
  if (status != -1) pid_ = -1;
  return status;
}

std::string Peer::output() const {
  std::ifstream in(output_file_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Peer::wait_output(const std::string& text, std::chrono::milliseconds limit) const {
  auto deadline = Clock::now() + limit;
  // Searches the whole output from the start each time, so text printed before this call counts
  // too.
  while (output().find(text) == std::string::npos) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Port 0 lets the system choose, and the port is read from the server's ACCEPT line. Returns 0 if
// no such line appears in ten seconds; peer is set even then, and the caller owns it.
int start_s_server(Peer*& peer, const KeyFolder& keys, std::vector<std::string> extra,
                   const std::string& output_name, const std::string& cwd) {
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                   keys.server_cert, "-key", keys.server_key};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // A fresh file per server: a stale one would hand out an old port.
  static std::atomic<int> serial{0};
  std::string output = keys.file((output_name + "." + std::to_string(serial++)).c_str());
  unlink(output.c_str());
  peer = new Peer(argv, output, cwd);
  auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    std::string out = peer->output();
    size_t at = out.find("ACCEPT 127.0.0.1:");
    // Waits for the line's end as well, since a half-written line could turn port 43210 into 432.
    if (at != std::string::npos && out.find('\n', at) != std::string::npos)
      return std::atoi(out.c_str() + at + std::strlen("ACCEPT 127.0.0.1:"));
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

int connect_loopback(int port, bool nonblocking, bool nodelay) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  if (nodelay) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Switched on only after the connect, which can therefore block and give a plain success or
  // failure.
  if (nonblocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

int listen_loopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is zero, so bind picks a free one and getsockname fetches it.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

bool wait_readable(int fd, std::chrono::milliseconds limit) {
  return wait_fd(fd, POLLIN, static_cast<int>(limit.count())) > 0;
}

Glue& Glue::get() {
  // Initialised once, even if several threads arrive together. A failed load is kept as well and
  // not tried again.
  static Glue glue = [] {
    Glue g;
    HMODULE lib = LoadLibraryA("zylissl.dll");
    if (lib == nullptr) return g;
    auto bind = [&](auto& f, const char* name) {
      f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(GetProcAddress(lib, name));
      return f != nullptr;
    };
    // init comes last because it is called through a pointer bound earlier in the chain; a missing
    // function stops the chain before that call.
    g.ok = bind(g.init, "init_zylssl") && bind(g.new_bio, "BIO_new_zylsock") &&
           bind(g.retry_p, "zylsock_retry_p") && bind(g.should_retry, "zylsock_should_retry") &&
           bind(g.do_handshake, "zylssl_do_handshake") && bind(g.get_ssl, "zylssl_BIO_get_ssl") &&
           g.init(glue_kernel_module(), 1) == 1;
    return g;
  }();
  return glue;
}

GlueConnection::GlueConnection(SSL_CTX* ctx, int descriptor, bool server, int index, int poll_fd)
    : fd_(poll_fd < 0 ? descriptor : poll_fd) {
  Glue& g = Glue::get();
  ssl_ = SSL_new(ctx);
  BIO* socket_bio = g.new_bio(index, descriptor, 1);
  // One BIO serves both directions, and SSL_set_bio then takes over a single reference.
  SSL_set_bio(ssl_, socket_bio, socket_bio);
  if (server)
    SSL_set_accept_state(ssl_);
  else
    SSL_set_connect_state(ssl_);
  ssl_bio_ = BIO_new(BIO_f_ssl());
  // With BIO_CLOSE the outer BIO owns ssl_, which owns the socket BIO, so the destructor's one
  // free releases all three.
  BIO_set_ssl(ssl_bio_, ssl_, BIO_CLOSE);
}

GlueConnection::~GlueConnection() { BIO_free_all(ssl_bio_); }

// Returns 1 on success, -100 when the limit passes, and otherwise the failing result with
// last_error_ set.
int GlueConnection::handshake(std::chrono::milliseconds limit) {
  Glue& g = Glue::get();
  auto deadline = Clock::now() + limit;
  for (;;) {
    int retry = 0;
    int r = g.do_handshake(ssl_bio_, &retry);
    if (r == 1) return 1;
    if (!retry) {
      last_error_ = SSL_get_error(ssl_, r);
      return r;
    }
    if (Clock::now() > deadline) return -100;
    // The result is ignored: the handshake is tried again at least every 100 ms, which also covers
    // a wait for room to write.
    wait_readable(fd_, 100ms);
  }
}

bool GlueConnection::write_all(const void* data, size_t length) {
  Glue& g = Glue::get();
  // One deadline covers the whole call, not each BIO_write.
  auto deadline = Clock::now() + kWriteLimit;
  size_t done = 0;
  while (done < length) {
    // The cap keeps the length within an int. After a retry done is unchanged, so the same bytes
    // are offered again, as OpenSSL expects.
    int n = BIO_write(ssl_bio_, static_cast<const char*>(data) + done,
                      static_cast<int>(std::min<size_t>(length - done, 1 << 20)));
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (!g.should_retry(ssl_bio_) || Clock::now() > deadline) {
      last_error_ = SSL_get_error(ssl_, n);
      return false;
    }
    wait_readable(fd_, 100ms);  // a write that wants a read (renegotiation)
  }
  return true;
}

int GlueConnection::read_some(void* buffer, int length, std::chrono::milliseconds limit) {
  Glue& g = Glue::get();
  auto deadline = Clock::now() + limit;
  for (;;) {
    int n = BIO_read(ssl_bio_, buffer, length);
    if (n > 0) return n;
    // Only when neither kind of retry is reported is this a real end or error; n is then 0 or
    // negative.
    if (!g.retry_p(ssl_bio_, 0) && !g.retry_p(ssl_bio_, 1)) {
      last_error_ = SSL_get_error(ssl_, n);
      return n;
    }
    if (Clock::now() > deadline) return -100;
    wait_readable(fd_, 100ms);
  }
}

bool GlueConnection::read_until(const std::string& text, std::string* seen,
                                std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  char buffer[4096];
  // seen carries over between calls: text already in it returns at once, and bytes read past the
  // match stay for the next search.
  while (seen->find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    int n = read_some(buffer, sizeof buffer, left);
    if (n <= 0) return false;
    seen->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

void GlueConnection::shutdown() {
  // At most 50 rounds of 100 ms, about five seconds. A result of 0, where our close notice is sent
  // but the peer's has not come, ends the loop too.
  for (int i = 0; i < 50 && SSL_shutdown(ssl_) < 0 &&
                  SSL_get_error(ssl_, -1) == SSL_ERROR_WANT_READ;
       i++)
    wait_readable(fd_, 100ms);
}

namespace {
constexpr size_t kEchoChunk = 16 * 1024;

std::array<unsigned char, 32> sha256(const std::vector<unsigned char>& data) {
  std::array<unsigned char, 32> d{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}
}  // namespace

void echo_through(GlueConnection& c, size_t bytes, unsigned seed, EchoOutcome* o) {
  std::vector<unsigned char> data(bytes);
  std::mt19937 rng(seed);
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  std::vector<unsigned char> back;
  back.reserve(data.size());
  // Set before the handshake, because the certificate's name is checked during it.
  SSL_set1_host(c.ssl(), "localhost");
  o->handshake = c.handshake() == 1;
  // The hashes are not filled in on this path, so a caller must look at handshake before comparing
  // them.
  if (!o->handshake) return;
  o->sent = true;
  // Each chunk is read back before the next is sent, so unread echoes cannot fill the socket
  // buffers and stall both sides. 256 KB takes 16 rounds.
  for (size_t at = 0; at < data.size() && o->sent; at += kEchoChunk) {
    size_t n = std::min(kEchoChunk, data.size() - at);
    o->sent = c.write_all(data.data() + at, n);
    while (o->sent && back.size() < at + n) {
      unsigned char buffer[kEchoChunk];
      int r = c.read_some(buffer, sizeof buffer);
      if (r <= 0) {
        // A failed read clears sent as well, which ends the outer loop.
        o->sent = false;
        break;
      }
      back.insert(back.end(), buffer, buffer + r);
    }
  }
  o->received = back.size() == data.size();
  o->out = sha256(data);
  o->back = sha256(back);
  c.shutdown();
}

// Serves one connection with blocking calls and leaves the listener open for the caller to close.
void echo_server(SSL_CTX* ctx, int listener) {
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  SSL* s = SSL_new(ctx);
  SSL_set_fd(s, fd);
  if (SSL_accept(s) == 1) {
    char buffer[kEchoChunk];
    int n;
    // Ends when the client closes or an error occurs; a short or failed write ends it as well.
    while ((n = SSL_read(s, buffer, sizeof buffer)) > 0)
      if (SSL_write(s, buffer, n) != n) break;
    SSL_shutdown(s);
  }
  SSL_free(s);
  close(fd);
}

SSL_CTX* client_context(const std::string& ca_file, int max_version) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (max_version) SSL_CTX_set_max_proto_version(ctx, max_version);
  // With verification on, a server certificate that does not lead to ca_file fails the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
  return ctx;
}

SSL_CTX* server_context(const KeyFolder& keys, bool require_client_cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_use_certificate_chain_file(ctx, keys.server_cert.c_str());
  SSL_CTX_use_PrivateKey_file(ctx, keys.server_key.c_str(), SSL_FILETYPE_PEM);
  if (require_client_cert) {
    // SSL_VERIFY_PEER alone would let in a client that sends no certificate; the second flag makes
    // that fail the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_load_verify_locations(ctx, keys.ca.c_str(), nullptr);
  }
  return ctx;
}

}  // namespace tlsharness
