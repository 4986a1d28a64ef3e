// A C++17 user's program of encrypt_pass.hpp: prints the record for the
// password argv[2] under padding argv[3] with the key file argv[1], or
// "encrypt_pass::error: " and the error's text (exit 1) when the layer
// throws it.
#include <encrypt_pass.hpp>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  std::ifstream file(argv[1], std::ios::binary);
  if (!file) return 2;
  const std::string key((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  try {
    encrypt_pass::set_padding(static_cast<encrypt_pass::padding_mode>(std::stoi(argv[3])));
    const std::string record = encrypt_pass::generate_epwd(argv[2], key, "1");
    std::cout << record << "\n";
  } catch (const encrypt_pass::error &e) {
    std::cout << "encrypt_pass::error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
