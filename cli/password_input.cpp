// SPDX-License-Identifier: MIT
#include "password_input.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace encrypt_pass_cli {

read_status read_all(int fd, secret_buffer &buffer, std::size_t &length) {
  length = 0;
  for (;;) {
    if (length == buffer.capacity()) {
      // Full: one byte more says whether the input ends here.
      char probe;
      ssize_t got;
      do {
        got = read(fd, &probe, 1);
      } while (got < 0 && errno == EINTR);
      OPENSSL_cleanse(&probe, sizeof probe);
      if (got < 0) return read_status::failed;
      return got == 0 ? read_status::ok : read_status::too_long;
    }
    const ssize_t got = read(fd, buffer.data() + length, buffer.capacity() - length);
    if (got < 0) {
      if (errno == EINTR) continue;
      return read_status::failed;
    }
    if (got == 0) return read_status::ok;
    length += static_cast<std::size_t>(got);
  }
}

namespace {

// The terminal to restore, for the signal handlers: set while its echo is off.
volatile sig_atomic_t echo_off_fd = -1;
struct termios saved_settings;

constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

extern "C" void restore_and_reraise(int signal_number) {
  const int fd = echo_off_fd;
  if (fd >= 0) tcsetattr(fd, TCSAFLUSH, &saved_settings);
  // SA_RESETHAND put the default action back; the signal is blocked until
  // this handler returns, and then ends the process as it would have.
  raise(signal_number);
}

void write_all(int fd, const char *text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t wrote = write(fd, text, left);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;  // a prompt that cannot be shown is no reason to stop
    text += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
}

// Echo off on construction, the settings and signal actions back on
// destruction: every return of read_terminal_line restores them.
class echo_off {
 public:
  explicit echo_off(int fd) : fd_(fd) {
    if (tcgetattr(fd, &saved_settings) != 0) return;
    struct sigaction action {};
    action.sa_handler = restore_and_reraise;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kSignals; ++i) {
      sigaction(kEndingSignals[i], &action, &previous_[i]);
    }
    echo_off_fd = fd;
    struct termios quiet = saved_settings;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    // TCSAFLUSH: what was typed before the prompt is not taken as the password.
    active_ = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    if (!active_) restore_signals();
  }
  echo_off(const echo_off &) = delete;
  echo_off &operator=(const echo_off &) = delete;
  ~echo_off() {
    if (!active_) return;
    tcsetattr(fd_, TCSAFLUSH, &saved_settings);
    restore_signals();
  }

 private:
  static constexpr std::size_t kSignals = sizeof kEndingSignals / sizeof kEndingSignals[0];

  void restore_signals() {
    echo_off_fd = -1;
    for (std::size_t i = 0; i < kSignals; ++i) sigaction(kEndingSignals[i], &previous_[i], nullptr);
  }

  int fd_;
  bool active_ = false;
  struct sigaction previous_[kSignals] = {};
};

}  // namespace

read_status read_terminal_line(int fd, const char *prompt, secret_buffer &buffer,
                               std::size_t &length) {
  length = 0;
  int tty = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  const int out = tty >= 0 ? tty : STDERR_FILENO;
  read_status status = read_status::ok;
  int read_errno = 0;
  {
    const echo_off quiet(fd);
    write_all(out, prompt);
    bool line_ended = false;
    while (!line_ended) {
      if (length == buffer.capacity()) {
        status = read_status::too_long;
        break;
      }
      const ssize_t got = read(fd, buffer.data() + length, buffer.capacity() - length);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        status = read_status::failed;
        read_errno = errno;
        break;
      }
      if (got == 0) break;  // end of input (Ctrl-D): the line as typed
      const std::size_t end = length + static_cast<std::size_t>(got);
      const void *newline = std::memchr(buffer.data() + length, '\n', end - length);
      if (newline != nullptr) {
        const std::size_t at =
            static_cast<std::size_t>(static_cast<const char *>(newline) - buffer.data());
        buffer.wipe(at, end);
        length = at;
        line_ended = true;
      } else {
        length = end;
      }
    }
    write_all(out, "\n");
  }
  if (tty >= 0) close(tty);
  if (status != read_status::ok) buffer.wipe(0, buffer.capacity());
  errno = read_errno;
  return status;
}

}  // namespace encrypt_pass_cli
