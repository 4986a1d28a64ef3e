// SPDX-License-Identifier: MIT
// The command's messages on standard error: one line each, and what they
// quote shown as it is.
#ifndef ENCRYPT_PASS_CLI_MESSAGES_H
#define ENCRYPT_PASS_CLI_MESSAGES_H

#include <string>
#include <string_view>

namespace encrypt_pass_cli {

// |text| (a file name, an option's value, a PEM label) as a message quotes
// it: a backslash as \\, \n, \r and \t as such, and as \xNN every other
// control character (C0, DEL, C1), every character that shows nothing or
// reorders the text around it (format characters such as a byte-order mark
// or a bidirectional override, fillers, spaces other than U+0020) and every
// byte that is not part of well-formed UTF-8; so that a message stays one
// line and no two texts are shown alike.
std::string shown(std::string_view text);

// |word| as one word for a POSIX shell, for a command that a message gives
// to be run as it is: as it is, in single quotes, or where shown() would
// escape anything in it, in $'...' with those bytes as \xNN (POSIX.1-2024;
// bash, zsh and ksh read it, Debian 12's dash does not).
std::string shell_word(std::string_view word);

// "encrypt-pass: <text>" and a newline on standard error. |text| quotes
// what it quotes through shown() or shell_word(); anything still unsafe in
// it is escaped as shown() would, but its backslashes.
void print_message(std::string_view text);

}  // namespace encrypt_pass_cli

#endif
