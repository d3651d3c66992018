// Whether a remote command waits for the Lisp world, as the breakable waits
// ask before and after they sleep. Until the remote-command queue is built no
// command can be queued, so the answer is 0. Weak, so that the queue's own
// definition takes its place.
extern "C" __attribute__((weak)) int check_pending_remote_command(void) { return 0; }
