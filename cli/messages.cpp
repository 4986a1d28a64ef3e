// SPDX-License-Identifier: MIT
#include "messages.h"

#include <cstdio>

namespace encrypt_pass_cli {

namespace {

void append_hex(std::string &out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xf];
}

// The length of the well-formed UTF-8 sequence of a character above U+007F
// at the start of |text|, or 0 (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF).
std::size_t utf8_length(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (at(i) < 0x80 || at(i) > 0xbf) return 0;
  }
  return length;
}

// Whether the UTF-8 |sequence| is a character that shows nothing and that
// a terminal may act on: a C1 control (U+0080 to U+009F; U+009B is a
// terminal's CSI), or one of the invisible format characters that can
// reorder or hide the text around it (U+200B to U+200F, U+2028 to U+202E,
// U+2060 to U+2069, U+FEFF).
bool is_hidden(std::string_view sequence) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
  if (sequence.size() == 2) return at(0) == 0xc2 && at(1) < 0xa0;
  if (sequence.size() != 3) return false;
  if (at(0) == 0xef) return at(1) == 0xbb && at(2) == 0xbf;
  if (at(0) != 0xe2) return false;
  const unsigned code = ((at(1) & 0x3fU) << 6) | (at(2) & 0x3fU);  // less U+2000
  return (code >= 0x0b && code <= 0x0f) || (code >= 0x28 && code <= 0x2e) ||
         (code >= 0x60 && code <= 0x69);
}

}  // namespace

std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    std::size_t length = 1;
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      append_hex(out, byte);
    } else if (byte < 0x80) {
      out += text.front();
    } else if ((length = utf8_length(text)) == 0) {
      length = 1;
      append_hex(out, byte);
    } else if (is_hidden(text.substr(0, length))) {
      for (std::size_t i = 0; i < length; ++i) append_hex(out, static_cast<unsigned char>(text[i]));
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

void print_message(std::string_view text) {
  const std::string line = "encrypt-pass: " + shown(text) + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace encrypt_pass_cli
