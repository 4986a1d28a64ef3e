/*
 * Gives the tests a second opinion on the library's output: ciphertexts are decrypted by the
 * openssl command, Base64 is read by a strict decoder of its own, and RSA public keys are read or
 * made with libcrypto. Key files come from the directory named in ENCRYPT_PASS_TEST_KEYS, and
 * ciphertexts pass to the command through files in a scratch directory. Made keys all go through
 * spki_pem, which turns a modulus and an exponent into PEM text. A broken set-up throws
 * std::runtime_error, while outcomes a test may want to check come back as an empty optional or
 * -1.
 */
#include "test_support.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace test_support {

namespace {

std::string key_dir() {
  const char *dir = std::getenv("ENCRYPT_PASS_TEST_KEYS");
  if (dir == nullptr) {
    throw std::runtime_error("ENCRYPT_PASS_TEST_KEYS is not set (run the tests through ctest)");
  }
  return dir;
}

// A directory of this process's own for the files handed to the CLI.
const std::string &scratch_dir() {
  // Made on first use and then kept for the whole process. mkdtemp writes the real name over the
  // X's, so it needs a writable buffer; tmpl then holds the finished path.
  static const std::string dir = [] {
    std::string tmpl = "/tmp/encrypt_pass_test.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    return tmpl;
  }();
  return dir;
}

}  // namespace

std::string key_path(const std::string &name) { return key_dir() + "/" + name; }

std::string key_text(const std::string &name) {
  std::ifstream in(key_path(name), std::ios::binary);
  if (!in) {
    throw std::runtime_error("missing test key " + name);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns the plaintext, or nothing when the command cannot be started or exits with an error. Any
// mode other than OAEP or no padding is decrypted as PKCS#1 v1.5.
std::optional<std::string> cli_decrypt(const Bytes &ciphertext, const std::string &private_key,
                                       int mode) {
  const char *option = mode == RSA_PKCS1_OAEP_PADDING ? "oaep"
                       : mode == RSA_NO_PADDING       ? "none"
                                                      : "pkcs1";
  // Gives each call a file name of its own: ct0, ct1 and so on. It is a plain int, so calls must
  // come from one thread at a time.
  static int counter = 0;
  const std::string in = scratch_dir() + "/ct" + std::to_string(counter++);
  {
    // The inner block closes the stream, which flushes the ciphertext to disk before openssl opens
    // the file.
    std::ofstream out(in, std::ios::binary);
    out.write(reinterpret_cast<const char *>(ciphertext.data()),
              static_cast<std::streamsize>(ciphertext.size()));
  }
  // Paths stand in single quotes, so a key name must not contain one. Error output is dropped
  // because some callers expect a refusal.
  const std::string command = "openssl pkeyutl -decrypt -inkey '" + key_path(private_key) +
                              "' -in '" + in + "' -pkeyopt rsa_padding_mode:" + option +
                              " 2>/dev/null";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return std::nullopt;
  }
  std::string plain;
  char buf[4096];
  std::size_t got;
  // Reads to the end before pclose, appending by count so that NUL bytes in the plaintext survive.
  while ((got = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
    plain.append(buf, got);
  }
  const int status = pclose(pipe);
  std::remove(in.c_str());
  if (status != 0) {
    return std::nullopt;
  }
  return plain;
}

// Accepts only complete groups of four, with no line breaks or other characters. Empty text
// decodes to empty bytes, which is different from the empty optional for malformed text.
std::optional<Bytes> decode_base64(const std::string &text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // Each group collects four 6-bit digits into 24 bits. "QQ==" gives 16, 16, 0, 0, that is
    // 0x410000; its top byte is 0x41, 'A', and two pads mean that the other two bytes are not
    // output.
    unsigned value = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      unsigned digit = 0;
      if (c == '=') {
        // '=' only in the last group, only at its end, at most two.
        if (i + 4 != text.size() || j < 2) {
          return std::nullopt;
        }
        ++pad;
      } else {
        // Once a '=' was seen, only another may follow: "QQ=Q" is refused.
        if (pad != 0) {
          return std::nullopt;
        }
        const std::size_t at = alphabet.find(c);
        if (at == std::string::npos) {
          return std::nullopt;
        }
        digit = static_cast<unsigned>(at);
      }
      value = (value << 6) | digit;
    }
    out.push_back(static_cast<unsigned char>(value >> 16));
    if (pad < 2) {
      out.push_back(static_cast<unsigned char>(value >> 8));
    }
    if (pad < 1) {
      out.push_back(static_cast<unsigned char>(value));
    }
  }
  return out;
}

namespace {

using UniqueBn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

using UniqueRsa = std::unique_ptr<RSA, decltype(&RSA_free)>;
using UniqueBio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The data pointer belongs to the BIO, so the text is copied out before the caller's BIO is freed.
std::string bio_text(BIO *bio) {
  char *data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string spki_pem(UniqueBn n, UniqueBn e) {
  UniqueRsa rsa(RSA_new(), RSA_free);
  // The null last argument is the private exponent: the key has only its public half.
  if (!n || !e || !rsa || !RSA_set0_key(rsa.get(), n.get(), e.get(), nullptr)) {
    throw std::runtime_error("cannot build an RSA public key");
  }
  // RSA_set0_key took both numbers over when it succeeded, so they are released only now. Keeping
  // them would free them twice; releasing them earlier would leak them on failure.
  n.release();
  e.release();
  UniqueBio bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || !PEM_write_bio_RSA_PUBKEY(bio.get(), rsa.get())) {
    throw std::runtime_error("cannot write a PEM public key");
  }
  return bio_text(bio.get());
}

std::string spki_pem(UniqueBn n, unsigned long e_word) {
  UniqueBn e(BN_new(), BN_free);
  if (!e || !BN_set_word(e.get(), e_word)) {
    throw std::runtime_error("cannot make an exponent");
  }
  return spki_pem(std::move(n), std::move(e));
}

// The top bit is set, so the number has exactly the given bits, and 2048 gives a modulus of 256
// bytes. It is not built from known primes, so no private key comes with it and such keys suit
// only tests that do not decrypt.
UniqueBn random_odd(int bits) {
  UniqueBn n(BN_new(), BN_free);
  if (!n || !BN_rand(n.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD)) {
    throw std::runtime_error("cannot make a random odd number");
  }
  return n;
}

}  // namespace

std::string random_public_key(int bits, unsigned long e) { return spki_pem(random_odd(bits), e); }

// Here the exponent is random too, odd and exactly e_bits long, for exponents that do not fit an
// unsigned long.
std::string random_public_key_e_bits(int bits, int e_bits) {
  return spki_pem(random_odd(bits), random_odd(e_bits));
}

// Reads a plain public key and writes it again as a PEM block whose body is encrypted with
// AES-128-CBC. OpenSSL draws a new IV each time, so two calls give different texts.
std::string encrypted_pem(const std::string &pem, const std::string &pass_phrase) {
  UniqueBio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  UniqueRsa rsa(in ? PEM_read_bio_RSA_PUBKEY(in.get(), nullptr, nullptr, nullptr) : nullptr,
                RSA_free);
  UniqueBio out(BIO_new(BIO_s_mem()), BIO_free);
  // The pass phrase goes in by pointer and length, so any byte, NUL too.
  std::string phrase = pass_phrase;
  // The phrase's pointer is not null even when it is empty, so OpenSSL uses it and does not ask a
  // callback or the terminal.
  if (!rsa || !out ||
      !PEM_ASN1_write_bio(reinterpret_cast<i2d_of_void *>(i2d_RSA_PUBKEY), PEM_STRING_PUBLIC,
                          out.get(), rsa.get(), EVP_aes_128_cbc(),
                          reinterpret_cast<unsigned char *>(phrase.data()),
                          static_cast<int>(phrase.size()), nullptr, nullptr)) {
    throw std::runtime_error("cannot write an encrypted PEM block");
  }
  return bio_text(out.get());
}

std::string public_key_pem(const std::string &modulus_hex, unsigned long e) {
  BIGNUM *n = nullptr;
  // With n null, BN_hex2bn allocates the number and returns how many digits it read; 0 means that
  // there were none. The result passes to a UniqueBn at once.
  if (BN_hex2bn(&n, modulus_hex.c_str()) == 0) {
    throw std::runtime_error("bad modulus " + modulus_hex);
  }
  return spki_pem(UniqueBn(n, BN_free), e);
}

// Adds only the headers that announce encryption; the body stays as it was. They go in after the
// first line, the BEGIN line. Without blank_line, the empty line that separates PEM headers from
// the body is left out.
std::string with_encryption_headers(const std::string &pem, bool blank_line) {
  const std::size_t body = pem.find('\n') + 1;
  return pem.substr(0, body) +
         "Proc-Type: 4,ENCRYPTED\n"
         "DEK-Info: AES-128-CBC,000102030405060708090A0B0C0D0E0F\n" +
         (blank_line ? "\n" : "") + pem.substr(body);
}

// Returns the modulus size in bytes, 256 for a 2048-bit key, or -1 when the block cannot be read
// with this pass phrase.
int modulus_bytes_with_pass_phrase(const std::string &pem, const std::string &pass_phrase) {
  UniqueBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::string pass = pass_phrase;
  UniqueRsa rsa(bio ? PEM_read_bio_RSA_PUBKEY(
                          bio.get(), nullptr,
                          [](char *buf, int size, int, void *u) {
                            const auto *text = static_cast<const std::string *>(u);
                            // The callback may fill at most size bytes and reports the length by
                            // its return value, so the phrase needs no NUL at the end and may
                            // contain one.
                            const int n = std::min(size, static_cast<int>(text->size()));
                            std::memcpy(buf, text->data(), static_cast<std::size_t>(n));
                            return n;
                          },
                          &pass)
                    : nullptr,
                RSA_free);
  return rsa ? RSA_size(rsa.get()) : -1;
}

std::string modulus_hex(const std::string &pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<RSA, decltype(&RSA_free)> rsa(
      bio ? PEM_read_bio_RSA_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, RSA_free);
  if (!rsa) {
    throw std::runtime_error("cannot read the test key");
  }
  const BIGNUM *n = nullptr;
  // n still belongs to rsa and must not be freed here. The hex text is a new allocation by
  // OpenSSL, so it is copied and then released with OPENSSL_free.
  RSA_get0_key(rsa.get(), &n, nullptr, nullptr);
  char *hex = BN_bn2hex(n);
  std::string out(hex);
  OPENSSL_free(hex);
  return out;
}

}  // namespace test_support
