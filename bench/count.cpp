// Makes N records one way, for callgrind to count instructions:
//   count epwd|floor KEY.pem N
//   count version        the OpenSSL it runs with
//   count rate KEY.pem N THREADS
//                         generate_epwd calls per second of wall clock on
//                         THREADS new threads, N calls each, after the main
//                         thread's warm-up (the C side of the language
//                         packages' benchmark: bench/README.md)
//   count epwd-cpp KEY.pem N, count rate-cpp KEY.pem N THREADS
//                         the same through the C++ layer (encrypt_pass.hpp):
//                         each record a std::string
#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "encrypt_pass.h"
#include "encrypt_pass.hpp"
#include "floor.h"

namespace {

// One record, through the C call or the C++ layer; whether it came.
bool one_record(bool layer, const std::string &pem) {
  if (!layer) return generate_epwd(bench::kPassword, pem.c_str(), "1") != nullptr;
  try {
    return !encrypt_pass::generate_epwd(bench::kPassword, pem, "1").empty();
  } catch (const encrypt_pass::error &) {
    return false;
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    std::puts(OpenSSL_version(OPENSSL_VERSION));
    return 0;
  }
  if (argc == 5 && (std::strcmp(argv[1], "rate") == 0 || std::strcmp(argv[1], "rate-cpp") == 0)) {
    const bool layer = std::strcmp(argv[1], "rate-cpp") == 0;
    const std::string pem = bench::read_text(argv[2]);
    const long n = std::atol(argv[3]);
    const int threads = std::atoi(argv[4]);
    const long warm_up = bench::warm_up_calls(n);
    if (n < 1 || threads < 1 || warm_up < 0) return 2;
    bool ok = true;
    for (long i = 0; i < warm_up; ++i) ok &= one_record(layer, pem);
    if (!ok) return 1;
    // The threads start, then all begin together; the clock runs from their
    // beginning to the last one's end.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, failed{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        ++ready;
        while (!go) std::this_thread::yield();
        bool all = true;
        for (long i = 0; i < n; ++i) all &= one_record(layer, pem);
        if (!all) failed = true;
      });
    }
    while (ready < threads) std::this_thread::yield();
    go = true;
    const auto begin = std::chrono::steady_clock::now();
    for (auto &worker : workers) worker.join();
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - begin;
    if (failed) return 1;
    std::printf("%.0f\n", static_cast<double>(n) * threads / spent.count());
    return 0;
  }
  if (argc != 4) return 2;
  const std::string pem = bench::read_text(argv[2]);
  const bool floor = std::strcmp(argv[1], "floor") == 0;
  const bool layer = std::strcmp(argv[1], "epwd-cpp") == 0;
  const long n = std::atol(argv[3]);
  char out[2048];
  for (long i = 0; i < n; ++i) {
    const bool ok = floor ? bench::floor_record(bench::kPassword, pem.c_str(), "1", out) > 0
                          : one_record(layer, pem);
    if (!ok) return 1;
  }
  return 0;
}
