// A library for the module tests: one export, one resource.
extern "C" __attribute__((visibility("default"))) int test_module_answer() { return 42; }
