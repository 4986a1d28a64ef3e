// SPDX-License-Identifier: MIT
// The command's messages on standard error: one line each, whatever they
// quote.
#ifndef ENCRYPT_PASS_CLI_MESSAGES_H
#define ENCRYPT_PASS_CLI_MESSAGES_H

#include <string>
#include <string_view>

namespace encrypt_pass_cli {

// |text| as a message shows it: \n, \r and \t as such, every other control
// character (C0, DEL, and C1 as UTF-8 encodes it), the invisible characters
// that reorder or hide text (a byte-order mark, bidirectional overrides) and
// every byte that is not part of well-formed UTF-8 as \xNN, so that a
// message stays one line, shows what it quotes, and no terminal takes
// anything in it for an escape sequence.
std::string shown(std::string_view text);

// "encrypt-pass: <text>" and a newline on standard error, |text| shown.
void print_message(std::string_view text);

}  // namespace encrypt_pass_cli

#endif
