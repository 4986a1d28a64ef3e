// The floor a record cannot go below while the key is parsed on every call:
// the same OpenSSL work as generate_epwd, written directly, with stack
// buffers and one snprintf. Also what the benchmark programs share: the
// password they encrypt and their key reader.
#ifndef ENCRYPT_PASS_BENCH_FLOOR_H
#define ENCRYPT_PASS_BENCH_FLOOR_H

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {

// The password every benchmark encrypts.
constexpr const char *kPassword = "correct horse battery staple";

// The calls the main thread makes before the measured threads start:
// ENCRYPT_PASS_BENCH_WARMUP, a count, or "tenth" (N / 10, as callgrind's
// runs take it); 20,000 by default. -1 for anything else.
inline long warm_up_calls(long n) {
  const char *given = std::getenv("ENCRYPT_PASS_BENCH_WARMUP");
  if (given == nullptr || *given == '\0') return 20000;
  if (std::strcmp(given, "tenth") == 0) return n / 10;
  char *end = nullptr;
  const long count = std::strtol(given, &end, 10);
  return *end == '\0' && count >= 0 ? count : -1;
}

// The whole file at |path|; empty when it cannot be read.
inline std::string read_text(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes the record for |password| to |out| (2048 bytes); its length or -1.
inline int floor_record(const char *password, const char *pem, const char *kvnopub,
                        char (&out)[2048]) {
  BIO *bio = BIO_new_mem_buf(pem, -1);
  if (bio == nullptr) return -1;
  RSA *rsa = PEM_read_bio_RSA_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (rsa == nullptr) return -1;
  unsigned char cipher[1024];
  const int n = RSA_public_encrypt(static_cast<int>(std::strlen(password)),
                                   reinterpret_cast<const unsigned char *>(password), cipher, rsa,
                                   RSA_PKCS1_PADDING);
  RSA_free(rsa);
  if (n <= 0) return -1;
  unsigned char text[1400];
  const int len = EVP_EncodeBlock(text, cipher, n);
  return std::snprintf(
      out, sizeof out,
      "{\"base64_size\":%d,\"cipher_size\":%d,\"enc_base64\":\"%s\",\"kvnopub\":%s}", len, n,
      reinterpret_cast<const char *>(text), kvnopub);
}

}  // namespace bench

#endif
