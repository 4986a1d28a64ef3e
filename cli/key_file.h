// SPDX-License-Identifier: MIT
// The --key file: its text, and what to tell a user whose file the library
// does not take.
#ifndef ENCRYPT_PASS_CLI_KEY_FILE_H
#define ENCRYPT_PASS_CLI_KEY_FILE_H

#include <cstddef>
#include <string>

namespace encrypt_pass_cli {

// Larger than any PEM public key.
constexpr std::size_t kMaxKeyFile = std::size_t{1} << 20;

// Reads the file at |path| (not secret) into |text|, at most kMaxKeyFile
// bytes; false with the reason in |reason| where it cannot.
bool read_key_file(const std::string &path, std::string &text, std::string &reason);

// Why |text|, the file at |path|, is refused before the library reads it,
// or "" where it is not: a key file holds one PEM block, and nothing secret
// (the library would read its PUBLIC KEY block and pass over the rest).
std::string key_file_problem(const std::string &path, const std::string &text);

// The modulus size in bits of the RSA public key in the PEM |text|, or 0
// where it holds none.
int rsa_key_bits(const std::string &text);

// Why the library refused |text|, the file at |path|, as an RSA public key,
// for "encrypt-pass: <reason>": what the file holds, read from its PEM
// label (or its DER form), and the command that gives the public key that
// the library takes; |openssl_reasons| at the end where they add to that.
std::string refused_key_reason(const std::string &path, const std::string &text,
                               const std::string &openssl_reasons);

}  // namespace encrypt_pass_cli

#endif
