// SPDX-License-Identifier: MIT
#include "key_file.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "messages.h"

namespace encrypt_pass_cli {

bool read_key_file(const std::string &path, std::string &text, std::string &reason) {
  text.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    reason = shown(path) + ": " + std::strerror(errno);
    return false;
  }
  char chunk[16384];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      reason = shown(path) + ": " + std::strerror(errno);
      break;
    }
    if (got == 0) {
      close(fd);
      return true;
    }
    text.append(chunk, static_cast<std::size_t>(got));
    if (text.size() > kMaxKeyFile) {
      reason = shown(path) + ": larger than 1 MiB, not a public key";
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

// The labels of the "-----BEGIN LABEL-----" lines, in order.
std::vector<std::string> pem_labels(const std::string &text) {
  constexpr char kBegin[] = "-----BEGIN ";
  std::vector<std::string> labels;
  for (std::size_t at = text.find(kBegin); at != std::string::npos;
       at = text.find(kBegin, at + 1)) {
    const std::size_t from = at + sizeof kBegin - 1;
    const std::size_t to = text.find("-----", from);
    const std::size_t line_end = text.find('\n', from);
    if (to == std::string::npos || to > line_end) continue;
    labels.push_back(text.substr(from, to - from));
  }
  return labels;
}

bool ends_with(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool is_private_key(const std::string &label) { return ends_with(label, "PRIVATE KEY"); }

constexpr char kKeepIt[] = ", which must not be on a host (keep it on the server)";

// The command that writes the public key of the private key of |label| in
// |file| (a shell word) to |out|.
std::string public_key_of(const std::string &label, const std::string &file,
                          const std::string &out) {
  if (label == "OPENSSH PRIVATE KEY") return "ssh-keygen -e -m PKCS8 -f " + file + " > " + out;
  return "openssl pkey -in " + file + " -pubout -out " + out;
}

// Where a command that a message gives writes the public key: public.pem in
// the working directory, but where that is the file itself, which the
// command would empty before it reads it.
std::string output_name(const std::string &path) {
  struct stat given {};
  struct stat out {};
  const bool same = stat(path.c_str(), &given) == 0 && stat("public.pem", &out) == 0 &&
                    given.st_dev == out.st_dev && given.st_ino == out.st_ino;
  return same ? "public.new.pem" : "public.pem";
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

// The private key in the PEM |text| where it is not encrypted, else null.
pkey_ptr unencrypted_private_key(const std::string &text) {
  const bio_ptr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!bio) return pkey_ptr(nullptr, EVP_PKEY_free);
  return pkey_ptr(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr),
                  EVP_PKEY_free);
}

// Whether |text| is a PKCS #1 RSAPublicKey in DER, whole.
bool is_der_pkcs1_public_key(const std::string &text) {
  const auto *start = reinterpret_cast<const unsigned char *>(text.data());
  const unsigned char *p = start;
  const pkey_ptr key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(text.size())),
                     EVP_PKEY_free);
  ERR_clear_error();
  return key && p == start + text.size();
}

enum class der_kind { unknown, private_key, encrypted_key, certificate, request };

// What a DER file other than a public key holds, by the first of its forms
// that reads it whole.
der_kind der_contents(const std::string &text) {
  const auto *start = reinterpret_cast<const unsigned char *>(text.data());
  const long size = static_cast<long>(text.size());
  const auto whole = [&](auto read, auto release) {
    const unsigned char *bytes = start;
    auto *object = read(nullptr, &bytes, size);
    if (object == nullptr) return false;
    release(object);
    return bytes == start + size;
  };
  der_kind kind = der_kind::unknown;
  if (whole(d2i_AutoPrivateKey, EVP_PKEY_free)) {
    kind = der_kind::private_key;
  } else if (whole(d2i_X509_SIG, X509_SIG_free)) {
    kind = der_kind::encrypted_key;
  } else if (whole(d2i_X509, X509_free)) {
    kind = der_kind::certificate;
  } else if (whole(d2i_X509_REQ, X509_REQ_free)) {
    kind = der_kind::request;
  }
  ERR_clear_error();
  return kind;
}

// Whether a DER private key (PKCS #8, plain or encrypted, or a traditional
// form) starts anywhere in |bytes|: at each SEQUENCE of a long form length,
// as every key of 512 bits or more begins.
bool holds_der_private_key(const std::string &bytes) {
  const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
  const std::size_t size = bytes.size();
  for (std::size_t at = 0; at + 4 <= size; ++at) {
    if (data[at] != 0x30 || (data[at + 1] != 0x81 && data[at + 1] != 0x82)) continue;
    const long left = static_cast<long>(size - at);
    const unsigned char *p = data + at;
    const pkey_ptr key(d2i_AutoPrivateKey(nullptr, &p, left), EVP_PKEY_free);
    if (key) return true;
    p = data + at;
    X509_SIG *encrypted = d2i_X509_SIG(nullptr, &p, left);
    X509_SIG_free(encrypted);
    if (encrypted != nullptr) return true;
  }
  ERR_clear_error();
  return false;
}

// The bytes that the runs of lines of Base64 alone in |text| decode to,
// outside PEM blocks, each run decoded apart and the results joined.
std::string base64_lines(const std::string &text) {
  std::string decoded;
  std::string run;
  const auto decode_run = [&] {
    if (run.size() >= 64 && run.size() % 4 == 0) {
      std::string out(run.size() / 4 * 3, '\0');
      const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                                    reinterpret_cast<const unsigned char *>(run.data()),
                                    static_cast<int>(run.size()));
      if (n > 0) decoded += out.substr(0, static_cast<std::size_t>(n));
    }
    run.clear();
  };
  std::size_t at = 0;
  bool in_block = false;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, 11, "-----BEGIN ") == 0) in_block = true;
    const bool was_in_block = in_block;
    if (line.compare(0, 9, "-----END ") == 0) in_block = false;
    const bool base64 = !was_in_block && !line.empty() &&
                        line.find_first_not_of(
                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
                            std::string::npos;
    if (base64) {
      run += line;
    } else {
      decode_run();
    }
    at = end + 1;
  }
  decode_run();
  return decoded;
}

bool is_secret(der_kind kind) {
  return kind == der_kind::private_key || kind == der_kind::encrypted_key;
}

// A PEM label as a message quotes it, in double quotes.
std::string quoted_label(const std::string &label) {
  std::string out = "\"";
  for (const char c : shown(label)) out += c == '"' ? std::string("\\\"") : std::string(1, c);
  return out + "\"";
}

// Where |text| holds a private key that no label names: the body of a block
// of another label, bytes after the key of its PUBLIC KEY block, or DER after
// its PEM text. "" where it holds none. |extra| says whether the PUBLIC KEY
// block holds anything after its key.
std::string unnamed_private_key(const std::string &text, bool &extra) {
  extra = false;
  std::string where;
  const bio_ptr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  for (;;) {
    char *name = nullptr;
    char *header = nullptr;
    unsigned char *data = nullptr;
    long length = 0;
    if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    const std::string label = name;
    const std::string body(reinterpret_cast<const char *>(data), static_cast<std::size_t>(length));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<std::size_t>(length));
    const bool secret = is_secret(der_contents(body));
    if (label == "PUBLIC KEY" && !secret) {
      const auto *start = reinterpret_cast<const unsigned char *>(body.data());
      const unsigned char *end = start;
      const pkey_ptr key(d2i_PUBKEY(nullptr, &end, length), EVP_PKEY_free);
      if (key && end < start + length) {
        extra = true;
        const std::string rest = body.substr(static_cast<std::size_t>(end - start));
        const der_kind kind = der_contents(rest);
        if (where.empty() && is_secret(kind)) {
          where = "after the public key in its PUBLIC KEY block";
        }
      }
    } else if (secret && !is_private_key(label) && where.empty()) {
      where = "in a block labelled " + quoted_label(label);
    }
  }
  // DER anywhere in the file, or Base64 of it in lines of their own with
  // no PEM armour.
  // (A file that is one DER private key, whole, is told as such later.)
  const der_kind whole = der_contents(text);
  if (where.empty() && !is_secret(whole) && holds_der_private_key(text)) {
    where = "in DER in the file";
  }
  if (where.empty() && holds_der_private_key(base64_lines(text))) {
    where = "in Base64 lines with no PEM label of their own";
  }
  ERR_clear_error();
  return where;
}

}  // namespace

std::string key_file_problem(const std::string &path, const std::string &text) {
  const std::vector<std::string> labels = pem_labels(text);
  const std::string file = shell_word(path);
  const std::string out = output_name(path);
  const bool has_public = std::find(labels.begin(), labels.end(), "PUBLIC KEY") != labels.end();
  // The PUBLIC KEY block, where there is one, is the key meant: a private
  // key beside it may be another key's.
  const std::string keep_public =
      "; the PUBLIC KEY block alone: openssl pkey -pubin -in " + file + " -out " + out;
  if (labels.size() == 1 && is_private_key(labels[0]) && text.find('\0') != std::string::npos) {
    return shown(path) + ": a private key among other bytes" + kKeepIt;
  }
  bool extra = false;
  const std::string hidden = unnamed_private_key(text, extra);
  if (!hidden.empty()) {
    // A private key under the label PUBLIC KEY leaves no public key to keep.
    const bool mislabelled = hidden == "in a block labelled " + quoted_label("PUBLIC KEY");
    // (openssl 1.1.1 reads no PEM block after binary bytes: no mend there.)
    const bool readable =
        has_public && !mislabelled && text.find('\0') > text.find("-----BEGIN PUBLIC KEY-----");
    return shown(path) + ": a private key " + hidden + kKeepIt +
           (readable ? keep_public : std::string());
  }
  if (labels.size() < 2) {
    if (!extra) return "";
    return shown(path) + ": its PUBLIC KEY block holds more than one key (or bytes after its " +
           "key); give one, the server's RSA public key" + keep_public;
  }
  std::string listed;
  const std::string *secret = nullptr;
  for (const std::string &label : labels) {
    listed += (listed.empty() ? "" : ", ") + quoted_label(label);
    if (secret == nullptr && is_private_key(label)) secret = &label;
  }
  const std::string what =
      shown(path) + ": " + std::to_string(labels.size()) + " PEM blocks (" + listed + ")";
  if (secret != nullptr) {
    // The server's key is the one beside the private key, which may be
    // another key's.
    const auto has = [&](const char *label) {
      return std::find(labels.begin(), labels.end(), label) != labels.end();
    };
    std::string keep = "; its public key alone: " + public_key_of(*secret, file, out);
    if (has_public) {
      keep = keep_public;
    } else if (has("CERTIFICATE")) {
      keep = "; the certificate's public key alone: openssl x509 -in " + file +
             " -pubkey -noout -out " + out;
    } else if (has("CERTIFICATE REQUEST")) {
      keep = "; the request's public key alone: openssl req -in " + file + " -pubkey -noout -out " +
             out;
    } else if (has("RSA PUBLIC KEY")) {
      keep = "; the RSA PUBLIC KEY block alone: openssl rsa -RSAPublicKey_in -in " + file +
             " -pubout -out " + out;
    }
    return what + ", a private key among them" + kKeepIt + keep;
  }
  return what + "; give one, the server's RSA public key";
}

int rsa_key_bits(const std::string &text) {
  const pkey_ptr key = any_public_key(text, false);
  const int bits =
      key && EVP_PKEY_base_id(key.get()) == EVP_PKEY_RSA ? EVP_PKEY_bits(key.get()) : 0;
  ERR_clear_error();
  return bits;
}

std::string refused_key_reason(const std::string &path, const std::string &text,
                               const std::string &openssl_reasons) {
  // Each command that mends the file stands last, to be run as it is.
  const std::string file = shell_word(path);
  const std::string out = output_name(path);
  const std::string what = shown(path) + ": ";
  const std::string give =
      "give the server's RSA public key in PEM (\"BEGIN PUBLIC KEY\"), as openssl pkey -pubout "
      "writes it";
  const std::string because = openssl_reasons.empty() ? "" : ": " + openssl_reasons;
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return what + "empty; " + give;

  std::string label;
  if (text.find('\0') == std::string::npos) {
    // The library reads the first PUBLIC KEY block, wherever it stands.
    const std::vector<std::string> labels = pem_labels(text);
    if (std::find(labels.begin(), labels.end(), "PUBLIC KEY") != labels.end()) {
      label = "PUBLIC KEY";
    } else if (!labels.empty()) {
      label = labels.front();
    }
  }
  std::string reason;
  if (label.empty()) {
    if (any_public_key(text, true)) {
      reason = what +
               "a DER public key, not PEM; convert it: openssl pkey -pubin -inform DER -in " +
               file + " -out " + out;
    } else if (is_der_pkcs1_public_key(text)) {
      reason = what +
               "a DER RSA public key in the PKCS#1 form; convert it: openssl rsa -RSAPublicKey_in "
               "-inform DER -in " +
               file + " -pubout -out " + out;
    } else if (const der_kind kind = der_contents(text); kind != der_kind::unknown) {
      const std::string der = kind == der_kind::private_key     ? "a DER private key"
                              : kind == der_kind::encrypted_key ? "an encrypted DER private key"
                              : kind == der_kind::certificate   ? "a DER certificate"
                                                                : "a DER certificate request";
      const std::string tool = kind == der_kind::certificate ? "openssl x509 -inform DER -in "
                               : kind == der_kind::request   ? "openssl req -inform DER -in "
                                                             : "openssl pkey -inform DER -in ";
      const bool secret = is_secret(kind);
      reason = what + der + (secret ? kKeepIt : "") + "; its public key: " + tool + file +
               (secret ? " -pubout" : " -pubkey -noout") + " -out " + out;
    } else if (text.compare(0, 8, "ssh-rsa ") == 0) {
      reason = what + "an OpenSSH public key; convert it: ssh-keygen -e -m PKCS8 -f " + file +
               " > " + out;
    } else if (text.find('\0') != std::string::npos) {
      reason = what + "not PEM text (it holds a NUL byte); " + give;
    } else {
      reason = what + "no PEM block in it; " + give;
    }
  } else if (label == "PUBLIC KEY") {
    const pkey_ptr key = any_public_key(text, false);
    if (!key && text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos) {
      reason = what + "an encrypted public key; decrypt it: openssl pkey -pubin -in " + file +
               " -out " + out;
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
             "openssl rsa -RSAPublicKey_in -in " + file + " -pubout -out " + out;
  } else if (is_private_key(label)) {
    const pkey_ptr key = unencrypted_private_key(text);
    const std::string kind =
        label == "OPENSSH PRIVATE KEY" ? "an OpenSSH private key" : "a private key";
    if (key && EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
      // Its public key would be refused next: say so now.
      reason = what + kind + kKeepIt + ", and " + key_kind(key.get()) +
               "; the record needs the server's RSA encryption key";
    } else {
      reason = what + kind + kKeepIt + "; its public key: " + public_key_of(label, file, out);
    }
  } else if (ends_with(label, "CERTIFICATE REQUEST")) {
    reason = what + "a certificate request; its public key: openssl req -in " + file +
             " -pubkey -noout -out " + out;
  } else if (ends_with(label, "CERTIFICATE")) {
    reason = what + "a certificate; its public key: openssl x509 -in " + file +
             " -pubkey -noout -out " + out;
  } else {
    reason = what + "a PEM block of " + quoted_label(label) + ", not a public key; " + give;
  }
  ERR_clear_error();  // of the look into the file
  return reason;
}

}  // namespace encrypt_pass_cli
