// SPDX-License-Identifier: MIT
#include "messages.h"

#include <cstdint>
#include <cstdio>

namespace encrypt_pass_cli {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string &out, unsigned char byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xf];
}

// The code point of the well-formed UTF-8 sequence above U+007F at the start
// of |text|, and its length; length 0 where there is none (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t utf8_sequence(std::string_view text, std::uint32_t &code) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1fU;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0fU;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07U;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < length || at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if (at(i) < 0x80 || at(i) > 0xbf) return 0;
    code = (code << 6) | (at(i) & 0x3fU);
  }
  return length;
}

// Characters that a terminal shows as nothing, as a space that is not one,
// or that change how the text around them is shown: the C1 controls, Unicode's
// format characters (category Cf, Unicode 15) and its fillers and spaces.
bool is_hidden(std::uint32_t code) {
  static constexpr std::uint32_t kRanges[][2] = {
      {0x0080, 0x009f},   {0x00a0, 0x00a0},   {0x00ad, 0x00ad},   {0x034f, 0x034f},
      {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f},
      {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x115f, 0x1160},   {0x17b4, 0x17b5},
      {0x180b, 0x180f},   {0x2000, 0x200f},   {0x2028, 0x202f},   {0x205f, 0x206f},
      {0x2800, 0x2800},   {0x3000, 0x3000},   {0x3164, 0x3164},   {0xfe00, 0xfe0f},
      {0xfeff, 0xfeff},   {0xffa0, 0xffa0},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
      {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a},
      {0xe0000, 0xe0fff},
  };
  for (const auto &range : kRanges) {
    if (code >= range[0] && code <= range[1]) return true;
  }
  return false;
}

// |text| with what would break the line or hide in it escaped; backslashes
// too where |backslashes|.
std::string escaped(std::string_view text, bool backslashes) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    std::size_t length = 1;
    std::uint32_t code = 0;
    if (byte == '\\' && backslashes) {
      out += "\\\\";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      append_hex(out, byte);
    } else if (byte < 0x80) {
      out += text.front();
    } else if ((length = utf8_sequence(text, code)) == 0) {
      length = 1;
      append_hex(out, byte);
    } else if (is_hidden(code)) {
      for (std::size_t i = 0; i < length; ++i) append_hex(out, static_cast<unsigned char>(text[i]));
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace

std::string shown(std::string_view text) { return escaped(text, true); }

std::string shell_word(std::string_view word) {
  constexpr std::string_view kPlain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./+,:@%=";
  if (!word.empty() && word.find_first_not_of(kPlain) == std::string_view::npos) {
    return std::string(word);
  }
  if (escaped(word, false) == word) {
    std::string quoted = "'";
    for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  }
  std::string quoted = "$'";
  for (std::size_t at = 0; at < word.size();) {
    const char c = word[at];
    const std::string_view rest = word.substr(at);
    std::uint32_t code = 0;
    const std::size_t length = static_cast<unsigned char>(c) < 0x80 ? 1 : utf8_sequence(rest, code);
    const std::string_view one = rest.substr(0, length == 0 ? 1 : length);
    if (c == '\\' || c == '\'') {
      quoted += '\\';
      quoted += c;
    } else if (escaped(one, false) != one) {
      for (const char byte : one) append_hex(quoted, static_cast<unsigned char>(byte));
    } else {
      quoted.append(one);
    }
    at += one.size();
  }
  return quoted + "'";
}

void print_message(std::string_view text) {
  const std::string line = "encrypt-pass: " + escaped(text, false) + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace encrypt_pass_cli
