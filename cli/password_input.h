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
  too_long,        // more than the buffer holds
  failed,          // a read failed: errno says why
  not_foreground,  // the terminal is another job's, and the process cannot wait for it
  hung_up,         // the terminal hung up before a line was ended
};

// Reads |fd| to its end into |buffer|; |length| is what it read.
read_status read_all(int fd, secret_buffer &buffer, std::size_t &length);

// Reads one line from the terminal |fd| into |buffer|, its newline
// included (none where the input ended first), after |prompt|, with the
// terminal's echo off, whether or not |fd| is the controlling terminal. The
// prompt, and the newline that the terminal did not echo, go to that
// terminal (standard error where it cannot be opened for writing).
//
// The terminal's settings are left as they were found, and what was typed
// and not read is dropped, on every path:
// - when it returns;
// - on any signal that would end the process (SIGINT, SIGTERM, SIGHUP,
//   SIGALRM, SIGPIPE, SIGUSR1, the real-time signals, the faults, ...),
//   after which the process ends by that signal, as it would have;
// - on SIGTSTP (Ctrl-Z), SIGTTIN or SIGTTOU, after which the process stops
//   by that signal. Continued in the foreground, echo goes off again, what
//   was typed before is dropped and the prompt is shown again.
// On the controlling terminal, its settings are touched only while the
// process is in its foreground process group: started in the background,
// it stops (SIGTTIN) before it touches the terminal, and prompts once it is
// brought to the foreground; with SIGTTIN ignored it returns not_foreground
// and writes nothing there. A signal that the process was started with
// ignored stays ignored.
read_status read_terminal_line(int fd, const char *prompt, secret_buffer &buffer,
                               std::size_t &length);

}  // namespace encrypt_pass_cli

#endif
