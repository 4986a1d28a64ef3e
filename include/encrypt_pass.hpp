/* SPDX-License-Identifier: MIT */
/*
 * encrypt_pass.hpp: the C++ layer over encrypt_pass.h, header-only (C++17).
 *
 *   #include <encrypt_pass.hpp>
 *   encrypt_pass::set_padding(encrypt_pass::padding_mode::oaep);
 *   std::string record = encrypt_pass::generate_epwd(password, public_key_pem, "7");
 *
 * The same library and the same calls as the C header, with the C++ types a
 * caller has: std::string_view in, std::string and std::vector out, and one
 * exception, encrypt_pass::error (a std::runtime_error), for every call the
 * library refuses, carrying OpenSSL's messages for it (running out of memory
 * throws std::bad_alloc). It calls libcrypto itself (the messages come from
 * its error queue), so link both: `pkg-config --cflags --libs encrypt_pass`,
 * or CMake's encrypt_pass::cxx, which also brings C++17 to the code that
 * includes this header.
 *
 * THREAD SAFETY: as the C header's. generate_epwd copies the record (the
 * calling thread's buffer) into the std::string it returns before it
 * returns, so the string is the caller's own, whichever thread reads it.
 *
 * SECRETS: the password is copied once, into memory that is zeroed
 * (OPENSSL_cleanse) before it is released, on every path; no other copy is
 * made. The caller's own buffer is the caller's to wipe. public_encrypt
 * passes its data to the library without copying it.
 */
#ifndef ENCRYPT_PASS_HPP
#define ENCRYPT_PASS_HPP

#if __cplusplus < 201703L
#error "encrypt_pass.hpp needs C++17 or later (-std=c++17); C++ before it can use encrypt_pass.h"
#endif

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encrypt_pass.h"

namespace encrypt_pass {

/* The RSA padding modes of the C header's `padding`. */
enum class padding_mode : int {
  pkcs1 = 1, /* PKCS#1 v1.5, the default */
  none = 3,  /* raw RSA: the data must be exactly the modulus length */
  oaep = 4,  /* OAEP with SHA-1 and MGF1-SHA-1, empty label */
};

/*
 * A call that gave no result. what() is the reason, followed by OpenSSL's
 * messages where it gave any; openssl_errors() lists those alone (it can be
 * empty: not every failure leaves one).
 */
class error : public std::runtime_error {
 public:
  error(const std::string &reason, std::vector<std::string> openssl_errors)
      : std::runtime_error(with_errors(reason, openssl_errors)),
        openssl_errors_(std::move(openssl_errors)) {}

  const std::vector<std::string> &openssl_errors() const noexcept { return openssl_errors_; }

 private:
  static std::string with_errors(const std::string &reason,
                                 const std::vector<std::string> &errors) {
    std::string text = "encrypt_pass: " + reason;
    for (std::size_t i = 0; i < errors.size(); ++i) {
      text += (i == 0 ? ": " : "; ") + errors[i];
    }
    return text;
  }

  std::vector<std::string> openssl_errors_;
};

/* Sets the padding mode of every later call in the process. The library does
 * not synchronise it: set it before the calls that should use it. */
inline void set_padding(padding_mode mode) noexcept { ::padding = static_cast<int>(mode); }

/* The padding mode of later calls (any value the C variable holds). */
inline padding_mode get_padding() noexcept { return static_cast<padding_mode>(::padding); }

namespace detail {

/* This thread's OpenSSL error queue, drained into texts. */
inline std::vector<std::string> openssl_errors() {
  std::vector<std::string> texts;
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    texts.emplace_back(text);
  }
  return texts;
}

[[noreturn]] inline void fail(const std::string &reason) { throw error(reason, openssl_errors()); }

/* A NUL inside a C text would end it early, so it is refused. */
inline void refuse_nul(std::string_view value, const char *name) {
  if (value.find('\0') != std::string_view::npos) {
    fail(std::string(name) + " holds a NUL byte");
  }
}

/* |value| as a C text. */
inline std::string c_text(std::string_view value, const char *name) {
  refuse_nul(value, name);
  return std::string(value);
}

/* A NUL-terminated copy of a secret, zeroed before its memory is released. */
class secret_text {
 public:
  explicit secret_text(std::string_view value)
      : size_(value.size() + 1), text_(new char[value.size() + 1]) {
    std::memcpy(text_.get(), value.data(), value.size());
    text_[value.size()] = '\0';
  }
  secret_text(const secret_text &) = delete;
  secret_text &operator=(const secret_text &) = delete;
  ~secret_text() { OPENSSL_cleanse(text_.get(), size_); }

  const char *c_str() const noexcept { return text_.get(); }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> text_;
};

/* |size| as the C calls' int length. */
inline int c_length(std::size_t size, const char *what) {
  if (size > static_cast<std::size_t>(INT_MAX)) {
    fail(std::string(what) + " is longer than INT_MAX bytes");
  }
  return static_cast<int>(size);
}

}  // namespace detail

/*
 * The record (one line of JSON) for |password| under the PEM public key
 * |public_key|, with |kvnopub|, the key's version, as JSON text copied
 * verbatim ("7" a number, "\"v7\"" a string). Throws encrypt_pass::error
 * when a text holds a NUL byte, the key is not a usable RSA public key of
 * at most 8192 bits, the password is too long for it, the padding mode is
 * refused, or the record would be too long.
 */
inline std::string generate_epwd(std::string_view password, std::string_view public_key,
                                 std::string_view kvnopub) {
  detail::refuse_nul(password, "password");  // copied only into the wiped secret_text below
  const std::string key = detail::c_text(public_key, "public_key");
  const std::string version = detail::c_text(kvnopub, "kvnopub");
  const detail::secret_text secret(password);
  ERR_clear_error();
  const char *record = ::generate_epwd(secret.c_str(), key.c_str(), version.c_str());
  if (record == nullptr) {
    detail::fail(
        "no record: the key is not a usable RSA public key of at most 8192 bits, the password "
        "is too long for it, the padding mode is refused, or the record is too long");
  }
  return std::string(record);
}

/*
 * |data| (any bytes) encrypted with the PEM public key |public_key| under the
 * current padding: the key's modulus length of bytes. Throws
 * encrypt_pass::error when the key is not usable, the data is too long for it
 * or the padding mode is refused.
 */
inline std::vector<unsigned char> public_encrypt(std::string_view data,
                                                 std::string_view public_key) {
  const std::string key = detail::c_text(public_key, "public_key");
  const int length = detail::c_length(data.size(), "data");
  /* The largest modulus OpenSSL's RSA encryption takes: 16384 bits. */
  std::vector<unsigned char> out(2048);
  ERR_clear_error();
  const int written = ::public_encrypt(reinterpret_cast<const unsigned char *>(data.data()), length,
                                       key.c_str(), out.data());
  if (written < 0) {
    detail::fail(
        "encryption failed: the key is not usable, the data is too long for it, or the padding "
        "mode is refused");
  }
  out.resize(static_cast<std::size_t>(written));
  return out;
}

/* |data| (any bytes) as standard Base64 text with '=' padding. */
inline std::string base64(std::string_view data) {
  const int length = detail::c_length(data.size(), "data");
  std::unique_ptr<char, void (*)(void *)> text(
      ::base64(reinterpret_cast<const unsigned char *>(data.data()), length), std::free);
  if (!text) {
    throw std::bad_alloc();
  }
  return std::string(text.get());
}

/* The same for bytes held in a vector (public_encrypt's result). */
inline std::string base64(const std::vector<unsigned char> &data) {
  return base64(std::string_view(reinterpret_cast<const char *>(data.data()), data.size()));
}

}  // namespace encrypt_pass

#endif /* ENCRYPT_PASS_HPP */
