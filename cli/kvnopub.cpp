// SPDX-License-Identifier: MIT
#include "kvnopub.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace encrypt_pass_cli {

namespace {

// A JSON number begins with '-' or a digit and ends with a digit; a string
// begins and ends with '"'.
bool opens_value(char c) { return c == '"' || c == '-' || (c >= '0' && c <= '9'); }
bool closes_value(char c) { return c == '"' || (c >= '0' && c <= '9'); }

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string kvnopub_problem(const std::string &value) {
  if (value.empty()) return "is empty";
  // What the parser below forgives around a value (white space, a
  // byte-order mark) would be copied into the record with it: the value's
  // own first and last bytes are checked first.
  if (value.compare(0, 3, "\xef\xbb\xbf") == 0) return "begins with a byte-order mark";
  if (is_json_space(value.front()) || is_json_space(value.back())) {
    return "has white space around it";
  }
  if (!opens_value(value.front()) || !closes_value(value.back())) {
    // Not one number or string: which JSON it is, where it is JSON at all.
    try {
      const nlohmann::json parsed = nlohmann::json::parse(value);
      if (parsed.is_null()) return "is JSON null, not a number or a string";
      if (!parsed.is_number() && !parsed.is_string()) {
        return std::string("is a JSON ") + parsed.type_name() + ", not a number or a string";
      }
    } catch (const nlohmann::json::exception &) {
    }
    return "is not JSON";
  }
  if (value.front() == '"' && std::any_of(value.begin(), value.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20;
      })) {
    return "holds a control character inside the string: JSON writes it escaped (\\n for a "
           "newline)";
  }
  try {
    // Strict: no comments; nothing before or after the one value.
    const nlohmann::json parsed = nlohmann::json::parse(value, nullptr, true, false);
    if (!parsed.is_number() && !parsed.is_string()) {
      return std::string("is a JSON ") + parsed.type_name() + ", not a number or a string";
    }
  } catch (const nlohmann::json::out_of_range &) {
    return "is a number beyond a double's range";
  } catch (const nlohmann::json::exception &) {
    return "is not JSON";
  }
  return "";
}

}  // namespace encrypt_pass_cli
