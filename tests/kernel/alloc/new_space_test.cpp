#include "alloc_fixture.h"
