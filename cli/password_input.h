// SPDX-License-Identifier: MIT
// Reading a password: all of a pipe or file, or one line from a terminal
// with its echo off.
#ifndef ENCRYPT_PASS_CLI_PASSWORD_INPUT_H
#define ENCRYPT_PASS_CLI_PASSWORD_INPUT_H

#include <cstddef>

#include "secret_buffer.h"

namespace encrypt_pass_cli {

enum class read_status {
  ok,
  too_long,  // more than the buffer holds
  failed,    // a read failed: errno says why
};

// Reads |fd| to its end into |buffer|; |length| is what it read.
read_status read_all(int fd, secret_buffer &buffer, std::size_t &length);

// Reads one line from the terminal |fd| into |buffer|, without its newline,
// after |prompt|, with the terminal's echo off. The prompt, and the newline
// that the terminal did not echo, go to the controlling terminal (standard
// error where there is none). The terminal's settings are restored before
// it returns, and by the handlers it installs for the signals that end a
// process (SIGINT, SIGQUIT, SIGTERM, SIGHUP) if one comes first: the
// process then ends by that signal, as it would have.
read_status read_terminal_line(int fd, const char *prompt, secret_buffer &buffer,
                               std::size_t &length);

}  // namespace encrypt_pass_cli

#endif
