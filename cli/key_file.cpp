// SPDX-License-Identifier: MIT
#include "key_file.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace encrypt_pass_cli {

bool read_key_file(const std::string &path, std::string &text, std::string &reason) {
  text.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    reason = path + ": " + std::strerror(errno);
    return false;
  }
  char chunk[16384];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      reason = path + ": " + std::strerror(errno);
      break;
    }
    if (got == 0) {
      close(fd);
      return true;
    }
    text.append(chunk, static_cast<std::size_t>(got));
    if (text.size() > kMaxKeyFile) {
      reason = path + ": larger than 1 MiB, not a public key";
      break;
    }
  }
  close(fd);
  return false;
}

namespace {

using bio_ptr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// No pass phrase, so that OpenSSL never prompts for one (-1: 0 would be an
// empty one).
int no_pass_phrase(char * /*buf*/, int /*size*/, int /*rwflag*/, void * /*u*/) { return -1; }

// |word| as one word for a POSIX shell.
std::string shell_word(const std::string &word) {
  constexpr char kPlain[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./+,:@%=";
  if (!word.empty() && word.find_first_not_of(kPlain) == std::string::npos) return word;
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The label of the first "-----BEGIN LABEL-----" line, or "" where there is
// none; "PUBLIC KEY" wherever a block of it stands, since the library reads
// the first of those.
std::string pem_label(const std::string &text) {
  if (text.find("-----BEGIN PUBLIC KEY-----") != std::string::npos) return "PUBLIC KEY";
  constexpr char kBegin[] = "-----BEGIN ";
  const std::size_t at = text.find(kBegin);
  if (at == std::string::npos) return "";
  const std::size_t from = at + sizeof kBegin - 1;
  const std::size_t to = text.find("-----", from);
  const std::size_t line_end = text.find('\n', from);
  if (to == std::string::npos || to > line_end) return "";
  return text.substr(from, to - from);
}

bool ends_with(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// "an EC key, not RSA": the algorithm of a key that is not RSA.
std::string key_kind(const EVP_PKEY *key) {
  const int id = EVP_PKEY_base_id(key);
  std::string name;
  if (id == EVP_PKEY_RSA_PSS) return "an RSA-PSS key, which is for signatures only";
  if (id == EVP_PKEY_EC) {
    name = "EC";
  } else {
    const char *short_name = id == NID_undef ? nullptr : OBJ_nid2sn(id);
    if (short_name == nullptr) return "a public key of another algorithm than RSA";
    name = short_name;
  }
  const bool vowel = std::strchr("AEFHILMNORSX", name[0]) != nullptr;
  return std::string(vowel ? "an " : "a ") + name + " key, not RSA";
}

// A public key of any algorithm in |text|, PEM or DER.
pkey_ptr any_public_key(const std::string &text, bool der) {
  if (der) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    return pkey_ptr(d2i_PUBKEY(nullptr, &bytes, static_cast<long>(text.size())), EVP_PKEY_free);
  }
  const bio_ptr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!bio) return pkey_ptr(nullptr, EVP_PKEY_free);
  return pkey_ptr(PEM_read_bio_PUBKEY(bio.get(), nullptr, no_pass_phrase, nullptr), EVP_PKEY_free);
}

}  // namespace

std::string refused_key_reason(const std::string &path, const std::string &text,
                               const std::string &openssl_reasons) {
  // Each command that mends the file stands last, to be run as it is.
  const std::string file = shell_word(path);
  const std::string what = path + ": ";
  const std::string give =
      "give the server's RSA public key in PEM (\"BEGIN PUBLIC KEY\"), as openssl pkey -pubout "
      "writes it";
  const std::string because = openssl_reasons.empty() ? "" : ": " + openssl_reasons;
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return what + "empty; " + give;

  const std::string label = text.find('\0') == std::string::npos ? pem_label(text) : "";
  std::string reason;
  if (label.empty()) {
    if (any_public_key(text, true)) {
      reason = what +
               "a DER public key, not PEM; convert it: openssl pkey -pubin -inform DER -in " +
               file + " -out public.pem";
    } else if (text.compare(0, 8, "ssh-rsa ") == 0) {
      reason = what + "an OpenSSH public key; convert it: ssh-keygen -e -m PKCS8 -f " + file +
               " > public.pem";
    } else if (text.find('\0') != std::string::npos) {
      reason = what + "not PEM text (it holds a NUL byte); " + give;
    } else {
      reason = what + "no PEM block in it; " + give;
    }
  } else if (label == "PUBLIC KEY") {
    const pkey_ptr key = any_public_key(text, false);
    if (!key && text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos) {
      reason = what + "an encrypted public key; decrypt it: openssl pkey -pubin -in " + file +
               " -out public.pem";
    } else if (!key) {
      reason = what + "the PUBLIC KEY block is damaged" + because;
    } else if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
      reason = what + key_kind(key.get()) + "; the record needs the server's RSA encryption key";
    } else {
      reason = what + "not a usable RSA public key" + because;
    }
  } else if (label == "RSA PUBLIC KEY") {
    reason = what +
             "an RSA public key in the PKCS#1 form (\"BEGIN RSA PUBLIC KEY\"); convert it: " +
             "openssl rsa -RSAPublicKey_in -in " + file + " -pubout -out public.pem";
  } else if (label == "OPENSSH PRIVATE KEY") {
    reason = what +
             "an OpenSSH private key (keep it on the server); its public key: ssh-keygen -e "
             "-m PKCS8 -f " +
             file + " > public.pem";
  } else if (ends_with(label, "PRIVATE KEY")) {
    reason = what + "a private key (keep it on the server); its public key: openssl pkey -in " +
             file + " -pubout -out public.pem";
  } else if (ends_with(label, "CERTIFICATE REQUEST")) {
    reason = what + "a certificate request; its public key: openssl req -in " + file +
             " -pubkey -noout -out public.pem";
  } else if (ends_with(label, "CERTIFICATE")) {
    reason = what + "a certificate; its public key: openssl x509 -in " + file +
             " -pubkey -noout -out public.pem";
  } else {
    reason = what + "a PEM block of \"" + label + "\", not a public key; " + give;
  }
  ERR_clear_error();  // of the look into the file
  return reason;
}

}  // namespace encrypt_pass_cli
