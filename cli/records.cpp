// SPDX-License-Identifier: MIT
#include "records.h"

#include <cerrno>
#include <new>
#include <utility>

namespace encrypt_pass_cli {

std::string openssl_reasons(const encrypt_pass::error &e, const std::string &fallback) {
  std::string text;
  for (const std::string &line : e.openssl_errors()) {
    std::size_t at = 0;
    for (int colons = 0; at < line.size() && colons < 4; ++at) {
      if (line[at] == ':') ++colons;
    }
    const std::string reason = at < line.size() ? line.substr(at) : line;
    if (text.find(reason) != std::string::npos) continue;
    text += (text.empty() ? "" : "; ") + reason;
  }
  return text.empty() ? fallback : text;
}

std::size_t without_line_end(const char *text, std::size_t length) {
  if (length > 0 && text[length - 1] == '\n') {
    --length;
    if (length > 0 && text[length - 1] == '\r') --length;
  }
  return length;
}

std::string a_bits_key(int bits) {
  const std::string number = std::to_string(bits);
  return (number[0] == '8' ? "an " : "a ") + number + "-bit key";
}

std::size_t record_maker::most() const {
  using encrypt_pass::padding_mode;
  if (padding_ == padding_mode::none) return modulus_bytes_;
  // PKCS #1 v1.5 takes 11 bytes of the block, OAEP with SHA-1 twice the
  // hash and 2 (RFC 8017, 7.2.1 and 7.1.1).
  const std::size_t overhead = padding_ == padding_mode::oaep ? 42 : 11;
  return modulus_bytes_ > overhead ? modulus_bytes_ - overhead : 0;
}

std::string record_maker::limit() const {
  using encrypt_pass::padding_mode;
  const std::string key = a_bits_key(bits_);
  if (padding_ == padding_mode::none) {
    return "with --padding none, " + key + " takes exactly " + std::to_string(most());
  }
  return key + " takes at most " + std::to_string(most()) + " under --padding " +
         (padding_ == padding_mode::oaep ? "oaep" : "pkcs1");
}

std::string record_maker::too_long() const {
  static_assert(kMaxPassword == 65536, "the message names it");
  return "the password is longer than 65536 bytes: " + limit();
}

std::string record_maker::length_problem(std::size_t length) const {
  const bool fits =
      padding_ == encrypt_pass::padding_mode::none ? length == most() : length <= most();
  return fits ? std::string() : "the password is " + std::to_string(length) + " bytes: " + limit();
}

std::string record_maker::make(std::string_view password, std::string &reason) const {
  if (password.find('\0') != std::string_view::npos) {
    reason = "the password holds a NUL byte";
    return {};
  }
  reason = length_problem(password.size());
  if (!reason.empty()) return {};
  try {
    // A failed allocation anywhere in the call leaves ENOMEM, whatever
    // OpenSSL then reports (a decoding error, say).
    errno = 0;
    return encrypt_pass::generate_epwd(password, key_, kvnopub_);
  } catch (const encrypt_pass::error &e) {
    const std::string reasons = openssl_reasons(e, "the library made none");
    if (errno == ENOMEM) {
      reason = "out of memory";
    } else if (padding_ == encrypt_pass::padding_mode::none &&
               reasons.find("data too large for modulus") != std::string::npos) {
      // Of the right length: raw RSA takes it as a number below the modulus.
      reason = "the password, " + std::to_string(password.size()) +
               " bytes read as a number, is not below the key's modulus, as --padding none "
               "needs";
    } else {
      reason = "no record: " + reasons;
    }
  } catch (const std::bad_alloc &) {
    reason = "out of memory";
  }
  return {};
}

}  // namespace encrypt_pass_cli
