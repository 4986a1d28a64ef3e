// A host that hands the library PEM blocks with encryption headers, from
// several threads at once, and then checks that the library reached nothing of
// the process: every call failed, every signal handler is still the host's and
// standard input still holds every byte it was given. It writes nothing to
// stdout or stderr; what it found goes to REPORT.
//
// Usage: no_prompt_host REPORT EXPECTED_STDIN   (ENCRYPT_PASS_TEST_KEYS set)
#include <openssl/rsa.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "encrypt_pass.h"
#include "test_support.h"

namespace {

void host_handler(int /*signo*/) {}

// Signals whose handlers OpenSSL's terminal prompt replaces while it waits.
std::vector<int> watched_signals() {
  std::vector<int> out;
  for (int signo = 1; signo < NSIG; ++signo) {
    if (signo != SIGKILL && signo != SIGSTOP && (signo < SIGRTMIN || signo > SIGRTMAX)) {
      out.push_back(signo);
    }
  }
  return out;
}

// Everything left on stdin, waiting at most a moment for each piece: a pipe
// ends at EOF, a terminal once nothing more arrives.
std::string drain_stdin() {
  std::string got;
  pollfd pfd{STDIN_FILENO, POLLIN, 0};
  while (poll(&pfd, 1, 500) > 0) {
    char buf[256];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  std::ofstream report(argv[1]);
  const std::string expected_stdin = argv[2];

  const std::vector<std::string> keys = {
      test_support::with_encryption_headers(test_support::key_text("rsa2048.pub.pem")),
      // Really encrypted, under the very text that waits on stdin.
      test_support::key_text("rsa2048.encrypted.pub.pem"),
  };

  struct sigaction handler {};
  handler.sa_handler = host_handler;
  sigemptyset(&handler.sa_mask);
  std::vector<struct sigaction> before;
  for (int signo : watched_signals()) {
    if (signo == SIGINT || signo == SIGTERM || signo == SIGHUP || signo == SIGQUIT ||
        signo == SIGUSR1 || signo == SIGALRM || signo == SIGTSTP) {
      sigaction(signo, &handler, nullptr);
    }
    struct sigaction now {};
    sigaction(signo, nullptr, &now);
    before.push_back(now);
  }

  std::atomic<int> successes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 4; ++round) {
        for (const std::string &key : keys) {
          RSA *rsa = createRSA(key.c_str());
          if (rsa != nullptr) {
            ++successes;
            RSA_free(rsa);
          }
          unsigned char out[512];
          if (public_encrypt(reinterpret_cast<const unsigned char *>("pw"), 2, key.c_str(), out) !=
              -1) {
            ++successes;
          }
          if (generate_epwd("pw", key.c_str(), "1") != nullptr) ++successes;
        }
      }
    });
  }
  for (std::thread &thread : threads) thread.join();

  int faults = 0;
  if (successes != 0) {
    report << successes << " calls succeeded with an encrypted PEM block\n";
    ++faults;
  }
  const std::vector<int> signals = watched_signals();
  for (std::size_t i = 0; i < signals.size(); ++i) {
    struct sigaction now {};
    sigaction(signals[i], nullptr, &now);
    if (now.sa_handler != before[i].sa_handler || now.sa_flags != before[i].sa_flags) {
      report << "handler of signal " << signals[i] << " (" << strsignal(signals[i])
             << ") was changed\n";
      ++faults;
    }
  }
  const std::string left = drain_stdin();
  if (left != expected_stdin) {
    report << "stdin held " << expected_stdin.size() << " bytes, " << left.size() << " are left\n";
    ++faults;
  }
  report << (faults == 0 ? "clean\n" : "faults\n");
  return faults == 0 ? 0 : 1;
}
