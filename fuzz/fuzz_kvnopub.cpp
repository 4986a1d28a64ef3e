// The command's --kvnopub check against the record it would make: every
// value that it takes, copied into the record as the library copies it,
// gives a record that a strict JSON parser reads, with exactly the four
// members, and kvnopub the value itself.
// Input: the value, up to its first NUL (as an argument would end there).
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "encrypt_pass.h"
#include "fuzz_check.h"
#include "kvnopub.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string value(reinterpret_cast<const char *>(data), size);
  value.resize(value.find('\0') == std::string::npos ? value.size() : value.find('\0'));
  const std::string problem = encrypt_pass_cli::kvnopub_problem(value);
  fuzz_note_outcome(problem.empty() ? 1 : 2 + static_cast<int>(problem.size() % 8));
  if (!problem.empty()) return 0;

  // A 2048-bit key's record, its ciphertext stood in for by its Base64 text.
  const std::string enc(344, 'A');
  std::vector<char> out(enc.size() + value.size() + 128, '\0');
  FUZZ_CHECK(convert_json(enc.c_str(), 256, 344, value.c_str(), out.data()) == 0);
  const std::string record = out.data();
  FUZZ_CHECK(record.find('\n') == std::string::npos);
  nlohmann::json parsed;
  try {
    // No comments, nothing around the object; invalid UTF-8 and lone
    // surrogates refused.
    parsed = nlohmann::json::parse(record, nullptr, true, false);
  } catch (const nlohmann::json::exception &e) {
    std::fprintf(stderr, "taken, but the record is not JSON: %s\n", e.what());
    FUZZ_CHECK(!"a record that a strict parser reads");
  }
  FUZZ_CHECK(parsed.is_object() && parsed.size() == 4);
  FUZZ_CHECK(parsed.at("base64_size") == 344 && parsed.at("cipher_size") == 256);
  FUZZ_CHECK(parsed.at("enc_base64") == enc);
  const nlohmann::json &kvnopub = parsed.at("kvnopub");
  FUZZ_CHECK(kvnopub.is_number() || kvnopub.is_string());
  FUZZ_CHECK(kvnopub == nlohmann::json::parse(value, nullptr, true, false));
  // The value is the record's last bytes but its closing brace: nothing the
  // parser forgave (a byte-order mark, white space) is in the record.
  FUZZ_CHECK(record.size() == 58 + 6 + enc.size() + value.size());
  FUZZ_CHECK(record.compare(record.size() - value.size() - 1, value.size(), value) == 0);
  return 0;
}
