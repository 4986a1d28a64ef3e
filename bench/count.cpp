// Makes N records one way, for callgrind to count instructions:
//   count epwd|floor KEY.pem N
//   count version        the OpenSSL it runs with
//   count time KEY.pem N  wall-clock microseconds per generate_epwd call,
//                         after N / 10 calls to warm up (the C side of the
//                         language packages' benchmark)
#include <openssl/crypto.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "encrypt_pass.h"
#include "floor.h"

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    std::puts(OpenSSL_version(OPENSSL_VERSION));
    return 0;
  }
  if (argc != 4) return 2;
  const std::string pem = bench::read_text(argv[2]);
  const bool floor = std::strcmp(argv[1], "floor") == 0;
  const long n = std::atol(argv[3]);
  if (std::strcmp(argv[1], "time") == 0) {
    for (long i = 0; i < n / 10; ++i) {
      if (generate_epwd(bench::kPassword, pem.c_str(), "1") == nullptr) return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
      if (generate_epwd(bench::kPassword, pem.c_str(), "1") == nullptr) return 1;
    }
    const std::chrono::duration<double, std::micro> spent =
        std::chrono::steady_clock::now() - start;
    std::printf("%.2f\n", spent.count() / static_cast<double>(n));
    return 0;
  }
  char out[2048];
  for (long i = 0; i < n; ++i) {
    const bool ok = floor ? bench::floor_record(bench::kPassword, pem.c_str(), "1", out) > 0
                          : generate_epwd(bench::kPassword, pem.c_str(), "1") != nullptr;
    if (!ok) return 1;
  }
  return 0;
}
