// Helpers shared by the C++ tests: the generated test keys, and the openssl
// CLI as the independent decryptor of every ciphertext the tests check.
#ifndef ENCRYPT_PASS_TEST_SUPPORT_H
#define ENCRYPT_PASS_TEST_SUPPORT_H

#include <optional>
#include <string>
#include <vector>

namespace test_support {

using Bytes = std::vector<unsigned char>;

// Path of a generated test key, e.g. key_path("rsa2048.pub.pem").
std::string key_path(const std::string &name);
// Contents of a generated test key.
std::string key_text(const std::string &name);

// Decrypts |ciphertext| with `openssl pkeyutl -decrypt` and the private key
// file |private_key| ("rsa2048.pem"), under OpenSSL padding mode |mode|.
// Empty when the CLI reports failure.
std::optional<std::string> cli_decrypt(const Bytes &ciphertext, const std::string &private_key,
                                       int mode);

// Standard Base64 decoding written from RFC 4648, independent of the
// library's encoder; empty on any malformed input.
std::optional<Bytes> decode_base64(const std::string &text);

// SPKI PEM of an RSA public key whose modulus is a random odd number of
// |bits| bits, exponent |e|. There is no private key; it only serves to
// encrypt.
std::string random_public_key(int bits, unsigned long e = 65537);

// The same with a random odd exponent of exactly |e_bits| bits.
std::string random_public_key_e_bits(int bits, int e_bits);

// |pem|, an SPKI block, written again encrypted with AES-128-CBC under
// |pass_phrase| (any bytes, empty too), as OpenSSL's PEM writer does it.
std::string encrypted_pem(const std::string &pem, const std::string &pass_phrase);

// The modulus length in bytes of the key in |pem| as OpenSSL reads it when
// given |pass_phrase| (any bytes), or -1 when it reads none.
int modulus_bytes_with_pass_phrase(const std::string &pem, const std::string &pass_phrase);

// SPKI PEM of the RSA public key (n, e) with n given in hex, whatever the
// numbers: for keys that no real key pair has.
std::string public_key_pem(const std::string &modulus_hex, unsigned long e);

// |pem| with the RFC 1421 headers of an AES-128-CBC encrypted block after its
// BEGIN line, its body left as it is (and so not really encrypted); with or
// without the blank line that ends the headers.
std::string with_encryption_headers(const std::string &pem, bool blank_line = true);

// The modulus of an SPKI PEM key, in hex, read by OpenSSL directly.
std::string modulus_hex(const std::string &pem);

}  // namespace test_support

#endif
