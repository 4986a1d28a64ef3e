// The C++ layer (encrypt_pass.hpp) as its users call it: records read by a
// JSON parser, every ciphertext decrypted by the openssl CLI, every failure
// an encrypt_pass::error.
#include <gtest/gtest.h>

#include <encrypt_pass.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using test_support::Bytes;

// The password in |record|, as the openssl CLI decrypts it under |mode|.
std::string decrypted(const std::string &record, int mode) {
  // A record that is not valid JSON, or has no enc_base64, makes the parser throw and so fails the
  // calling test. The two later failures come back as bracketed texts that equal no password used
  // here, so the comparison fails and shows which step went wrong.
  const auto ciphertext =
      test_support::decode_base64(nlohmann::json::parse(record).at("enc_base64"));
  if (!ciphertext) return "(not Base64)";
  return test_support::cli_decrypt(*ciphertext, "rsa2048.pem", mode).value_or("(refused)");
}

// Tests here change the padding mode, which is one variable for the whole process, so TearDown
// puts PKCS#1 v1.5 back even after a failed assertion. Without that, a test could start in the
// mode the previous one left.
class CppLayer : public ::testing::Test {
 protected:
  void TearDown() override { encrypt_pass::set_padding(encrypt_pass::padding_mode::pkcs1); }
  const std::string key = test_support::key_text("rsa2048.pub.pem");
};

TEST_F(CppLayer, RecordsDecryptToTheirPasswordUnderEachPadding) {
  for (const auto mode : {encrypt_pass::padding_mode::pkcs1, encrypt_pass::padding_mode::oaep}) {
    encrypt_pass::set_padding(mode);
    EXPECT_EQ(encrypt_pass::get_padding(), mode);
    // The layer's setter and the C variable must be one state, not two copies: the C global has to
    // show the mode just set.
    EXPECT_EQ(padding, static_cast<int>(mode));
    // Non-ASCII bytes, a space and a double quote: the password reaches the record only as Base64
    // ciphertext, so the quote needs no JSON escaping.
    const std::string password = "p\xc3\xa4ss w\"rd";
    const std::string record = encrypt_pass::generate_epwd(password, key, "7");
    const auto parsed = nlohmann::json::parse(record);
    // kvnopub goes into the record as JSON text: 7 parses as a number here, while the quoted "v7"
    // below parses as a string.
    EXPECT_EQ(parsed.at("kvnopub"), 7);
    EXPECT_EQ(parsed.at("cipher_size"), 256);
    EXPECT_EQ(decrypted(record, static_cast<int>(mode)), password);
  }
  // A string_view that is not NUL-terminated: only its own bytes go.
  encrypt_pass::set_padding(encrypt_pass::padding_mode::pkcs1);
  // The view covers the first 8 of these 16 characters. Code that read on to the terminating NUL
  // would encrypt "passwordTRAILING" instead.
  const std::string text = "passwordTRAILING";
  const std::string record =
      encrypt_pass::generate_epwd(std::string_view(text).substr(0, 8), key, "\"v7\"");
  EXPECT_EQ(nlohmann::json::parse(record).at("kvnopub"), "v7");
  EXPECT_EQ(decrypted(record, 1), "password");
}

TEST_F(CppLayer, EveryFailureThrowsTheErrorWithOpenSslsMessages) {
  struct Case {
    const char *name;
    std::string password, key, kvnopub;
    int padding;
    bool openssl_says;  // whether OpenSSL gives a reason every release
  };
  // PKCS#1 v1.5 needs 11 bytes of the 256-byte modulus, so 245 bytes fit and 246 is the shortest
  // password refused. The NUL cases give explicit lengths, because a string built from the bare
  // literal would end at the NUL.
  const Case cases[] = {
      {"not a key", "pw", "not a key", "1", 1, false},
      {"an EC key", "pw", test_support::key_text("ec.pub.pem"), "1", 1, false},
      {"too long for PKCS#1 v1.5", std::string(246, 'x'), key, "1", 1, true},
      {"refused padding", "pw", key, "1", 99, false},
      {"NUL in the password", std::string("p\0w", 3), key, "1", 1, false},
      {"NUL in the key", "pw", key + std::string(1, '\0'), "1", 1, false},
      {"NUL in kvnopub", "pw", key, std::string("1\0", 2), 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Written straight to the C variable, so that 99 can be set without going through the layer's
    // enum.
    padding = c.padding;
    try {
      encrypt_pass::generate_epwd(c.password, c.key, c.kvnopub);
      ADD_FAILURE() << "no exception";
    } catch (const encrypt_pass::error &e) {
      // Binding to this reference compiles only while the error derives publicly from
      // std::runtime_error. The rfind from position 0 tests that the text starts with the prefix.
      const std::runtime_error &base = e;
      EXPECT_EQ(std::string(base.what()).rfind("encrypt_pass: ", 0), 0u) << base.what();
      if (c.openssl_says) {
        // This has to be a fatal assertion, since the next lines read element 0.
        ASSERT_FALSE(e.openssl_errors().empty());
        EXPECT_EQ(e.openssl_errors()[0].rfind("error:", 0), 0u) << e.openssl_errors()[0];
        EXPECT_NE(std::string(e.what()).find(e.openssl_errors()[0]), std::string::npos);
      }
    }
  }
  padding = 1;
  EXPECT_THROW(encrypt_pass::public_encrypt("pw", "not a key"), encrypt_pass::error);
  EXPECT_THROW(encrypt_pass::public_encrypt(std::string(246, 'x'), key), encrypt_pass::error);
}

TEST_F(CppLayer, PublicEncryptAndBase64TakeAnyBytes) {
  // The length 10 counts the embedded NUL and the final 0xff byte; without it the string would be
  // just "any".
  const std::string data("any\0bytes\xff", 10);
  const std::vector<unsigned char> ciphertext = encrypt_pass::public_encrypt(data, key);
  ASSERT_EQ(ciphertext.size(), 256u);
  EXPECT_EQ(
      test_support::cli_decrypt(Bytes(ciphertext.begin(), ciphertext.end()), "rsa2048.pem", 1),
      data);
  // Lengths 0 to 5 cover empty input and each kind of last group: 1 and 4 bytes end in "==", 2 and
  // 5 in "=", 3 in no padding.
  for (std::size_t n = 0; n <= 5; ++n) {
    const std::string input = data.substr(0, n);
    const auto decoded = test_support::decode_base64(encrypt_pass::base64(input));
    ASSERT_TRUE(decoded) << n;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), input);
  }
  EXPECT_EQ(test_support::decode_base64(encrypt_pass::base64(ciphertext)),
            Bytes(ciphertext.begin(), ciphertext.end()));
}

// Each thread's std::string is its own record, whatever the others do.
TEST_F(CppLayer, EveryThreadGetsItsOwnRecord) {
  constexpr int threads = 8, calls = 10;
  std::vector<std::vector<std::string>> records(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // The outer vector has its full size before any thread starts, and each thread appends only to
    // its own element, so no lock is needed. t is captured by value because the loop goes on
    // changing it.
    workers.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) {
        records[t].push_back(encrypt_pass::generate_epwd(
            "thread " + std::to_string(t) + " call " + std::to_string(i), key,
            std::to_string(t * calls + i)));
      }
    });
  }
  // Checking waits for all threads, also because cli_decrypt numbers its files with an unguarded
  // counter and must not run in several threads at once.
  for (auto &worker : workers) worker.join();
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < calls; ++i) {
      const std::string &record = records[t][i];
      // The number is unique to each call: thread 3, call 4 must find 34. A record swapped between
      // threads or calls would show here.
      EXPECT_EQ(nlohmann::json::parse(record).at("kvnopub"), t * calls + i);
      EXPECT_EQ(decrypted(record, 1), "thread " + std::to_string(t) + " call " + std::to_string(i));
    }
  }
}

}  // namespace
