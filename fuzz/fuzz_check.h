// A failed check in a fuzz target: say what and abort, so that libFuzzer
// keeps the input as a crasher and the replay driver fails.
#ifndef ENCRYPT_PASS_FUZZ_CHECK_H
#define ENCRYPT_PASS_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

#endif
