/* SPDX-License-Identifier: MIT */
/*
 * encrypt_pass: turns a password into an encrypted-password record.
 *
 * The password is encrypted with an RSA public key (OpenSSL's libcrypto), the
 * ciphertext is encoded as Base64 (RFC 4648 section 4) and returned inside a
 * one-line JSON object (RFC 8259):
 *
 *   {"base64_size":344,"cipher_size":256,"enc_base64":"<Base64>","kvnopub":1}
 *
 * THREAD SAFETY: every function may be called at any time from any thread.
 * The library starts no threads and runs nothing at load or unload. The only
 * shared state is `padding`, which the library reads and never writes; a host
 * that changes it while other threads encrypt must order that itself.
 * Join or stop the threads that call the library before the process exits:
 * exit() runs OpenSSL's own clean-up, which crashes under a thread still
 * inside a call (as it does for any program using OpenSSL).
 *
 * WARNING: the functions are not async-signal-safe: never call them from a
 * signal handler. They allocate and OpenSSL takes locks. A SIGALRM handler
 * calling generate_epwd every 3 ms while the main thread called it too
 * deadlocked or crashed the process in every one of 12 runs of 2 s on each
 * release measured: OpenSSL 1.1.1w 10 deadlocks and 2 crashes, 3.0.22 8 and
 * 4, 3.5.10 12 crashes (heap corruption). Plain OpenSSL calls do the same.
 *
 * WARNING: after fork() in a host that has other threads, the child must call
 * nothing of the library before it execs: a lock that another thread held at
 * the fork stays taken in the child. With 8 threads calling, 1 of 400
 * children hung on each of OpenSSL 1.1.1w, 3.0.22 and 3.5.10, and 14 of 400
 * in another run on 3.0 (plain OpenSSL: 11 of 200). A child of a
 * single-threaded host may call it; parent and child never repeat each
 * other's ciphertexts (OpenSSL reseeds after a fork: 0 repeats in 200).
 *
 * FILES AND INPUT: the library opens no file, reads no environment variable
 * and never reads standard input or the terminal. OpenSSL, on its first use in
 * the process, reads its configuration file (openssl.cnf in OpenSSL's
 * directory, /usr/lib/ssl/openssl.cnf on Debian, or the file that the
 * OPENSSL_CONF environment variable names), as it does for any program.
 *
 * ERRORS: a call fails by its result alone: -1 or NULL. There are no error
 * codes and nothing is logged. OpenSSL's detail, where it gave any, stays on
 * its per-thread error queue (ERR_get_error) for the host to read or clear.
 * Test the result, not the queue: the queue can hold stale entries after a
 * success and can be empty after a failure.
 *
 * OWNERSHIP:
 *   createRSA      -> RSA key owned by the caller; release it with RSA_free.
 *   base64         -> heap text owned by the caller; release it with libc free.
 *   generate_epwd  -> record owned by the library; never release it.
 * Every input is read only and never kept after the call returns.
 *
 * Text arguments are NUL-terminated and must not be NULL.
 *
 * LINKING: shared (libencrypt_pass.so.1) or static (libencrypt_pass.a, which
 * needs libcrypto in the link: docs/install.md has the command lines). They
 * differ for a host that defines a function or a global of one of the six
 * names itself: linked statically that is a link error (multiple
 * definition); linked to the shared library the host's definition takes the
 * place of the library's for every caller that goes through the name, the
 * library's own internal calls excepted (see padding).
 *
 * PLATFORMS: 64-bit Linux only (amd64, arm64, s390x; `long` is 64 bits), with
 * OpenSSL 1.1.1, 3 or 4. docs/install.md lists the releases, OpenSSL
 * versions and architectures that each change is built and tested on.
 */
#ifndef ENCRYPT_PASS_H
#define ENCRYPT_PASS_H

#include <openssl/ossl_typ.h>

/*
 * The version of this header, and of the library it was released with. The
 * build reads its version from here. The library exports no version symbol:
 * a host that binds by name checks the SONAME (libencrypt_pass.so.1), whose
 * number changes with any change to the six symbols.
 */
#define ENCRYPT_PASS_VERSION_MAJOR 1
#define ENCRYPT_PASS_VERSION_MINOR 5
#define ENCRYPT_PASS_VERSION_PATCH 0
#define ENCRYPT_PASS_VERSION_STRING "1.5.0"
/* MAJOR * 10000 + MINOR * 100 + PATCH, for #if comparisons. */
#define ENCRYPT_PASS_VERSION_NUMBER                                        \
  (ENCRYPT_PASS_VERSION_MAJOR * 10000 + ENCRYPT_PASS_VERSION_MINOR * 100 + \
   ENCRYPT_PASS_VERSION_PATCH)

#if defined(__GNUC__) || defined(__clang__)
#define ENCRYPT_PASS_API __attribute__((visibility("default")))
#else
#define ENCRYPT_PASS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * padding is the RSA padding mode of every later encryption, read anew by
 * each call of public_encrypt and generate_epwd. It starts as 1.
 *
 * Values OpenSSL accepts for encryption:
 *   1  RSA_PKCS1_PADDING       PKCS#1 v1.5 (RFC 8017 section 7.2); plaintext
 *                              at most modulus length - 11 bytes (245 for a
 *                              2048-bit key). The default, kept for servers
 *                              that expect it.
 *   3  RSA_NO_PADDING          raw RSA; plaintext exactly the modulus length
 *                              and numerically below the modulus. Not secure
 *                              for passwords; for protocols that pad
 *                              themselves.
 *   4  RSA_PKCS1_OAEP_PADDING  OAEP with SHA-1 and MGF1-SHA-1 (RFC 8017
 *                              section 7.1), empty label; plaintext at most
 *                              modulus length - 42 bytes (214 for a 2048-bit
 *                              key). Prefer it wherever the server accepts it.
 * OpenSSL 1.1.1 also takes 2, RSA_SSLV23_PADDING (PKCS#1 v1.5 with an SSL
 * rollback marker); OpenSSL 3 refuses it. Any other value makes the
 * encryption fail (-1 or NULL).
 *
 * WARNING: the library never writes padding and does not synchronise access
 * to it. Assign it before the calls that should use it.
 *
 * WARNING: the library reads padding through its dynamic symbol, so that a
 * host linked directly and the library share one variable. A host that
 * defines a global named `padding` of its own therefore makes that the
 * library's setting, with no warning at link time: `int padding = 4;` in the
 * host switches every record to OAEP, `int padding = 0;` makes every call
 * fail. Declare it through this header; never define it.
 */
ENCRYPT_PASS_API extern int padding;

/*
 * createRSA reads the RSA public key from |key|, PEM text holding an X.509
 * SubjectPublicKeyInfo ("-----BEGIN PUBLIC KEY-----"). Text before the block
 * is skipped. No pass phrase is ever asked for: a block with encryption
 * headers ("Proc-Type: 4,ENCRYPTED") is refused at once.
 *
 * It returns a new key owned by the caller, to be released with RSA_free, or
 * NULL when the text holds no usable RSA public key. Not usable, and so
 * NULL: the PKCS#1 "RSA PUBLIC KEY" form (convert it with
 * `openssl rsa -RSAPublicKey_in -in old.pem -pubout -out new.pem`), private
 * keys, certificates, RSASSA-PSS keys (signature only), public keys of other
 * algorithms, and keys that cannot encrypt: the public exponent must be odd
 * and at least 3, and the modulus odd and greater than the exponent; and
 * keys that OpenSSL's RSA encryption refuses, by the limits its rsa.h states:
 * a modulus of more than OPENSSL_RSA_MAX_MODULUS_BITS (16384 bits) or, on a
 * modulus of more than OPENSSL_RSA_SMALL_MODULUS_BITS (3072 bits), an
 * exponent of more than OPENSSL_RSA_MAX_PUBEXP_BITS (64 bits). Every function
 * that takes a key text reads it this way.
 *
 * WARNING: take keys only from a source you trust. The library checks that a
 * key can encrypt, not that its owner chose it well: a key made to be weak
 * still encrypts. A 2048-bit modulus made of 57 small primes, with e - 1 a
 * multiple of lambda(n), gives a "ciphertext" that is the padded password
 * itself (OpenSSL's own key check calls that key valid); an e = 3 key whose
 * prime p has 3 | p - 1 has no private key that decrypts. Whoever can choose
 * the key could as well choose one whose private key they hold, so the
 * library does not try to tell. The cost of a call grows with the exponent:
 * a 3072-bit key with a 3072-bit exponent costs about 200 times a call with
 * e = 65537.
 */
ENCRYPT_PASS_API RSA *createRSA(const char *key);

/*
 * public_encrypt encrypts the |data_len| bytes at |data| with the RSA public
 * key in the PEM text |key| (as for createRSA), under the current `padding`,
 * and writes the ciphertext to |encrypted|.
 *
 * It returns the number of bytes written, which is always the key's modulus
 * length (256 for a 2048-bit key), or -1 when the key cannot be read,
 * |data_len| is negative, the data is too long for the key under the padding
 * mode, or the padding mode is refused. The key is parsed anew on each call.
 *
 * WARNING: |encrypted| is not sized by the call: it must have room for the
 * modulus length of the key, up to 2048 bytes for the largest key OpenSSL
 * accepts (16384 bits). After a failure its contents are unspecified.
 */
ENCRYPT_PASS_API int public_encrypt(const unsigned char *data, int data_len, const char *key,
                                    unsigned char *encrypted);

/*
 * base64 encodes the |length| bytes at |input| as standard Base64 (RFC 4648
 * section 4): 4 * ceil(length / 3) characters, '=' padding, no line breaks,
 * NUL-terminated. A |length| of 0 gives an empty text.
 *
 * It returns the text in a new heap buffer, or NULL when |length| is negative
 * or memory runs out.
 *
 * WARNING: the caller owns the text and must release it with the C library's
 * free() (from ctypes: take the result as c_void_p, not c_char_p).
 */
ENCRYPT_PASS_API char *base64(const unsigned char *input, int length);

/*
 * convert_json appends one encrypted-password record to the NUL-terminated
 * text already in |out| (an empty text for a fresh record):
 *
 *   {"base64_size":B,"cipher_size":C,"enc_base64":"E","kvnopub":K}
 *
 * B and C are |base64_size| and |cipher_size| in decimal (note the argument
 * order: the ciphertext length comes first), E is |enc_base64| and K is
 * |kvnopub|. Both texts are copied verbatim: nothing is quoted, escaped or
 * checked. It always returns 0.
 *
 * A record is 58 characters plus the digits of both numbers and the lengths
 * of both texts.
 *
 * WARNING: |out| is not sized by the call: it must have room for its current
 * text, the record and a NUL.
 */
ENCRYPT_PASS_API int convert_json(const char *enc_base64, long cipher_size, long base64_size,
                                  const char *kvnopub, char *out);

/*
 * generate_epwd encrypts the bytes of |password| (up to its NUL) with the RSA
 * public key in the PEM text |public_key| (as for createRSA) under the current
 * `padding`, and returns the record built from the Base64 ciphertext and
 * |kvnopub|, the key's version.
 *
 * |kvnopub| becomes the record's last member exactly as given. Pass a valid
 * JSON value ("7" gives a number, "\"7\"" a string); anything else makes the
 * record invalid JSON.
 *
 * It returns NULL when the key cannot be read, its modulus is longer than
 * 8192 bits, the password is too long for the key under the padding mode
 * (245 bytes with a 2048-bit key and padding 1), the padding mode is refused,
 * or the record would be longer than 2047 characters. For a 2048-bit key a
 * record is 408 characters plus the length of |kvnopub|; for an 8192-bit key
 * 1434 plus that length.
 *
 * WARNING: the record belongs to the library and to the calling thread. Do not
 * free or write it. It stays valid until the same thread calls generate_epwd
 * again (successfully or not; after a failure it reads as an empty text),
 * that thread exits, or the library is unloaded. Copy it to keep it. Do not
 * pass it back in as an argument of the next call on the same thread: the call
 * clears the record first, so it would read an empty text.
 *
 * WARNING: a host whose calls can move between threads, or that reads the
 * result on another thread (Go's goroutines, an FFI's asynchronous calls,
 * any green-thread runtime), copies the record on the calling thread before
 * anything else can run there; read later, it may be another call's record.
 */
ENCRYPT_PASS_API char *generate_epwd(const char *password, const char *public_key,
                                     const char *kvnopub);

#ifdef __cplusplus
}
#endif

#endif /* ENCRYPT_PASS_H */
