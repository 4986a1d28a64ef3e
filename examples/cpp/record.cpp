// The record of the password on standard input (its first line), under the
// RSA public key in the file named first, with the key's version given second
// (JSON text), from C++ through encrypt_pass.hpp.
//   c++ -std=c++17 record.cpp -o record $(pkg-config --cflags --libs encrypt_pass)
//   printf '%s\n' hunter2 | ./record server.pub.pem 7
#include <encrypt_pass.hpp>
#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char **argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " KEY.pem VERSION < password\n";
    return 2;
  }
  std::ifstream file(argv[1]);
  if (!file) {
    std::cerr << argv[1] << ": cannot open\n";
    return 1;
  }
  std::stringstream pem;
  pem << file.rdbuf();
  std::string password;
  std::getline(std::cin, password);
  // Empty: in a script, far more often an unset variable than a choice.
  if (password.empty()) {
    std::cerr << argv[0] << ": the password is empty\n";
    return 1;
  }
  try {
    encrypt_pass::set_padding(encrypt_pass::padding_mode::oaep);
    std::cout << encrypt_pass::generate_epwd(password, pem.str(), argv[2]) << "\n";
  } catch (const encrypt_pass::error &e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
