// What one record costs, by key size: generate_epwd, the same work written
// directly against OpenSSL (the floor), and the public-key operation alone on
// a key parsed once (what a per-call parse cannot reach).
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "encrypt_pass.h"
#include "floor.h"

namespace {

using bench::kPassword;

// Reads each key file once and keeps its text for the whole run. Callers may hold the reference,
// since inserting into a std::map moves no existing element. With ENCRYPT_PASS_TEST_KEYS unset,
// 2048 gives build/test-keys/rsa2048.pub.pem.
const std::string &key(int bits) {
  static std::map<int, std::string> keys;
  auto it = keys.find(bits);
  if (it == keys.end()) {
    const char *dir = std::getenv("ENCRYPT_PASS_TEST_KEYS");
    std::string pem = bench::read_text(std::string(dir != nullptr ? dir : "build/test-keys") +
                                       "/rsa" + std::to_string(bits) + ".pub.pem");
    if (pem.empty()) throw std::runtime_error("no test key of " + std::to_string(bits) + " bits");
    it = keys.emplace(bits, std::move(pem)).first;
  }
  return it->second;
}

void BM_generate_epwd(benchmark::State &state) {
  const std::string &pem = key(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const char *record = generate_epwd(kPassword, pem.c_str(), "1");
    // SkipWithError does not leave the loop body: the line below still runs, and the loop ends at
    // its next step.
    if (record == nullptr) state.SkipWithError("generate_epwd failed");
    benchmark::DoNotOptimize(record);
  }
}

void BM_floor(benchmark::State &state) {
  const std::string &pem = key(static_cast<int>(state.range(0)));
  // floor_record takes a reference to an array of exactly 2048 chars, so another size would not
  // compile.
  char out[2048];
  for (auto _ : state) {
    if (bench::floor_record(kPassword, pem.c_str(), "1", out) < 0) state.SkipWithError("floor");
    benchmark::DoNotOptimize(out);
  }
}

void BM_parsed_once(benchmark::State &state) {
  const std::string &pem = key(static_cast<int>(state.range(0)));
  BIO *bio = BIO_new_mem_buf(pem.c_str(), -1);
  RSA *rsa = PEM_read_bio_RSA_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // The ciphertext is as long as the modulus: 8192 bits, the largest in key_sizes, fill all 1024
  // bytes. A larger key needs a larger buffer.
  unsigned char cipher[1024];
  const auto *data = reinterpret_cast<const unsigned char *>(kPassword);
  for (auto _ : state) {
    // This padding takes at least 11 bytes, so a 1024-bit key leaves 128 - 11 = 117 for the
    // password's 28.
    if (RSA_public_encrypt(static_cast<int>(std::strlen(kPassword)), data, cipher, rsa,
                           RSA_PKCS1_PADDING) <= 0)
      state.SkipWithError("");
    benchmark::DoNotOptimize(cipher);
  }
  RSA_free(rsa);
}

// Each size reaches the benchmarks as state.range(0), so key() must find a file for it.
void key_sizes(benchmark::internal::Benchmark *b) {
  for (int bits : {1024, 2048, 3072, 4096, 8192}) b->Arg(bits);
  b->ArgName("bits")->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_generate_epwd)->Apply(key_sizes);
BENCHMARK(BM_floor)->Apply(key_sizes);
BENCHMARK(BM_parsed_once)->Apply(key_sizes);

}  // namespace

BENCHMARK_MAIN();
