// encrypt_pass: password -> RSA ciphertext -> Base64 -> one-line JSON record.
//
// One translation unit. Everything but the six exported names has internal
// linkage; the version script makes sure nothing else reaches the dynamic
// symbol table. The library is built without exceptions, so none can cross
// the C boundary, and it has no object with a constructor or destructor, so
// nothing runs at load or unload.

#include "encrypt_pass.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

static_assert(sizeof(long) == 8, "record sizes are 64-bit signed integers");

int padding = RSA_PKCS1_PADDING;

namespace {

struct BioDeleter {
  void operator()(BIO *bio) const noexcept { BIO_free(bio); }
};
struct RsaDeleter {
  void operator()(RSA *rsa) const noexcept { RSA_free(rsa); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY *pkey) const noexcept { EVP_PKEY_free(pkey); }
};
struct LibcDeleter {
  void operator()(char *text) const noexcept { std::free(text); }
};
using UniqueBio = std::unique_ptr<BIO, BioDeleter>;
using UniqueRsa = std::unique_ptr<RSA, RsaDeleter>;
using UniquePkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using UniqueText = std::unique_ptr<char, LibcDeleter>;

// The ciphertext of one generate_epwd call: a modulus of up to 8192 bits.
constexpr std::size_t kCipherCapacity = 1024;
// One record and its NUL, per calling thread.
constexpr std::size_t kRecordCapacity = 2048;
// Room for "%ld" of any long.
constexpr std::size_t kDigitsCapacity = 128;
// EVP_EncodeBlock counts in int. Encoding in pieces of this many input bytes
// (a multiple of 3, so no '=' appears mid-text) keeps every count far below
// INT_MAX whatever the total length.
constexpr std::size_t kBase64Piece = std::size_t{3} << 24;

// A trivially typed array with no initialiser beyond zero: it lives in .tbss
// and needs neither a TLS wrapper nor a destructor registration, so it works
// the same in a library loaded by dlopen.
thread_local char tls_record[kRecordCapacity];

constexpr std::size_t base64_length(std::size_t n) { return 4 * ((n + 2) / 3); }

// The pass-phrase callback of every PEM read: it supplies none, so a block
// with an encryption header fails at once. Without it OpenSSL falls back to
// its own prompt, which opens the terminal or reads the host's stdin and
// replaces the process's signal handlers while it waits. -1, not 0: OpenSSL
// takes 0 for an empty pass phrase and would open a block encrypted under
// one.
int no_pass_phrase(char * /*buf*/, int /*size*/, int /*rwflag*/, void * /*u*/) { return -1; }

// Reads the RSA key of a SubjectPublicKeyInfo PEM block, refusing RSASSA-PSS
// keys (RFC 4055): they are for signatures only, and OpenSSL itself will not
// decrypt with them. Both readers take the SPKI "PUBLIC KEY" block alone.
#ifdef RSA_FLAG_TYPE_RSASSAPSS
// OpenSSL 3 marks a PSS key on the RSA object, so the RSA reader serves and
// the check costs nothing.
UniqueRsa read_spki_rsa(BIO *bio) {
  UniqueRsa rsa(PEM_read_bio_RSA_PUBKEY(bio, nullptr, no_pass_phrase, nullptr));
  if (rsa && RSA_test_flags(rsa.get(), RSA_FLAG_TYPE_MASK) == RSA_FLAG_TYPE_RSASSAPSS) {
    return nullptr;
  }
  return rsa;
}
#else
// OpenSSL 1.1.1 has no such mark and its RSA reader hands a PSS key out as
// plain RSA. Only the key's own type tells, so read the key generically and
// take its RSA part: the same work the RSA reader does inside, and the same
// error on OpenSSL's queue for a key of another algorithm.
UniqueRsa read_spki_rsa(BIO *bio) {
  const UniquePkey pkey(PEM_read_bio_PUBKEY(bio, nullptr, no_pass_phrase, nullptr));
  if (!pkey) {
    return nullptr;
  }
  UniqueRsa rsa(EVP_PKEY_get1_RSA(pkey.get()));
  if (rsa && EVP_PKEY_base_id(pkey.get()) != EVP_PKEY_RSA) {
    return nullptr;
  }
  return rsa;
}
#endif

// Whether a key can encrypt at all. OpenSSL reads keys no private key can
// ever decrypt for (an even modulus, e = 0 or 2) and keys that leave the
// padded message in the clear (e = 1), and encrypts to them without a word.
// The least a real key satisfies: an odd exponent of at least 3 and an odd
// modulus above it. OpenSSL's RSA encryption also refuses, with the limits
// its rsa.h states for the release, a modulus of more than
// OPENSSL_RSA_MAX_MODULUS_BITS and, above OPENSSL_RSA_SMALL_MODULUS_BITS, an
// exponent of more than OPENSSL_RSA_MAX_PUBEXP_BITS: such a key reads but
// never encrypts, so it is no usable key either.
bool can_encrypt(const RSA *rsa) {
  const BIGNUM *n = nullptr;
  const BIGNUM *e = nullptr;
  RSA_get0_key(rsa, &n, &e, nullptr);
  if (n == nullptr || e == nullptr || !BN_is_odd(e) || BN_is_one(e) || !BN_is_odd(n) ||
      BN_cmp(n, e) <= 0) {
    return false;
  }
  const int modulus_bits = BN_num_bits(n);
  return modulus_bits <= OPENSSL_RSA_MAX_MODULUS_BITS &&
         (modulus_bits <= OPENSSL_RSA_SMALL_MODULUS_BITS ||
          BN_num_bits(e) <= OPENSSL_RSA_MAX_PUBEXP_BITS);
}

// The one loader of every function: a usable RSA public key, or null.
UniqueRsa load_key(const char *pem) {
  const UniqueBio bio(BIO_new_mem_buf(pem, -1));
  if (!bio) {
    return nullptr;
  }
  UniqueRsa rsa = read_spki_rsa(bio.get());
  if (!rsa || !can_encrypt(rsa.get())) {
    return nullptr;
  }
  return rsa;
}

// Parses the key once and encrypts under the current padding into |out|, which
// has room for |out_cap| bytes; a key whose modulus needs more is refused
// before anything is written.
int encrypt_into(const unsigned char *data, int data_len, const char *pem, unsigned char *out,
                 std::size_t out_cap) {
  // OpenSSL does not refuse a negative length under every padding mode.
  if (data_len < 0) {
    return -1;
  }
  const UniqueRsa rsa = load_key(pem);
  if (!rsa) {
    return -1;
  }
  const int modulus_len = RSA_size(rsa.get());
  if (modulus_len <= 0 || static_cast<std::size_t>(modulus_len) > out_cap) {
    return -1;
  }
  return RSA_public_encrypt(data_len, data, out, rsa.get(), padding);
}

// A run of characters of the record.
struct Piece {
  const char *text;
  std::size_t len;
};

// Defined ahead of its use in Record: older clang takes a member template of a
// class in an anonymous namespace that is used before its definition for an
// undefined internal function.
template <std::size_t N>
constexpr Piece literal(const char (&text)[N]) {
  return {text, N - 1};
}

// The record as the pieces it is written from, so that its length is known
// before a byte of it is written.
class Record {
 public:
  Record(const char *enc_base64, std::size_t enc_base64_len, long cipher_size, long base64_size,
         const char *kvnopub) {
    const int base64_digits =
        std::snprintf(base64_digits_, sizeof base64_digits_, "%ld", base64_size);
    const int cipher_digits =
        std::snprintf(cipher_digits_, sizeof cipher_digits_, "%ld", cipher_size);
    pieces_[0] = literal("{\"base64_size\":");
    pieces_[1] = {base64_digits_, static_cast<std::size_t>(std::max(base64_digits, 0))};
    pieces_[2] = literal(",\"cipher_size\":");
    pieces_[3] = {cipher_digits_, static_cast<std::size_t>(std::max(cipher_digits, 0))};
    pieces_[4] = literal(",\"enc_base64\":\"");
    pieces_[5] = {enc_base64, enc_base64_len};
    pieces_[6] = literal("\",\"kvnopub\":");
    pieces_[7] = {kvnopub, std::strlen(kvnopub)};
    pieces_[8] = literal("}");
  }

  // Characters of the record, without the NUL.
  std::size_t length() const {
    std::size_t total = 0;
    for (const Piece &piece : pieces_) {
      total += piece.len;
    }
    return total;
  }

  // Writes the record and its NUL: length() + 1 characters at |out|.
  void write(char *out) const {
    for (const Piece &piece : pieces_) {
      std::memcpy(out, piece.text, piece.len);
      out += piece.len;
    }
    *out = '\0';
  }

 private:
  char base64_digits_[kDigitsCapacity];
  char cipher_digits_[kDigitsCapacity];
  Piece pieces_[9];
};

// Base64 (RFC 4648 section 4) of |length| bytes in a new calloc'd text.
char *encode_base64(const unsigned char *input, int length) {
  if (length < 0) {
    return nullptr;
  }
  const auto input_len = static_cast<std::size_t>(length);
  auto *text = static_cast<unsigned char *>(std::calloc(base64_length(input_len) + 1, 1));
  if (text == nullptr) {
    return nullptr;
  }
  std::size_t in = 0;
  std::size_t out = 0;
  while (in < input_len) {
    const std::size_t piece = std::min(input_len - in, kBase64Piece);
    const int written = EVP_EncodeBlock(text + out, input + in, static_cast<int>(piece));
    if (written < 0 || static_cast<std::size_t>(written) != base64_length(piece)) {
      std::free(text);
      return nullptr;
    }
    in += piece;
    out += base64_length(piece);
  }
  return reinterpret_cast<char *>(text);
}

}  // namespace

// The exported names are thin entry points. The library never calls them
// itself: a host linked directly may define functions of the same names, and
// those would take the place of ours in every call through the name.

RSA *createRSA(const char *key) { return load_key(key).release(); }

int public_encrypt(const unsigned char *data, int data_len, const char *key,
                   unsigned char *encrypted) {
  // The caller vouches for room for the modulus, whatever its length.
  return encrypt_into(data, data_len, key, encrypted, SIZE_MAX);
}

char *base64(const unsigned char *input, int length) { return encode_base64(input, length); }

int convert_json(const char *enc_base64, long cipher_size, long base64_size, const char *kvnopub,
                 char *out) {
  const Record record(enc_base64, std::strlen(enc_base64), cipher_size, base64_size, kvnopub);
  record.write(out + std::strlen(out));
  return 0;
}

char *generate_epwd(const char *password, const char *public_key, const char *kvnopub) {
  char *const record_buffer = tls_record;
  std::memset(record_buffer, 0, kRecordCapacity);
  unsigned char cipher[kCipherCapacity] = {};

  const std::size_t password_len = std::strlen(password);
  if (password_len > INT_MAX) {
    return nullptr;
  }
  const int cipher_len =
      encrypt_into(reinterpret_cast<const unsigned char *>(password),
                   static_cast<int>(password_len), public_key, cipher, sizeof cipher);
  if (cipher_len <= 0) {
    return nullptr;
  }
  const UniqueText text(encode_base64(cipher, cipher_len));
  if (!text) {
    return nullptr;
  }
  const std::size_t text_len = base64_length(static_cast<std::size_t>(cipher_len));
  const Record record(text.get(), text_len, cipher_len, static_cast<long>(text_len), kvnopub);
  if (record.length() >= kRecordCapacity) {
    return nullptr;
  }
  record.write(record_buffer);
  return record_buffer;
}
