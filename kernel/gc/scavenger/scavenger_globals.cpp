// Definitions of the scavenger's globals (scavenger_globals.h).
#include "kernel/gc/scavenger/scavenger_globals.h"
