// The library through its header: key loading and encryption, Base64, the
// record. Every ciphertext that should be right is decrypted by the openssl
// CLI with the private key.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "encrypt_pass.h"
#include "test_support.h"

using test_support::Bytes;
using test_support::cli_decrypt;
using test_support::decode_base64;
using test_support::key_text;

namespace {

Bytes random_bytes(std::size_t n) {
  Bytes bytes(n);
  if (n != 0) {
    EXPECT_EQ(RAND_bytes(bytes.data(), static_cast<int>(n)), 1);
  }
  return bytes;
}

std::string as_string(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

// Whether OpenSSL encrypts under padding mode |mode| at all. OpenSSL 1.1.1
// still takes 2, RSA_SSLV23_PADDING (PKCS#1 v1.5 with an SSL rollback marker
// in the padding, same plaintext limit); OpenSSL 3 refuses it. `padding` is
// handed to OpenSSL unchanged, so the library does what its OpenSSL does.
bool padding_accepted(int mode) {
  return mode == RSA_PKCS1_PADDING || mode == RSA_NO_PADDING || mode == RSA_PKCS1_OAEP_PADDING ||
         (mode == 2 && OpenSSL_version_num() < 0x30000000L);
}

// Restores the default padding after each test that changes it.
class Encrypt : public ::testing::Test {
 protected:
  void TearDown() override { padding = RSA_PKCS1_PADDING; }

  // Encrypts with public_encrypt; the ciphertext, or empty on -1.
  static Bytes encrypt(const Bytes &data, const std::string &pem) {
    Bytes out(4096);
    const int n =
        public_encrypt(data.data(), static_cast<int>(data.size()), pem.c_str(), out.data());
    if (n < 0) {
      EXPECT_EQ(n, -1);
      return {};
    }
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
};

// ---- Key texts -------------------------------------------------------------

struct KeyCase {
  const char *name;
  std::string text;
  bool usable;
};

std::string crlf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::vector<KeyCase> key_cases() {
  const std::string spki = key_text("rsa2048.pub.pem");
  std::string corrupt = spki;
  corrupt[40] = '!';  // not a Base64 character, inside the body
  std::string truncated = spki.substr(0, spki.size() / 2);
  return {
      // Read: the SPKI "PUBLIC KEY" form, however it is framed.
      {"spki", spki, true},
      {"text_before_begin", "key version 7\n" + spki, true},
      {"crlf_lines", crlf(spki), true},
      {"no_final_newline", spki.substr(0, spki.size() - 1), true},
      // Refused: other forms and other algorithms.
      {"pkcs1_rsa_public_key", key_text("rsa2048.pkcs1.pem"), false},
      {"private_key", key_text("rsa2048.pem"), false},
      {"certificate", key_text("rsa2048.cert.pem"), false},
      {"ec_p256", key_text("ec.pub.pem"), false},
      {"ed25519", key_text("ed25519.pub.pem"), false},
      {"rsassa_pss", key_text("rsapss.pub.pem"), false},
      // Refused: not a key at all.
      {"empty", "", false},
      {"garbage", "not a key", false},
      {"corrupt_base64", corrupt, false},
      {"truncated", truncated, false},
  };
}

TEST_F(Encrypt, KeyTextsReadOrRefused) {
  const Bytes message = {'p', 'w'};
  for (const KeyCase &c : key_cases()) {
    SCOPED_TRACE(c.name);
    RSA *rsa = createRSA(c.text.c_str());
    EXPECT_EQ(rsa != nullptr, c.usable);
    if (rsa != nullptr) {
      EXPECT_EQ(RSA_size(rsa), 256);
    }
    RSA_free(rsa);
    const Bytes ct = encrypt(message, c.text);
    if (c.usable) {
      ASSERT_EQ(ct.size(), 256u);
      EXPECT_EQ(cli_decrypt(ct, "rsa2048.pem", RSA_PKCS1_PADDING), "pw");
    } else {
      EXPECT_TRUE(ct.empty());
    }
  }
}

TEST_F(Encrypt, CiphertextIsModulusLongForEveryKeySize) {
  for (int bits : {512, 1024, 2048, 4096, 8192}) {
    SCOPED_TRACE(bits);
    const std::string name = "rsa" + std::to_string(bits);
    const Bytes ct = encrypt({'x'}, key_text(name + ".pub.pem"));
    ASSERT_EQ(ct.size(), static_cast<std::size_t>(bits / 8));
    EXPECT_EQ(cli_decrypt(ct, name + ".pem", RSA_PKCS1_PADDING), "x");
  }
}

// ---- Plaintext lengths at each padding's limit -----------------------------

struct LengthCase {
  int mode;
  std::size_t len;
  bool fits;
};

TEST_F(Encrypt, PlaintextLimitsPerPadding) {
  // 2048-bit key: PKCS#1 v1.5 takes k - 11 (RFC 8017 7.2.1), OAEP with SHA-1
  // k - 2*20 - 2 (RFC 8017 7.1.1), no padding exactly k.
  const LengthCase cases[] = {
      {RSA_PKCS1_PADDING, 0, true},        {RSA_PKCS1_PADDING, 245, true},
      {RSA_PKCS1_PADDING, 246, false},     {RSA_PKCS1_OAEP_PADDING, 0, true},
      {RSA_PKCS1_OAEP_PADDING, 214, true}, {RSA_PKCS1_OAEP_PADDING, 215, false},
      {RSA_NO_PADDING, 255, false},        {RSA_NO_PADDING, 256, true},
      {RSA_NO_PADDING, 257, false},
  };
  const std::string pem = key_text("rsa2048.pub.pem");
  for (const LengthCase &c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " len " + std::to_string(c.len));
    padding = c.mode;
    Bytes data = random_bytes(c.len);
    if (!data.empty()) data[0] = 0;  // below the modulus, for raw RSA
    const Bytes ct = encrypt(data, pem);
    if (!c.fits) {
      EXPECT_TRUE(ct.empty());
      continue;
    }
    ASSERT_EQ(ct.size(), 256u);
    EXPECT_EQ(cli_decrypt(ct, "rsa2048.pem", c.mode), as_string(data));
  }
}

TEST_F(Encrypt, NegativeLengthRefusedUnderEveryPadding) {
  const std::string pem = key_text("rsa2048.pub.pem");
  const unsigned char data[16] = {};
  unsigned char out[512];
  for (int mode = -1; mode <= 10; ++mode) {
    padding = mode;
    for (int len : {-1, -256, INT_MIN}) {
      EXPECT_EQ(public_encrypt(data, len, pem.c_str(), out), -1) << mode << " " << len;
    }
  }
}

TEST_F(Encrypt, PaddingModesOpenSslEncryptsUnder) {
  const std::string pem = key_text("rsa2048.pub.pem");
  for (int mode = -1; mode <= 10; ++mode) {
    SCOPED_TRACE(mode);
    padding = mode;
    // Raw RSA takes exactly the modulus length; the others take a short text.
    Bytes data(mode == RSA_NO_PADDING ? 256 : 8, 'a');
    data[0] = 0;
    const bool accepted = padding_accepted(mode);
    const Bytes ct = encrypt(data, pem);
    ASSERT_EQ(!ct.empty(), accepted);
    if (accepted) {
      EXPECT_EQ(cli_decrypt(ct, "rsa2048.pem", mode), as_string(data));
    }
  }
}

TEST_F(Encrypt, ChangedPaddingIsUsedByTheNextCall) {
  const std::string pem = key_text("rsa2048.pub.pem");
  const Bytes secret = {'s', 'e', 'c', 'r', 'e', 't'};
  padding = RSA_PKCS1_OAEP_PADDING;
  const Bytes oaep = encrypt(secret, pem);
  ASSERT_EQ(oaep.size(), 256u);
  EXPECT_EQ(cli_decrypt(oaep, "rsa2048.pem", RSA_PKCS1_OAEP_PADDING), "secret");
  // Newer OpenSSL answers a PKCS#1 v1.5 decryption of the wrong padding with
  // random bytes instead of an error: only the plaintext tells.
  EXPECT_NE(cli_decrypt(oaep, "rsa2048.pem", RSA_PKCS1_PADDING), "secret");

  padding = RSA_PKCS1_PADDING;
  const Bytes pkcs1 = encrypt(secret, pem);
  EXPECT_EQ(cli_decrypt(pkcs1, "rsa2048.pem", RSA_PKCS1_PADDING), "secret");
}

TEST_F(Encrypt, SameBytesEncryptDifferently) {
  const std::string pem = key_text("rsa2048.pub.pem");
  const Bytes a = encrypt({'p', 'w'}, pem);
  const Bytes b = encrypt({'p', 'w'}, pem);
  ASSERT_EQ(a.size(), 256u);
  ASSERT_EQ(b.size(), 256u);
  EXPECT_NE(a, b);
  EXPECT_EQ(cli_decrypt(a, "rsa2048.pem", RSA_PKCS1_PADDING), "pw");
  EXPECT_EQ(cli_decrypt(b, "rsa2048.pem", RSA_PKCS1_PADDING), "pw");
}

// ---- Base64 ----------------------------------------------------------------

std::string encode(const Bytes &input) {
  char *text = base64(input.data(), static_cast<int>(input.size()));
  EXPECT_NE(text, nullptr);
  if (text == nullptr) return "<null>";
  std::string out(text);
  std::free(text);
  return out;
}

TEST(Base64, Rfc4648Vectors) {
  // RFC 4648 section 10.
  const std::pair<const char *, const char *> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto &[plain, text] : vectors) {
    EXPECT_EQ(encode(Bytes(plain, plain + std::strlen(plain))), text) << plain;
  }
}

TEST(Base64, WholeBytesRoundTripOnOneLine) {
  for (std::size_t n : {1u, 2u, 3u, 255u, 256u, 1024u, 100000u}) {
    SCOPED_TRACE(n);
    const Bytes input = random_bytes(n);
    const std::string text = encode(input);
    EXPECT_EQ(text.size(), 4 * ((n + 2) / 3));
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(decode_base64(text), input);
  }
  EXPECT_EQ(encode(random_bytes(256)).size(), 344u);
  EXPECT_EQ(encode(random_bytes(1024)).size(), 1368u);
}

TEST(Base64, EmptyInputGivesEmptyText) {
  char *text = base64(nullptr, 0);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text[0], '\0');
  std::free(text);
}

TEST(Base64, NegativeLengthGivesNull) {
  const unsigned char byte = 0;
  EXPECT_EQ(base64(&byte, -1), nullptr);
  EXPECT_EQ(base64(&byte, INT_MIN), nullptr);
}

// Lengths whose text length overflows 32-bit arithmetic: 2^31 - 1 bytes of
// zeros (mapped, never written) give 2863311532 characters ending in "AA==".
TEST(Base64Huge, LongestInputEncodesCompletely) {
  const std::size_t n = INT_MAX;
  void *zeros = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(zeros, MAP_FAILED);
  char *text = base64(static_cast<const unsigned char *>(zeros), INT_MAX);
  munmap(zeros, n);
  ASSERT_NE(text, nullptr);
  const std::size_t len = std::strlen(text);
  EXPECT_EQ(len, 2863311532u);
  EXPECT_STREQ(text + len - 8, "AAAAAA==");
  EXPECT_EQ(std::strspn(text, "A"), len - 2);
  std::free(text);
}

// Past 48 MiB the text is encoded in pieces: each piece must encode its own
// part of the input. Varied bytes, against one EVP_EncodeBlock of the whole.
TEST(Base64Huge, EveryPieceEncodesItsOwnInput) {
  const std::size_t n = (std::size_t{3} << 25) + 2;  // two pieces and a short group
  const Bytes input = random_bytes(n);
  std::string expected(4 * ((n + 2) / 3) + 1, '\0');
  ASSERT_EQ(EVP_EncodeBlock(reinterpret_cast<unsigned char *>(expected.data()), input.data(),
                            static_cast<int>(n)),
            static_cast<int>(expected.size() - 1));
  expected.pop_back();
  char *text = base64(input.data(), static_cast<int>(n));
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text == expected);
  std::free(text);
}

// A password whose length does not fit the encryption's 32-bit count must not
// be cut to one that does (2^32 + 5 bytes would otherwise pass as 5).
TEST(RecordHuge, PasswordLongerThanIntMaxGivesNull) {
  const std::string pem = key_text("rsa2048.pub.pem");
  for (std::size_t len : {std::size_t{INT_MAX} + 1, (std::size_t{1} << 32) + 5}) {
    std::string password(len, 'p');
    EXPECT_EQ(generate_epwd(password.c_str(), pem.c_str(), "1"), nullptr) << len;
  }
}

// ---- The record ------------------------------------------------------------

// Into a buffer whose bytes past the empty text are not zero, as a host's
// reused buffer is: the record must bring its own NUL. Both sizes are signed.
TEST(ConvertJson, WritesTheRecordExactly) {
  struct Case {
    const char *enc_base64;
    long cipher_size, base64_size;
    const char *kvnopub, *record;
  };
  const Case cases[] = {
      {"QUJD", 3, 4, "1",
       "{\"base64_size\":4,\"cipher_size\":3,\"enc_base64\":\"QUJD\",\"kvnopub\":1}"},
      {"", -1, 0, "\"v\"",
       "{\"base64_size\":0,\"cipher_size\":-1,\"enc_base64\":\"\",\"kvnopub\":\"v\"}"},
      {"", LONG_MIN, -1, "",
       "{\"base64_size\":-1,\"cipher_size\":-9223372036854775808,\"enc_base64\":\"\","
       "\"kvnopub\":}"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.record);
    char out[256];
    std::memset(out, 'x', sizeof out);
    out[0] = '\0';
    out[sizeof out - 1] = '\0';
    EXPECT_EQ(convert_json(c.enc_base64, c.cipher_size, c.base64_size, c.kvnopub, out), 0);
    EXPECT_EQ(std::string(out), c.record);
  }
}

TEST(ConvertJson, AppendsToExistingText) {
  char out[256] = "prefix:";
  const std::string record =
      "{\"base64_size\":-1,\"cipher_size\":9223372036854775807,"
      "\"enc_base64\":\"\",\"kvnopub\":\"v2\"}";
  convert_json("", 9223372036854775807L, -1, "\"v2\"", out);
  EXPECT_EQ(std::string(out), "prefix:" + record);
  EXPECT_EQ(record.size(), 58u + 2 + 19 + 4);
}

// A record split at its only variable-length parts.
struct Parsed {
  std::string head;  // up to and including the opening quote of enc_base64
  std::string enc_base64;
  std::string tail;  // from the closing quote of enc_base64
};

Parsed split(const std::string &record) {
  const std::size_t open = record.find("\"enc_base64\":\"") + 14;
  const std::size_t close = record.find('"', open);
  return {record.substr(0, open), record.substr(open, close - open), record.substr(close)};
}

class Record : public Encrypt {
 protected:
  // Checks the whole record for a key of |modulus| bytes, and that its
  // ciphertext decrypts to |password|.
  static void expect_record(const char *record, const std::string &password,
                            const std::string &kvnopub, int modulus, const std::string &private_key,
                            int mode = RSA_PKCS1_PADDING) {
    ASSERT_NE(record, nullptr);
    const std::size_t b64 = 4 * ((static_cast<std::size_t>(modulus) + 2) / 3);
    const Parsed p = split(record);
    EXPECT_EQ(p.head, "{\"base64_size\":" + std::to_string(b64) +
                          ",\"cipher_size\":" + std::to_string(modulus) + ",\"enc_base64\":\"");
    EXPECT_EQ(p.tail, "\",\"kvnopub\":" + kvnopub + "}");
    ASSERT_EQ(p.enc_base64.size(), b64);
    const auto ct = decode_base64(p.enc_base64);
    ASSERT_TRUE(ct.has_value());
    EXPECT_EQ(cli_decrypt(*ct, private_key, mode), password);
  }
};

TEST_F(Record, Rsa2048RecordIs408PlusVersion) {
  const std::string pem = key_text("rsa2048.pub.pem");
  const char *record = generate_epwd("hunter2", pem.c_str(), "1");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::strlen(record), 409u);
  expect_record(record, "hunter2", "1", 256, "rsa2048.pem");
}

TEST_F(Record, VersionIsCopiedVerbatim) {
  const std::string pem = key_text("rsa2048.pub.pem");
  for (const char *kvnopub : {"1", "\"2024-01\"", "", "{\"v\":[1,2]}", "\\u0041 not json"}) {
    SCOPED_TRACE(kvnopub);
    const char *record = generate_epwd("pw", pem.c_str(), kvnopub);
    expect_record(record, "pw", kvnopub, 256, "rsa2048.pem");
  }
  EXPECT_NE(std::strstr(generate_epwd("pw", pem.c_str(), ""), "\"kvnopub\":}"), nullptr);
}

TEST_F(Record, PasswordLengthsAtTheLimit) {
  const std::string pem = key_text("rsa2048.pub.pem");
  const std::string max(245, 'p');
  expect_record(generate_epwd("", pem.c_str(), "3"), "", "3", 256, "rsa2048.pem");
  expect_record(generate_epwd(max.c_str(), pem.c_str(), "3"), max, "3", 256, "rsa2048.pem");
  EXPECT_EQ(generate_epwd((max + "p").c_str(), pem.c_str(), "3"), nullptr);
  // Password bytes are taken as they are, UTF-8 or not.
  expect_record(generate_epwd("p\xc3\xa4ss\xff", pem.c_str(), "3"), "p\xc3\xa4ss\xff", "3", 256,
                "rsa2048.pem");
}

TEST_F(Record, UsesTheCurrentPadding) {
  const std::string pem = key_text("rsa2048.pub.pem");
  padding = RSA_PKCS1_OAEP_PADDING;
  expect_record(generate_epwd("oaep", pem.c_str(), "1"), "oaep", "1", 256, "rsa2048.pem",
                RSA_PKCS1_OAEP_PADDING);
  EXPECT_EQ(generate_epwd(std::string(215, 'p').c_str(), pem.c_str(), "1"), nullptr);
  padding = 99;
  EXPECT_EQ(generate_epwd("pw", pem.c_str(), "1"), nullptr);
  padding = 2;
  if (padding_accepted(2)) {
    expect_record(generate_epwd("v23", pem.c_str(), "1"), "v23", "1", 256, "rsa2048.pem");
  } else {
    EXPECT_EQ(generate_epwd("pw", pem.c_str(), "1"), nullptr);
  }
}

TEST_F(Record, TwoCallsDifferOnlyInCiphertext) {
  const std::string pem = key_text("rsa2048.pub.pem");
  const std::string first = generate_epwd("same", pem.c_str(), "5");
  const std::string second = generate_epwd("same", pem.c_str(), "5");
  const Parsed a = split(first);
  const Parsed b = split(second);
  EXPECT_EQ(a.head, b.head);
  EXPECT_EQ(a.tail, b.tail);
  EXPECT_NE(a.enc_base64, b.enc_base64);
}

TEST_F(Record, FailureEmptiesTheThreadsRecord) {
  const std::string pem = key_text("rsa2048.pub.pem");
  const char *good = generate_epwd("pw", pem.c_str(), "1");
  ASSERT_NE(good, nullptr);
  for (const KeyCase &c : key_cases()) {
    if (c.usable) continue;
    SCOPED_TRACE(c.name);
    ASSERT_NE(generate_epwd("pw", pem.c_str(), "1"), nullptr);
    EXPECT_EQ(generate_epwd("pw", c.text.c_str(), "1"), nullptr);
    EXPECT_STREQ(good, "");
  }
}

TEST_F(Record, Rsa8192RecordIs1434PlusVersion) {
  const std::string pem = key_text("rsa8192.pub.pem");
  const char *record = generate_epwd("big", pem.c_str(), "\"k8\"");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::strlen(record), 1434u + 4);
  expect_record(record, "big", "\"k8\"", 1024, "rsa8192.pem");
}

TEST_F(Record, KeysAbove8192BitsAreRefused) {
  for (int bits : {8200, 16384}) {
    SCOPED_TRACE(bits);
    const std::string pem = test_support::random_public_key(bits);
    // The key itself is usable ...
    Bytes out(2048);
    EXPECT_EQ(
        public_encrypt(reinterpret_cast<const unsigned char *>("pw"), 2, pem.c_str(), out.data()),
        (bits + 7) / 8);
    // ... but its ciphertext would not fit the record's cipher buffer.
    EXPECT_EQ(generate_epwd("pw", pem.c_str(), "1"), nullptr);
  }
  // OpenSSL encrypts to no modulus above 16384 bits, so 2048 bytes always
  // suffice for public_encrypt, as the header promises.
  const std::string huge = test_support::random_public_key(16392);
  Bytes out(2048);
  EXPECT_EQ(
      public_encrypt(reinterpret_cast<const unsigned char *>("pw"), 2, huge.c_str(), out.data()),
      -1);
}

TEST_F(Record, LongestRecordIs2047Characters) {
  const std::string pem = key_text("rsa2048.pub.pem");
  const std::string fits(2047 - 408, '7');
  const char *record = generate_epwd("pw", pem.c_str(), fits.c_str());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::strlen(record), 2047u);
  expect_record(record, "pw", fits, 256, "rsa2048.pem");

  for (std::size_t len : {2048u - 408, 4000u, 100000u}) {
    ASSERT_EQ(generate_epwd("pw", pem.c_str(), fits.c_str()), record);
    EXPECT_EQ(generate_epwd("pw", pem.c_str(), std::string(len, '7').c_str()), nullptr) << len;
    // Nothing of the refused record's predecessor is left in the thread's
    // 2048-character buffer, not only its first character.
    EXPECT_EQ(std::count(record, record + 2048, '\0'), 2048) << len;
  }
  // The same bound with a large key: 1434 + 613 = 2047.
  const std::string big = key_text("rsa8192.pub.pem");
  EXPECT_NE(generate_epwd("pw", big.c_str(), std::string(613, '7').c_str()), nullptr);
  EXPECT_EQ(generate_epwd("pw", big.c_str(), std::string(614, '7').c_str()), nullptr);
}

TEST_F(Record, EachThreadKeepsItsOwnRecord) {
  const std::string pem = key_text("rsa2048.pub.pem");
  constexpr int kThreads = 16;
  constexpr int kCalls = 8;
  std::vector<std::string> last(kThreads);
  std::vector<const char *> address(kThreads);
  std::vector<int> faults(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string password = "password-of-thread-" + std::to_string(t);
      const std::string kvnopub = std::to_string(t);
      const std::string tail = "\",\"kvnopub\":" + kvnopub + "}";
      for (int i = 0; i < kCalls; ++i) {
        const char *record = generate_epwd(password.c_str(), pem.c_str(), kvnopub.c_str());
        if (record == nullptr || (i > 0 && record != address[t])) {
          ++faults[t];
          continue;
        }
        address[t] = record;
        // Another thread's call must not have touched this record.
        const std::string text = record;
        if (text.size() != 408 + kvnopub.size() || split(text).tail != tail) ++faults[t];
        last[t] = text;
      }
    });
  }
  for (std::thread &thread : threads) thread.join();

  EXPECT_EQ(std::set<const char *>(address.begin(), address.end()).size(),
            static_cast<std::size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(faults[t], 0);
    const auto ct = decode_base64(split(last[t]).enc_base64);
    ASSERT_TRUE(ct.has_value());
    EXPECT_EQ(cli_decrypt(*ct, "rsa2048.pem", RSA_PKCS1_PADDING),
              "password-of-thread-" + std::to_string(t));
  }
}

}  // namespace

// ---- Hostile input ---------------------------------------------------------
// Whatever the text, the result is the failure value or a full ciphertext.

namespace hostile {

std::string body_of(const std::string &pem) {
  const std::size_t begin = pem.find('\n') + 1;
  const std::size_t end = pem.find("-----END");
  return pem.substr(begin, end - begin);
}

struct HostileCase {
  std::string name;
  std::string text;
};

std::vector<HostileCase> cases() {
  const std::string spki = key_text("rsa2048.pub.pem");
  const std::string body = body_of(spki);
  std::string long_body;
  while (long_body.size() < 100 * 1024)
    long_body += "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB\n";
  std::string nul_inside = spki;
  nul_inside[spki.size() / 2] = '\0';  // the text ends there, mid-armour
  // The real modulus with exponents no key pair has, and moduli no key has.
  const std::string n = test_support::modulus_hex(spki);
  std::string even_n = n;
  even_n.back() = '0';  // n is odd, so its last hex digit is too: now even
  return {
      // Encryption headers: a pass phrase would be asked for.
      {"encryption_headers_plain_body", test_support::with_encryption_headers(spki)},
      {"encryption_headers_no_blank_line", test_support::with_encryption_headers(spki, false)},
      {"encrypted_under_letmein", key_text("rsa2048.encrypted.pub.pem")},
      {"encrypted_under_empty_pass_phrase", key_text("rsa2048.encrypted-empty.pub.pem")},
      // Keys that cannot encrypt.
      {"exponent_0", test_support::public_key_pem(n, 0)},
      {"exponent_1", test_support::public_key_pem(n, 1)},
      {"exponent_2", test_support::public_key_pem(n, 2)},
      {"exponent_65536", test_support::public_key_pem(n, 65536)},
      {"even_modulus", test_support::public_key_pem(even_n, 65537)},
      {"modulus_1", test_support::public_key_pem("1", 65537)},
      {"modulus_1_exponent_3", test_support::public_key_pem("1", 3)},
      {"modulus_equals_exponent", test_support::public_key_pem("10001", 65537)},
      {"modulus_below_exponent", test_support::public_key_pem("FFFF", 65537)},
      // Keys OpenSSL reads but never encrypts to, by its rsa.h limits.
      {"modulus_above_openssl_max",
       test_support::random_public_key(OPENSSL_RSA_MAX_MODULUS_BITS + 1)},
      {"modulus_of_1000000_bits", test_support::random_public_key(1000000)},
      {"exponent_above_openssl_max_on_4096_bits",
       test_support::random_public_key_e_bits(4096, OPENSSL_RSA_MAX_PUBEXP_BITS + 1)},
      {"begin_public_end_rsa",
       "-----BEGIN PUBLIC KEY-----\n" + body + "-----END RSA PUBLIC KEY-----\n"},
      {"begin_rsa_end_public",
       "-----BEGIN RSA PUBLIC KEY-----\n" + body + "-----END PUBLIC KEY-----\n"},
      {"lowercase_label", "-----BEGIN public key-----\n" + body + "-----END public key-----\n"},
      {"no_end_line", "-----BEGIN PUBLIC KEY-----\n" + body},
      {"empty_body", "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n"},
      {"100kb_body", "-----BEGIN PUBLIC KEY-----\n" + long_body + "-----END PUBLIC KEY-----\n"},
      {"nul_inside_armour", std::string(nul_inside.c_str())},
      {"pkcs1_body_in_spki_armour", "-----BEGIN PUBLIC KEY-----\n" +
                                        body_of(key_text("rsa2048.pkcs1.pem")) +
                                        "-----END PUBLIC KEY-----\n"},
  };
}

}  // namespace hostile

TEST_F(Encrypt, HostileKeyTextsAreRefused) {
  const unsigned char data[4] = {'p', 'w', 'n', 'd'};
  unsigned char out[2048];
  for (const auto &c : hostile::cases()) {
    SCOPED_TRACE(c.name);
    RSA *rsa = createRSA(c.text.c_str());
    EXPECT_EQ(rsa, nullptr);
    RSA_free(rsa);
    EXPECT_EQ(public_encrypt(data, 4, c.text.c_str(), out), -1);
    EXPECT_EQ(generate_epwd("pw", c.text.c_str(), "1"), nullptr);
  }
}

// The encrypted fixtures are sound: OpenSSL reads each when given its pass
// phrase, so the library's refusals above are its own doing.
TEST(HostileFixture, EncryptedKeysOpenWithTheirPassPhrases) {
  const std::pair<const char *, const char *> fixtures[] = {
      {"rsa2048.encrypted.pub.pem", "letmein"}, {"rsa2048.encrypted-empty.pub.pem", ""}};
  for (const auto &[name, pass_phrase] : fixtures) {
    SCOPED_TRACE(name);
    EXPECT_EQ(test_support::modulus_bytes_with_pass_phrase(key_text(name), pass_phrase), 256);
  }
}

// No pass phrase opens an encrypted block: not the empty one and not any
// single byte (a callback that handed OpenSSL one stale byte of its buffer
// would open exactly one of these). Each block opens with its own phrase.
// And no phrase is tried at all: OpenSSL's reason is that the callback gave
// none ("bad password read"), never that a phrase failed to decrypt, which
// a callback that hands over any byte would leave for every other block.
TEST_F(Encrypt, NoPassPhraseOpensAnEncryptedBlock) {
  const std::string spki = key_text("rsa2048.pub.pem");
  std::vector<std::string> phrases{""};
  for (int byte = 0; byte < 256; ++byte) phrases.emplace_back(1, static_cast<char>(byte));
  for (const std::string &phrase : phrases) {
    SCOPED_TRACE(phrase.empty() ? -1 : static_cast<unsigned char>(phrase[0]));
    const std::string pem = test_support::encrypted_pem(spki, phrase);
    EXPECT_EQ(test_support::modulus_bytes_with_pass_phrase(pem, phrase), 256);
    ERR_clear_error();
    RSA *rsa = createRSA(pem.c_str());
    EXPECT_EQ(rsa, nullptr);
    RSA_free(rsa);
    bool refused = false;
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
      refused = refused || (ERR_GET_LIB(code) == ERR_LIB_PEM &&
                            ERR_GET_REASON(code) == PEM_R_BAD_PASSWORD_READ);
      EXPECT_FALSE(ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_BAD_DECRYPT)
          << "a pass phrase was tried";
    }
    EXPECT_TRUE(refused) << "no PEM_R_BAD_PASSWORD_READ on the error queue";
  }
}

// OpenSSL's limits, from its rsa.h for the release built against: at them
// (and below the modulus size from which the exponent is bounded) keys
// encrypt; past them the hostile table above refuses.
TEST_F(Encrypt, KeysAtOpenSslsLimitsEncrypt) {
  const std::pair<int, int> keys[] = {
      {4096, OPENSSL_RSA_MAX_PUBEXP_BITS},
      {OPENSSL_RSA_SMALL_MODULUS_BITS, OPENSSL_RSA_MAX_PUBEXP_BITS + 1},
      {OPENSSL_RSA_MAX_MODULUS_BITS, 17},
  };
  for (const auto &[bits, e_bits] : keys) {
    SCOPED_TRACE(std::to_string(bits) + " bits, exponent of " + std::to_string(e_bits) + " bits");
    EXPECT_EQ(encrypt({'x'}, test_support::random_public_key_e_bits(bits, e_bits)).size(),
              static_cast<std::size_t>(bits / 8));
  }
}

// Small odd exponents are real: e = 3 keys of every size still encrypt, and a
// true e = 3 pair decrypts what the library made.
TEST_F(Record, ExponentThreeKeysEncrypt) {
  const Bytes ct = encrypt({'e', '3'}, key_text("rsa2048e3.pub.pem"));
  ASSERT_EQ(ct.size(), 256u);
  EXPECT_EQ(cli_decrypt(ct, "rsa2048e3.pem", RSA_PKCS1_PADDING), "e3");
  expect_record(generate_epwd("e3", key_text("rsa2048e3.pub.pem").c_str(), "1"), "e3", "1", 256,
                "rsa2048e3.pem");
  for (int bits : {512, 8192, 16384}) {
    for (unsigned long e : {3ul, 65537ul}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, e = " + std::to_string(e));
      EXPECT_EQ(encrypt({'x'}, test_support::random_public_key(bits, e)).size(),
                static_cast<std::size_t>(bits / 8));
    }
  }
}

TEST_F(Encrypt, DamagedKeysNeverGiveAShortCiphertext) {
  // Every truncation and every bit flip of the body: the key is refused, or
  // it still parses (to some other modulus) and the ciphertext fills it.
  const std::string spki = key_text("rsa1024.pub.pem");
  const std::size_t body_begin = spki.find('\n') + 1;
  const std::size_t body_end = spki.find("-----END");
  const unsigned char data[1] = {'x'};
  unsigned char out[2048];
  auto check = [&](const std::string &text) {
    RSA *rsa = createRSA(text.c_str());
    const int expected = rsa != nullptr ? RSA_size(rsa) : -1;
    RSA_free(rsa);
    const int n = public_encrypt(data, 1, text.c_str(), out);
    EXPECT_TRUE(n == -1 || n == expected) << n << " for " << text;
  };
  for (std::size_t len = 0; len < spki.size(); len += 7) check(spki.substr(0, len));
  for (std::size_t at = body_begin; at < body_end; ++at) {
    if (spki[at] == '\n') continue;
    for (int bit = 0; bit < 8; bit += 3) {
      std::string flipped = spki;
      flipped[at] = static_cast<char>(flipped[at] ^ (1 << bit));
      if (flipped[at] == '\0') continue;
      check(flipped);
    }
  }
}

TEST_F(Encrypt, EveryPaddingWithEveryLengthClass) {
  const std::string pem = key_text("rsa2048.pub.pem");
  const int k = 256;
  const int lengths[] = {0, 1, k - 42, k - 41, k - 11, k - 10, k - 1, k, k + 1, 4096};
  Bytes data(4096, 'a');
  data[0] = 0;  // below the modulus, for raw RSA
  Bytes out(k);
  for (int mode = -1; mode <= 10; ++mode) {
    padding = mode;
    for (int len : lengths) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " len " + std::to_string(len));
      const bool fits =
          ((mode == RSA_PKCS1_PADDING || (mode == 2 && padding_accepted(2))) && len <= k - 11) ||
          (mode == RSA_PKCS1_OAEP_PADDING && len <= k - 42) || (mode == RSA_NO_PADDING && len == k);
      ASSERT_EQ(public_encrypt(data.data(), len, pem.c_str(), out.data()), fits ? k : -1);
      if (fits) {
        EXPECT_EQ(cli_decrypt(out, "rsa2048.pem", mode),
                  std::string(data.begin(), data.begin() + len));
      }
    }
  }
}
