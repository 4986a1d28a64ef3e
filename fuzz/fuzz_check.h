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

// OpenSSL is not instrumented, so libFuzzer sees only our few branches and
// would drop every input whose key parses to a new size. Looping |times| times
// turns an outcome into coverage: libFuzzer buckets hit counts (1, 2, 3, 4-7,
// 8-15, ...), so each size class of key or record becomes a feature of its own.
inline void fuzz_note_outcome(int times) {
  static volatile int sink;
  for (int i = 0; i < times; ++i) {
    sink = sink + 1;
  }
}

#endif
