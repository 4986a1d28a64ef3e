// SPDX-License-Identifier: MIT
// One record of one password, with the command's own words for why there
// is none.
#ifndef ENCRYPT_PASS_CLI_RECORDS_H
#define ENCRYPT_PASS_CLI_RECORDS_H

#include <cstddef>
#include <encrypt_pass.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace encrypt_pass_cli {

// A failure to make a record: its reason, for "encrypt-pass: <reason>".
struct failure {
  std::string reason;
};

// Longer than any password a key takes (an 8192-bit key takes 1024 bytes),
// so that hostile input is refused in bounded memory.
constexpr std::size_t kMaxPassword = 65536;
// A password and its line end, CR LF.
constexpr std::size_t kMaxLine = kMaxPassword + 2;

// The key, its version and its padding, checked: the records of them.
class record_maker {
 public:
  // |modulus_bytes| and |bits| are the key's, as it states them.
  record_maker(std::string key, std::string kvnopub, encrypt_pass::padding_mode mode,
               std::size_t modulus_bytes, int bits)
      : key_(std::move(key)),
        kvnopub_(std::move(kvnopub)),
        padding_(mode),
        modulus_bytes_(modulus_bytes),
        bits_(bits) {}

  // The record of |password|, or "" with the reason there is none in
  // |reason|. Thread-safe.
  std::string make(std::string_view password, std::string &reason) const;

  // The reason for a password longer than kMaxPassword bytes.
  std::string too_long() const;

 private:
  // Why a password of |length| bytes has no record under this key and
  // padding, or "" where it may have one.
  std::string length_problem(std::size_t length) const;
  // The longest password this key takes under its padding (the only
  // length, under --padding none).
  std::size_t most() const;
  // "a 2048-bit key takes at most 245 under --padding pkcs1".
  std::string limit() const;

  std::string key_;
  std::string kvnopub_;
  encrypt_pass::padding_mode padding_;
  std::size_t modulus_bytes_;
  int bits_;
};

// |length| less one line end, LF or CR LF, at the end of |text|.
std::size_t without_line_end(const char *text, std::size_t length);

// "a 2047-bit key", "an 8200-bit key".
std::string a_bits_key(int bits);

// OpenSSL's reasons for a failure ("error:CODE:LIBRARY:FUNCTION:REASON"
// each), the reasons alone, or |fallback| where it gave none.
std::string openssl_reasons(const encrypt_pass::error &e, const std::string &fallback);

}  // namespace encrypt_pass_cli

#endif
