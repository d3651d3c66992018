/* Global cells (nil - k) read by the calling core that the global table
   header does not name yet (#define only, for .S and C++). */
#pragma once
#define GC_INTERNAL_ERROR_SYMBOL 0x39
#define GC_INTERPRETER_SYMBOL 0xc1
#define GC_BYTE_CODE_RUNNER_SYMBOL 0x201
#define GC_FRAME_DESCRIPTOR_MAKER 0x291
#define GC_HEAP_RELEASE_ERROR_FUNCTION 0x319
#define GC_ALLOW_OTHER_KEYS_KEYWORD 0x421
#define GC_INVALID_FUNCTION_HANDLER_SYMBOL 0x859
