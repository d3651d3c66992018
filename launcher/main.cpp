// The program `lisp`: its words go to the start-up sequence as they are, with
// no re-joining into one line and no second splitting.
#include "launcher/startup.h"

int main(int argc, char** argv) { start_lisp_from_words(word_list(argv, argv + argc), 0, 0); }
