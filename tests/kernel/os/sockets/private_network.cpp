// Runs the test program in a network namespace of its own (loopback only,
// brought up here) when the host allows an unprivileged one, so that ports
// and traffic meet no other program. It must happen before any thread
// starts: a static constructor.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

bool bring_up_loopback() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  close(fd);
  return ok;
}

__attribute__((constructor)) void enter_private_network() {
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return;  // the host's loopback then
  bring_up_loopback();
}

}  // namespace
