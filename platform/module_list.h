// Internal to the platform library: the loaded objects of the process as
// module handles. Not exported.
#pragma once
#include <link.h>

#include "platform/win32_modules.h"

namespace platform_modules {

// The main program's module.
link_map* main_module();
// The module a handle names (NULL = the main program), or nullptr when the
// handle names no loaded object. Never dereferences an unknown handle.
link_map* module_from_handle(HMODULE module);

}  // namespace platform_modules
