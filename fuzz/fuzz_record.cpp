// Password, key text and kvnopub into generate_epwd: the result is null or a
// record that a JSON reader accepts whenever kvnopub is a JSON value.
// Input: password NUL key text NUL kvnopub
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "encrypt_pass.h"
#include "fuzz_check.h"
#include "test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  const std::size_t first = input.find('\0');
  // A missing first NUL carries npos into second, so the one test below rejects input with fewer
  // than two separators.
  const std::size_t second = first == std::string::npos ? first : input.find('\0', first + 1);
  if (second == std::string::npos) {
    return 0;
  }
  const std::string password = input.substr(0, first);
  const std::string key = input.substr(first + 1, second - first - 1);
  // This part may hold further NULs; the library sees only the text before the first, so the
  // checks below go through c_str() too.
  const std::string kvnopub = input.substr(second + 1);

  const char *record = generate_epwd(password.c_str(), key.c_str(), kvnopub.c_str());
  fuzz_check_stdin_untouched();
  if (record == nullptr) {
    return 0;
  }
  const std::string text = record;
  FUZZ_CHECK(text.size() <= 2047);
  // A record of 409 characters gives 409 / 64 = 6 passes.
  fuzz_note_outcome(static_cast<int>(text.size() / 64));
  // kvnopub is copied verbatim as the last member, so this ending must match even when it is not
  // valid JSON.
  const std::string tail = "\",\"kvnopub\":" + std::string(kvnopub.c_str()) + "}";
  FUZZ_CHECK(text.size() > tail.size() &&
             text.compare(text.size() - tail.size(), tail.size(), tail) == 0);
  // Only a kvnopub that is JSON by itself obliges the record to parse.
  if (!nlohmann::json::accept(kvnopub.c_str())) {
    return 0;
  }
  FUZZ_CHECK(nlohmann::json::accept(text));
  const auto parsed = nlohmann::json::parse(text);
  const std::string enc = parsed.at("enc_base64").get<std::string>();
  const auto ciphertext = test_support::decode_base64(enc);
  FUZZ_CHECK(ciphertext.has_value());
  // For a 256-byte ciphertext, base64_size is 344, the length of the text, and cipher_size is 256,
  // the length after decoding.
  FUZZ_CHECK(parsed.at("base64_size").get<std::size_t>() == enc.size());
  FUZZ_CHECK(parsed.at("cipher_size").get<std::size_t>() == ciphertext->size());
  FUZZ_CHECK(parsed.at("kvnopub") == nlohmann::json::parse(kvnopub.c_str()));
  return 0;
}
