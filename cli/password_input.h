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

// Reads one line from the terminal |fd| into |buffer|, its newline
// included (none where the input ended first), after |prompt|, with the
// terminal's echo off. The prompt, and the newline that the terminal did not
// echo, go to the controlling terminal (standard error where there is none).
//
// The terminal's settings are touched only while the process is in its
// foreground process group, and are left as they were found on every path:
// - when it returns;
// - on SIGINT, SIGQUIT, SIGTERM or SIGHUP, after which the process ends by
//   that signal, as it would have;
// - on SIGTSTP (Ctrl-Z), SIGTTIN or SIGTTOU, after which the process stops
//   by that signal. Continued in the foreground, echo goes off again, what
//   was typed before is dropped and the prompt is shown again.
// Started in the background, it stops (SIGTTIN) before it touches the
// terminal, and prompts once it is brought to the foreground. A signal that
// the process was started with ignored stays ignored.
read_status read_terminal_line(int fd, const char *prompt, secret_buffer &buffer,
                               std::size_t &length);

}  // namespace encrypt_pass_cli

#endif
