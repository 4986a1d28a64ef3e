// Every allocation of a call, made to fail in turn. OpenSSL's allocations go
// through CRYPTO_set_mem_functions; the library's own (the calloc of its
// Base64 text) through this program's calloc and free, which take the C
// library's place in the whole process. Each call must return its failure
// value or a right result, and once what it handed back is released, nothing
// it allocated may stay allocated.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "encrypt_pass.h"
#include "floor.h"
#include "test_support.h"

namespace {

// ---- The allocators ---------------------------------------------------------

struct Counter {
  bool recording = false;  // count, track and maybe fail allocations
  long fail_at = -1;       // the index of the allocation to fail, or -1
  long made = 0;           // allocations asked for while recording
  long own = 0;            // of those, the library's own (calloc)
  void *live[4096] = {};   // allocations made while recording, not yet freed
};
Counter counter;

// True when this allocation is to fail.
bool next_fails(bool own) {
  if (!counter.recording) return false;
  if (own) ++counter.own;
  return counter.made++ == counter.fail_at;
}

void track(void *p) {
  if (!counter.recording || p == nullptr) return;
  for (void *&slot : counter.live) {
    if (slot == nullptr) {
      slot = p;
      return;
    }
  }
  std::abort();  // more live allocations than any call makes
}

// Whether |p| was tracked.
bool untrack(void *p) {
  if (p == nullptr) return false;
  for (void *&slot : counter.live) {
    if (slot == p) {
      slot = nullptr;
      return true;
    }
  }
  return false;
}

long still_live() {
  long n = 0;
  for (void *slot : counter.live) n += slot != nullptr;
  return n;
}

void *crypto_malloc(std::size_t n, const char * /*file*/, int /*line*/) {
  if (next_fails(false)) return nullptr;
  void *p = std::malloc(n);
  track(p);
  return p;
}

void *crypto_realloc(void *p, std::size_t n, const char * /*file*/, int /*line*/) {
  if (n == 0) {
    untrack(p);
    std::free(p);
    return nullptr;
  }
  if (next_fails(false)) return nullptr;
  // Untracked first, and kept as a number: |p| is not to be looked at once
  // realloc has it, unless realloc failed and left it as it was.
  const bool tracked = untrack(p);
  const auto old = reinterpret_cast<std::uintptr_t>(p);
  void *q = std::realloc(p, n);
  if (q != nullptr || tracked) track(q != nullptr ? q : reinterpret_cast<void *>(old));
  return q;
}

void crypto_free(void *p, const char * /*file*/, int /*line*/) {
  untrack(p);
  std::free(p);
}

// The C library's calloc and free, found behind this program's. Looking them
// up may itself call calloc (older glibc's dlsym does): that is served from a
// small static arena, never released.
using CallocFn = void *(*)(std::size_t, std::size_t);
using FreeFn = void (*)(void *);
CallocFn real_calloc = nullptr;
FreeFn real_free = nullptr;
alignas(16) unsigned char arena[4096];
std::size_t arena_used = 0;

bool in_arena(const void *p) {
  const auto *c = static_cast<const unsigned char *>(p);
  return c >= arena && c < arena + sizeof arena;
}

void resolve() {
  static bool resolving = false;
  if (real_calloc != nullptr || resolving) return;
  resolving = true;
  real_free = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
  real_calloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
  resolving = false;
}

}  // namespace

extern "C" void *calloc(std::size_t n, std::size_t size) {
  resolve();
  if (real_calloc == nullptr) {
    const std::size_t bytes = (n * size + 15) & ~std::size_t{15};
    if (size != 0 && n > sizeof arena / size) return nullptr;
    if (arena_used + bytes > sizeof arena) return nullptr;
    void *p = arena + arena_used;
    arena_used += bytes;
    return p;
  }
  if (next_fails(true)) return nullptr;
  void *p = real_calloc(n, size);
  track(p);
  return p;
}

extern "C" void free(void *p) {
  if (p == nullptr || in_arena(p)) return;
  resolve();
  if (real_free == nullptr) return;  // freed while looking free up: kept
  untrack(p);
  real_free(p);
}

namespace {

// ---- The calls --------------------------------------------------------------

using test_support::key_text;

// Plaintext of |ciphertext| under the 2048-bit test key, by OpenSSL directly.
std::string decrypt(const unsigned char *ciphertext, int len) {
  static RSA *private_key = [] {
    const std::string pem = key_text("rsa2048.pem");
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    RSA *rsa = PEM_read_bio_RSAPrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return rsa;
  }();
  unsigned char plain[256];
  const int n = RSA_private_decrypt(len, ciphertext, plain, private_key, RSA_PKCS1_PADDING);
  return n < 0 ? std::string("<no decryption>") : std::string(plain, plain + n);
}

// Ends the counted part of a call: what the test does to check a result is not
// the call's.
void call_done() { counter.recording = false; }

// Runs |call| with allocation |fail_at| failing (-1: none); |call| makes the
// one library call, says call_done(), checks and releases what it got and
// says whether its result was right. Returns the allocations the library call
// asked for.
long run_once(const std::function<bool()> &call, long fail_at, const std::string &what) {
  counter = Counter{};
  counter.fail_at = fail_at;
  counter.recording = true;
  const bool right = call();
  counter.recording = false;
  EXPECT_TRUE(right) << what << " with allocation " << fail_at << " failing";
  // Error entries hold allocations of their own until they are cleared.
  ERR_clear_error();
  return counter.made;
}

// Fails every allocation of |call| in turn, twice over: the first pass lets
// OpenSSL make what it makes once on a first error path, the second checks
// that nothing of the call stays allocated that |plain|, the same OpenSSL work
// written directly, does not leave too under the same failure: OpenSSL 3 loses
// a block on some failures inside its key reader.
void fail_each_allocation(const char *name, const std::function<bool()> &call,
                          const std::function<bool()> &plain) {
  run_once(call, -1, name);  // OpenSSL's set-up on a first call
  const long made = run_once(call, -1, name);
  const long own = counter.own;
  EXPECT_EQ(still_live(), 0) << name << " leaves allocations with none failing";
  long lost_by_openssl = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (long i = 0;; ++i) {
      const std::string what = std::string(name) + " pass " + std::to_string(pass);
      const long asked = run_once(call, i, what);
      const long left = still_live();
      run_once(plain, i, what + " (OpenSSL directly)");
      if (pass == 1) {
        EXPECT_LE(left, still_live()) << what << ": allocation " << i << " failing leaks";
        lost_by_openssl += still_live();
      }
      if (asked <= i) break;  // the call made fewer allocations: all tried
    }
  }
  std::printf(
      "%-14s %3ld allocations: %ld of OpenSSL's, %ld of the library's own; "
      "%ld blocks that OpenSSL itself loses under the same failures\n",
      name, made, made - own, own, lost_by_openssl);
  ::testing::Test::RecordProperty(std::string(name) + "_allocations", std::to_string(made));
}

class AllocationFailure : public ::testing::Test {
 protected:
  const std::string pem = key_text("rsa2048.pub.pem");
  // The record written against OpenSSL directly (the benchmarks' floor).
  const std::function<bool()> plain_record = [this] {
    char out[2048];
    bench::floor_record("pw", pem.c_str(), "1", out);
    call_done();
    return true;
  };
};

TEST_F(AllocationFailure, CreateRsa) {
  fail_each_allocation(
      "createRSA",
      [&] {
        RSA *rsa = createRSA(pem.c_str());
        call_done();
        const bool right = rsa == nullptr || RSA_size(rsa) == 256;
        RSA_free(rsa);
        return right;
      },
      [&] {
        BIO *bio = BIO_new_mem_buf(pem.c_str(), -1);
        RSA *rsa =
            bio != nullptr ? PEM_read_bio_RSA_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
        call_done();
        BIO_free(bio);
        RSA_free(rsa);
        return true;
      });
}

TEST_F(AllocationFailure, PublicEncrypt) {
  fail_each_allocation(
      "public_encrypt",
      [&] {
        unsigned char out[256];
        const int n =
            public_encrypt(reinterpret_cast<const unsigned char *>("pw"), 2, pem.c_str(), out);
        call_done();
        return n == -1 || (n == 256 && decrypt(out, n) == "pw");
      },
      plain_record);
}

TEST_F(AllocationFailure, Base64) {
  fail_each_allocation(
      "base64",
      [] {
        char *text = base64(reinterpret_cast<const unsigned char *>("foobar"), 6);
        call_done();
        const bool right = text == nullptr || std::strcmp(text, "Zm9vYmFy") == 0;
        std::free(text);
        return right;
      },
      [] { return true; });
}

TEST_F(AllocationFailure, GenerateEpwd) {
  fail_each_allocation(
      "generate_epwd",
      [&] {
        const char *record = generate_epwd("pw", pem.c_str(), "1");
        call_done();
        if (record == nullptr) return true;
        const std::string text = record;
        const std::size_t at = text.find("\"enc_base64\":\"") + 14;
        const auto ct = test_support::decode_base64(text.substr(at, 344));
        return text.size() == 409 && ct && decrypt(ct->data(), 256) == "pw";
      },
      plain_record);
}

}  // namespace

int main(int argc, char **argv) {
  // Before anything of OpenSSL's allocates: it takes new functions only then.
  if (CRYPTO_set_mem_functions(crypto_malloc, crypto_realloc, crypto_free) != 1) {
    std::fprintf(stderr, "OpenSSL allocated before main: cannot take its allocations over\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
