// The stack's own consistency checks: in debug builds and in the sanitized test build
// (VEX_NETSTACK_CHECKS, set here from the build's own flags so every file of a build agrees) a
// broken invariant stops the process with a message naming it, so a test that moves bytes through
// the stack fails where the fault is rather than on a wrong hash later. In release builds
// (NDEBUG without a sanitizer) the checks compile to nothing.
#pragma once

#include <cstdio>
#include <cstdlib>

#if !defined(VEX_NETSTACK_CHECKS) && (!defined(NDEBUG) || defined(__SANITIZE_ADDRESS__))
#define VEX_NETSTACK_CHECKS 1
#endif

#ifdef VEX_NETSTACK_CHECKS
#define VEX_NETSTACK_CHECK(cond, what)                                                       \
  do {                                                                                       \
    if (!(cond)) {                                                                           \
      std::fprintf(stderr, "netstack check failed: %s (%s:%d)\n", what, __FILE__, __LINE__); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)
#else
#define VEX_NETSTACK_CHECK(cond, what) \
  do {                                 \
  } while (0)
#endif
