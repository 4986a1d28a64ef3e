// Throughput on N threads next to N processes, for each N given: lock
// contention in the library, or in how it calls OpenSSL, shows as threads
// falling behind processes.
//
//   scaling epwd|floor KEY.pem SECONDS N...
//
// "floor" runs the same work written directly against OpenSSL, so that a
// shortfall can be told apart: it is ours only if generate_epwd alone shows it.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "encrypt_pass.h"
#include "floor.h"

namespace {

using Clock = std::chrono::steady_clock;

bool use_floor = false;

// Makes records until |seconds| have passed; the number made.
long run_for(const std::string &pem, double seconds) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  char out[2048];
  long calls = 0;
  while (Clock::now() < end) {
    const bool ok = use_floor ? bench::floor_record(bench::kPassword, pem.c_str(), "1", out) > 0
                              : generate_epwd(bench::kPassword, pem.c_str(), "1") != nullptr;
    if (!ok) std::abort();
    ++calls;
  }
  return calls;
}

double with_threads(const std::string &pem, double seconds, int n) {
  std::vector<long> calls(static_cast<std::size_t>(n));
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { calls[i] = run_for(pem, seconds); });
  long total = 0;
  for (int i = 0; i < n; ++i) {
    threads[i].join();
    total += calls[i];
  }
  return static_cast<double>(total) / seconds;
}

double with_processes(const std::string &pem, double seconds, int n) {
  std::vector<int> reads;
  std::vector<pid_t> children;
  for (int i = 0; i < n; ++i) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      const long calls = run_for(pem, seconds);
      if (write(fds[1], &calls, sizeof calls) != sizeof calls) _exit(1);
      _exit(0);
    }
    close(fds[1]);
    reads.push_back(fds[0]);
    children.push_back(pid);
  }
  long total = 0;
  for (int i = 0; i < n; ++i) {
    long calls = 0;
    if (read(reads[i], &calls, sizeof calls) != sizeof calls) std::abort();
    close(reads[i]);
    waitpid(children[i], nullptr, 0);
    total += calls;
  }
  return static_cast<double>(total) / seconds;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5 || (std::strcmp(argv[1], "epwd") != 0 && std::strcmp(argv[1], "floor") != 0)) {
    std::fprintf(stderr, "usage: %s epwd|floor KEY.pem SECONDS N...\n", argv[0]);
    return 2;
  }
  use_floor = std::strcmp(argv[1], "floor") == 0;
  const std::string pem = bench::read_text(argv[2]);
  const double seconds = std::atof(argv[3]);
  run_for(pem, 0.05);  // OpenSSL's one-time set-up, before any fork
  std::printf("%8s %16s %16s %8s\n", "workers", "threads calls/s", "procs calls/s", "ratio");
  for (int i = 4; i < argc; ++i) {
    const int n = std::atoi(argv[i]);
    const double threads = with_threads(pem, seconds, n);
    const double procs = with_processes(pem, seconds, n);
    std::printf("%8d %16.0f %16.0f %8.3f\n", n, threads, procs, threads / procs);
  }
  return 0;
}
