// Start-up profiling on the cold road (start_prof.cpp).
#pragma once
#include "lisp_object.h"

extern "C" lisp_obj start_prof(void);
