// epwd_host_cpp: the C host's behaviour in C++, linked against the library
// (-lencrypt_pass, or encrypt_pass::encrypt_pass in CMake) instead of bound
// at run time.
//
//   printf '%s' "$PASSWORD" | epwd_host_cpp PUBLIC_KEY.pem KEY_VERSION [--oaep]
//
// A KEY_VERSION that is a decimal integer is sent as a JSON number, anything
// else as a JSON string. One trailing newline of the password is dropped.
#include <encrypt_pass.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace {

std::string read_all(std::istream &in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// KEY_VERSION as a JSON value.
std::string json_version(const std::string &version) {
  const bool number = !version.empty() &&
                      version.find_first_not_of("0123456789") == std::string::npos &&
                      (version[0] != '0' || version.size() == 1);
  if (number) return version;
  std::string out = "\"";
  for (const unsigned char c : version) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string make_record(const std::string &password, const std::string &pem,
                        const std::string &version, bool oaep) {
  if (oaep) {
    padding = 4;  // the host's own copy is the one the library reads
  }
  const char *record = generate_epwd(password.c_str(), pem.c_str(), json_version(version).c_str());
  if (record == nullptr) throw std::runtime_error("no record");
  std::string copy = record;  // valid until this thread calls again
  return copy;
}

}  // namespace

int main(int argc, char **argv) {
  const bool oaep = argc == 4 && std::string(argv[3]) == "--oaep";
  if (argc != 3 && !oaep) {
    std::cerr << "usage: " << argv[0] << " PUBLIC_KEY.pem KEY_VERSION [--oaep] < password\n";
    return 2;
  }
  std::ifstream key_file(argv[1], std::ios::binary);
  if (!key_file) {
    std::cerr << argv[0] << ": cannot read " << argv[1] << "\n";
    return 1;
  }
  const std::string pem = read_all(key_file);
  std::string password = read_all(std::cin);
  if (!password.empty() && password.back() == '\n') password.pop_back();
  try {
    std::cout << make_record(password, pem, argv[2], oaep) << "\n";
  } catch (const std::runtime_error &) {
    std::cerr << argv[0]
              << ": no record: the key is not a usable RSA SPKI public key of at most 8192 bits, "
                 "the password is too long for it, the padding mode is refused, or the record is "
                 "too long\n";
    return 1;
  }
  return 0;
}
