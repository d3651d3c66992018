// The one source of the target whose precompiled GoogleTest header every
// test program reuses (ZYL_TEST_PCH); it holds nothing of its own.
