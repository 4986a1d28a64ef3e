// Makes N records one way, for callgrind to count instructions:
//   count epwd|floor KEY.pem N
//   count version        the OpenSSL it runs with
#include <openssl/crypto.h>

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
  char out[2048];
  for (long i = 0; i < n; ++i) {
    const bool ok = floor ? bench::floor_record(bench::kPassword, pem.c_str(), "1", out) > 0
                          : generate_epwd(bench::kPassword, pem.c_str(), "1") != nullptr;
    if (!ok) return 1;
  }
  return 0;
}
