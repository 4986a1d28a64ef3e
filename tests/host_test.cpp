// The library as a host that binds by name sees it: dlopen the SONAME, dlsym
// each of the six symbols, no header and no link-time dependency.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

// OpenSSL's RSA, opaque to the host.
struct rsa_st;

namespace {

using test_support::Bytes;
using test_support::cli_decrypt;
using test_support::decode_base64;
using test_support::key_text;

using CreateRsaFn = rsa_st *(*)(const char *);
using PublicEncryptFn = int (*)(const unsigned char *, int, const char *, unsigned char *);
using Base64Fn = char *(*)(const unsigned char *, int);
using ConvertJsonFn = int (*)(const char *, long, long, const char *, char *);
using GenerateEpwdFn = char *(*)(const char *, const char *, const char *);
using RsaFreeFn = void (*)(rsa_st *);

// With no slash in the name, dlopen looks it up along the loader's search path.
constexpr const char *kSoname = "libencrypt_pass.so.1";

// The symbol |name| of |lib| or of what |lib| depends on; null, with a
// failure recorded, when there is none.
template <typename T>
T bind(void *lib, const char *name) {
  void *sym = lib != nullptr ? dlsym(lib, name) : nullptr;
  const char *error = dlerror();
  // A non-fatal check, because gtest's fatal assertions cannot be used in a function that returns
  // a value. SetUp turns a failure recorded here into a fatal one.
  EXPECT_NE(sym, nullptr) << name << ": " << (error != nullptr ? error : "no library");
  return reinterpret_cast<T>(sym);
}

// Each test opens the library for itself and reaches it only through pointers bound in SetUp.
// These pointers are valid until dlclose, so TearDown resets padding first.
class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW makes an unresolved function fail here rather than at its first call. RTLD_LOCAL
    // keeps the library's names out of the global scope, so the handle is the way to them.
    lib_ = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    const char *error = dlerror();
    ASSERT_NE(lib_, nullptr) << (error != nullptr ? error : "dlopen failed");
    create_rsa_ = bind<CreateRsaFn>(lib_, "createRSA");
    public_encrypt_ = bind<PublicEncryptFn>(lib_, "public_encrypt");
    base64_ = bind<Base64Fn>(lib_, "base64");
    convert_json_ = bind<ConvertJsonFn>(lib_, "convert_json");
    generate_epwd_ = bind<GenerateEpwdFn>(lib_, "generate_epwd");
    padding_ = bind<int *>(lib_, "padding");
    // Stops before the test body if any symbol was missing, so that no test calls through a null
    // pointer.
    ASSERT_FALSE(HasFailure());
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp failed, so both the address and the handle may still be
    // null.
    if (padding_ != nullptr) {
      *padding_ = 1;
    }
    if (lib_ != nullptr) {
      EXPECT_EQ(dlclose(lib_), 0);
    }
  }

  void *lib_ = nullptr;
  CreateRsaFn create_rsa_ = nullptr;
  PublicEncryptFn public_encrypt_ = nullptr;
  Base64Fn base64_ = nullptr;
  ConvertJsonFn convert_json_ = nullptr;
  GenerateEpwdFn generate_epwd_ = nullptr;
  int *padding_ = nullptr;
};

TEST_F(Host, EveryFunctionWorksThroughItsName) {
  const std::string pem = key_text("rsa2048.pub.pem");

  rsa_st *rsa = create_rsa_(pem.c_str());
  ASSERT_NE(rsa, nullptr);
  // The key is released with libcrypto's own RSA_free, found through the
  // library's handle: whichever libcrypto it was built against.
  const auto rsa_free = bind<RsaFreeFn>(lib_, "RSA_free");
  ASSERT_NE(rsa_free, nullptr);
  rsa_free(rsa);

  unsigned char ct[256];
  ASSERT_EQ(public_encrypt_(reinterpret_cast<const unsigned char *>("host"), 4, pem.c_str(), ct),
            256);
  EXPECT_EQ(cli_decrypt(Bytes(ct, ct + 256), "rsa2048.pem", 1), "host");

  char *text = base64_(ct, 256);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(decode_base64(text), Bytes(ct, ct + 256));
  // The text returned by base64 belongs to the caller and is released with free.
  std::free(text);

  char record[128] = "";
  // "QQ==" encodes the single byte 'A', hence a cipher_size of 1 and a base64_size of 4.
  EXPECT_EQ(convert_json_("QQ==", 1, 4, "7", record), 0);
  EXPECT_STREQ(record,
               "{\"base64_size\":4,\"cipher_size\":1,\"enc_base64\":\"QQ==\",\"kvnopub\":7}");

  const char *epwd = generate_epwd_("host", pem.c_str(), "7");
  ASSERT_NE(epwd, nullptr);
  // 256 ciphertext bytes make 86 groups of 4, or 344 characters. With 51 characters before them
  // and 14 after, for a one-digit kvnopub, the record has 409.
  EXPECT_EQ(std::strlen(epwd), 409u);
}

// dlsym gives the address of the library's own variable, so each store must affect the next call.
// The sequence goes from the default to OAEP, to a refused value and back, which also shows that a
// refusal does not spoil later calls.
TEST_F(Host, PaddingWrittenThroughItsAddressIsUsed) {
  const std::string pem = key_text("rsa2048.pub.pem");
  EXPECT_EQ(*padding_, 1);
  unsigned char ct[256];
  const auto *data = reinterpret_cast<const unsigned char *>("mode four");

  *padding_ = 4;
  ASSERT_EQ(public_encrypt_(data, 9, pem.c_str(), ct), 256);
  EXPECT_EQ(cli_decrypt(Bytes(ct, ct + 256), "rsa2048.pem", 4), "mode four");

  *padding_ = 99;
  EXPECT_EQ(public_encrypt_(data, 9, pem.c_str(), ct), -1);
  EXPECT_EQ(generate_epwd_("pw", pem.c_str(), "1"), nullptr);

  *padding_ = 1;
  ASSERT_EQ(public_encrypt_(data, 9, pem.c_str(), ct), 256);
  EXPECT_EQ(cli_decrypt(Bytes(ct, ct + 256), "rsa2048.pem", 1), "mode four");
}

TEST_F(Host, ThreadsKeepTheirOwnRecords) {
  const std::string pem = key_text("rsa2048.pub.pem");
  constexpr int kThreads = 8;
  std::vector<std::string> records(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Both calls must return the same non-null address: a thread's second record replaces its
    // first in place. The text is copied inside the thread, and a failure leaves the slot empty
    // for the size check after the join.
    threads.emplace_back([&, t] {
      const std::string password = "pw" + std::to_string(t);
      const char *first = generate_epwd_(password.c_str(), pem.c_str(), "1");
      const char *second = generate_epwd_(password.c_str(), pem.c_str(), "1");
      if (first != nullptr && first == second) records[t] = second;
    });
  }
  for (std::thread &thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    // Fatal, because substr below would throw on a record shorter than 51 characters. The
    // ciphertext is the 344 characters from there on.
    ASSERT_EQ(records[t].size(), 409u);
    const auto ct = decode_base64(records[t].substr(51, 344));
    ASSERT_TRUE(ct.has_value());
    EXPECT_EQ(cli_decrypt(*ct, "rsa2048.pem", 1), "pw" + std::to_string(t));
  }
}

// A plain test without the fixture, whose open handle would keep the library loaded. Each round
// leaves 4 behind, so the next one sees 1 only if dlclose really unloaded the library.
TEST(HostReload, PaddingStartsAtOneOnEveryLoad) {
  for (int round = 0; round < 3; ++round) {
    void *lib = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << "dlopen failed";
    int *padding = bind<int *>(lib, "padding");
    ASSERT_NE(padding, nullptr);
    EXPECT_EQ(*padding, 1);
    *padding = 4;
    ASSERT_EQ(dlclose(lib), 0);
  }
}

}  // namespace
