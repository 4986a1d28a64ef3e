// A failed check in a fuzz target: say what and abort, so that libFuzzer
// keeps the input as a crasher and the replay driver fails.
#ifndef ENCRYPT_PASS_FUZZ_CHECK_H
#define ENCRYPT_PASS_FUZZ_CHECK_H

#include <sys/ioctl.h>
#include <unistd.h>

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

// Key texts must never make the library read the host's input (a pass-phrase
// prompt falls back to stdin). The first call puts a pipe holding a few bytes
// at stdin; every call checks that they are all still there.
inline void fuzz_check_stdin_untouched() {
  static constexpr char kHeld[] = "letmein\nletmein\n";
  static const bool ready = [] {
    int fds[2];
    FUZZ_CHECK(pipe(fds) == 0);
    FUZZ_CHECK(write(fds[1], kHeld, sizeof kHeld - 1) == sizeof kHeld - 1);
    FUZZ_CHECK(dup2(fds[0], STDIN_FILENO) == STDIN_FILENO);
    close(fds[0]);  // the write end stays open: a read would wait, not end
    return true;
  }();
  int held = 0;
  FUZZ_CHECK(ready && ioctl(STDIN_FILENO, FIONREAD, &held) == 0);
  FUZZ_CHECK(held == sizeof kHeld - 1);
}

#endif
