// epwd_host_cpp: the C host's behaviour in C++, through the C++ layer
// (encrypt_pass.hpp), linked against the library and libcrypto (pkg-config
// encrypt_pass, or encrypt_pass::cxx in CMake) instead of bound at run time.
//
//   printf '%s' hunter2 | epwd_host_cpp PUBLIC_KEY.pem KEY_VERSION [--padding pkcs1|oaep|none]
//
// A KEY_VERSION that is a decimal integer is sent as a JSON number, anything
// else as a JSON string. One trailing newline of the password is dropped.
// --padding is encrypt-pass's: pkcs1 (the default), oaep (OAEP with SHA-1) or
// none (raw RSA: a password exactly as long as the key).
#include <cstdio>
#include <encrypt_pass.hpp>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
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

// The padding mode that --padding MODE names.
std::optional<encrypt_pass::padding_mode> padding_of(const std::string &mode) {
  if (mode == "pkcs1") return encrypt_pass::padding_mode::pkcs1;
  if (mode == "oaep") return encrypt_pass::padding_mode::oaep;
  if (mode == "none") return encrypt_pass::padding_mode::none;
  return std::nullopt;
}

std::string make_record(const std::string &password, const std::string &pem,
                        const std::string &version, encrypt_pass::padding_mode mode) {
  encrypt_pass::set_padding(mode);  // for every later call
  // A std::string of the caller's own, copied on this thread.
  return encrypt_pass::generate_epwd(password, pem, json_version(version));
}

}  // namespace

int main(int argc, char **argv) {
  std::optional<encrypt_pass::padding_mode> mode;
  if (argc == 3) mode = encrypt_pass::padding_mode::pkcs1;
  if (argc == 5 && std::string(argv[3]) == "--padding") mode = padding_of(argv[4]);
  if (!mode) {
    std::cerr << "usage: " << argv[0]
              << " PUBLIC_KEY.pem KEY_VERSION [--padding pkcs1|oaep|none] < password\n";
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
    std::cout << make_record(password, pem, argv[2], *mode) << "\n";
  } catch (const encrypt_pass::error &e) {
    // "encrypt_pass: no record: ...", and OpenSSL's reasons where it gave any.
    std::cerr << argv[0] << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
