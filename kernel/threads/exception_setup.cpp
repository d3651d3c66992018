// initfunctable: lisp_init installs the kernel's exception handlers (the
// poll trap's and the trap analysis) in front of any other, once, before
// either start-up road runs code that may fault on purpose (the execution
// probe) or Lisp code.
extern "C" {
void install_poll_trap_handler(void);
void initfunctable(void) { install_poll_trap_handler(); }
}
