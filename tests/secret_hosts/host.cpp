// The C++ host of secret_scan.py: KEY.pem keep|wipe; the password on
// standard input, read straight into a buffer of its own.
#include <openssl/crypto.h>
#include <unistd.h>

#include <encrypt_pass.hpp>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  std::ifstream file(argv[1], std::ios::binary);
  const std::string key((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  char password[32];
  if (read(0, password, sizeof password) != static_cast<ssize_t>(sizeof password)) return 2;
  for (int i = 0; i < 200; ++i) {
    encrypt_pass::generate_epwd(std::string_view(password, sizeof password), key, "1");
  }
  if (std::string(argv[2]) == "wipe") OPENSSL_cleanse(password, sizeof password);
  std::cout << "ready" << std::endl;
  char rest[256];
  while (read(0, rest, sizeof rest) > 0) {
  }
  return 0;
}
