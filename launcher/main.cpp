// The program `lisp`: its words go to the start-up sequence as they are, with
// no re-joining into one line and no second splitting.
#include <fcntl.h>

#include "launcher/startup.h"

int main(int argc, char** argv) {
  // A closed standard descriptor would be handed out again by the next open
  // and mistaken for the terminal: hold its place with the null device.
  for (int fd = 0; fd < 3; ++fd)
    if (fcntl(fd, F_GETFD) < 0) open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  // Started from a shell, as a program shown normally (SW_SHOWNORMAL).
  start_lisp_from_words(word_list(argv, argv + argc), 1, 0);
}
