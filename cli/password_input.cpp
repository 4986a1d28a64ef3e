// SPDX-License-Identifier: MIT
#include "password_input.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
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

// The prompt in progress, for the signal handlers: |prompt_fd| is the
// terminal while there is one, -1 otherwise. The prompt is set before it and
// not changed while it is set.
volatile sig_atomic_t prompt_fd = -1;
// The terminal is the process's controlling terminal, whose foreground job
// alone may touch it; any other terminal has no job control for this
// process to respect.
volatile sig_atomic_t prompt_controlling = 0;
int prompt_out = -1;
const char *prompt_text = "";
// Echo is off by our doing, and not yet put back; the settings are read
// only while it is set.
volatile sig_atomic_t echo_is_off = 0;
// The terminal as this process found it in the foreground: in the
// background it has the settings of whichever job has it (a shell's line
// editor's, say), and a stopped job may be continued with others.
struct termios found_settings;
struct termios quiet_settings;  // found_settings with echo off
// The prompt was shown (again): what was typed before it is not the password.
volatile sig_atomic_t prompt_shown = 0;
// The prompt was shown at all: the line typed after it ends without its
// newline on the screen, which the prompt writes in its place.
volatile sig_atomic_t prompt_ever_shown = 0;

// Every signal that can be caught and whose default action ends the process
// (signal(7)), the real-time ones apart. The faults (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL) too: a handler that only puts the terminal's settings
// back, from memory that the prompt itself set, cannot make a fault worse,
// and the process still ends by it, the faulting instruction run again.
constexpr int kEndingSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
    SIGFPE,    SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
    SIGXCPU,   SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
constexpr tcflag_t kLineModes = ECHO | ECHONL | ICANON;

enum class terminal_owner { us, another_job, none };

// Whether this process's group is the terminal's foreground group; none
// where the terminal is gone (hung up). A terminal that is not the
// controlling one is this process's to use.
terminal_owner owner(int fd) {
  if (!prompt_controlling) return terminal_owner::us;
  const pid_t foreground = tcgetpgrp(fd);
  if (foreground < 0) return terminal_owner::none;
  return foreground == getpgrp() ? terminal_owner::us : terminal_owner::another_job;
}

// Async-signal-safe, as everything the handlers call.
void write_text(int fd, const char *text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t wrote = write(fd, text, left);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;  // a prompt that cannot be shown is no reason to stop
    text += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
}

// Turns echo off and shows the prompt, in the foreground, unless echo is
// still off from before (a SIGCONT that follows no stop changes nothing).
void quiet_and_prompt() {
  const int fd = prompt_fd;
  if (fd < 0 || owner(fd) != terminal_owner::us) return;
  struct termios now;
  if (tcgetattr(fd, &now) != 0) return;
  if (echo_is_off && (now.c_lflag & kLineModes) == (quiet_settings.c_lflag & kLineModes)) return;
  echo_is_off = 0;
  found_settings = now;
  quiet_settings = now;
  quiet_settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  // One line, with the terminal's line editing (erase, kill), from a
  // terminal that a program left in raw or cbreak mode too; Enter ends it.
  quiet_settings.c_lflag |= ICANON;
  quiet_settings.c_iflag |= ICRNL;
  quiet_settings.c_iflag &= ~static_cast<tcflag_t>(INLCR | IGNCR);
  // TCSAFLUSH: what was typed with echo on, before the prompt or while the
  // process was stopped, is not taken for the password.
  if (tcsetattr(fd, TCSAFLUSH, &quiet_settings) != 0) return;
  echo_is_off = 1;
  prompt_shown = 1;
  prompt_ever_shown = 1;
  write_text(prompt_out, prompt_text);
}

void restore_terminal() {
  const int fd = prompt_fd;
  if (fd < 0 || !echo_is_off || owner(fd) != terminal_owner::us) return;
  if (tcsetattr(fd, TCSAFLUSH, &found_settings) == 0) echo_is_off = 0;
}

extern "C" void on_ending_signal(int signal_number) {
  restore_terminal();
  // SA_RESETHAND put the default action back; the signal is blocked until
  // this handler returns, and then ends the process as it would have.
  raise(signal_number);
}

extern "C" void on_stop_signal(int signal_number) {
  const int saved_errno = errno;
  restore_terminal();
  // Stops by this signal's default action, so that the shell reports the
  // same stop: raised while its handler still blocks it, then let in. The
  // process stays stopped in sigprocmask until SIGCONT (or is not stopped
  // at all, where its process group is orphaned).
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  struct sigaction ours {};
  sigaction(signal_number, &stop, &ours);
  raise(signal_number);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  sigprocmask(SIG_BLOCK, &just_this, nullptr);
  sigaction(signal_number, &ours, nullptr);
  quiet_and_prompt();
  errno = saved_errno;
}

extern "C" void on_continue(int) {
  // Also after a SIGSTOP, which no handler sees: the shell may have put its
  // own settings back in the meantime.
  const int saved_errno = errno;
  quiet_and_prompt();
  errno = saved_errno;
}

// tcgetpgrp answers for the controlling terminal alone (ENOTTY for any
// other; a hung-up one fails otherwise).
bool is_controlling(int fd) { return tcgetpgrp(fd) >= 0 || errno != ENOTTY; }

// The handlers and the signal mask of one prompt, from construction to
// destruction, and the terminal as it was found at destruction. The stop
// signals and SIGCONT are held but while the prompt waits for input
// (ppoll), so that their handlers never run between that wait and the
// read: a handler that shows the prompt again always finds the read ahead.
class prompt_session {
 public:
  prompt_session(int fd, int out, const char *prompt) {
    struct termios settings;
    if (tcgetattr(fd, &settings) != 0) {
      error_ = errno;
      return;
    }
    prompt_out = out;
    prompt_text = prompt;
    echo_is_off = 0;
    prompt_shown = 0;
    prompt_ever_shown = 0;

    sigset_t held;
    sigemptyset(&held);
    for (const int signal_number : kStopSignals) sigaddset(&held, signal_number);
    sigaddset(&held, SIGCONT);
    sigprocmask(SIG_BLOCK, &held, &mask_before_);

    struct sigaction action {};
    // No handler of these interrupts another; no SA_RESTART: a handled
    // signal ends the wait for input (EINTR).
    sigfillset(&action.sa_mask);
    action.sa_handler = on_ending_signal;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    for (const int signal_number : kEndingSignals) take(signal_number, action);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
      take(signal_number, action);
    }
    action.sa_handler = on_stop_signal;
    action.sa_flags = 0;
    for (const int signal_number : kStopSignals) take(signal_number, action);
    action.sa_handler = on_continue;
    take(SIGCONT, action);
    prompt_controlling = is_controlling(fd);
    prompt_fd = fd;
  }
  prompt_session(const prompt_session &) = delete;
  prompt_session &operator=(const prompt_session &) = delete;
  ~prompt_session() {
    if (error_ != 0) return;
    restore_terminal();
    prompt_fd = -1;
    for (std::size_t i = 0; i < taken_; ++i) sigaction(signals_[i], &previous_[i], nullptr);
    // A stop signal held since the last wait stops the process now, by
    // its own action, with the terminal as it was found.
    sigprocmask(SIG_SETMASK, &mask_before_, nullptr);
  }

  int error() const { return error_; }
  // The mask while waiting for input: the caller's own.
  const sigset_t *waiting_mask() const { return &mask_before_; }

 private:
  static constexpr std::size_t kMost = NSIG;

  // Handles |signal_number| by |action|, unless the process was started
  // with it ignored: an ignored signal stays ignored.
  void take(int signal_number, const struct sigaction &action) {
    struct sigaction previous {};
    if (sigaction(signal_number, nullptr, &previous) != 0) return;
    if (previous.sa_handler == SIG_IGN && signal_number != SIGCONT) return;
    if (taken_ == kMost || sigaction(signal_number, &action, nullptr) != 0) return;
    signals_[taken_] = signal_number;
    previous_[taken_] = previous;
    ++taken_;
  }

  int error_ = 0;
  sigset_t mask_before_{};
  int signals_[kMost] = {};
  struct sigaction previous_[kMost] = {};
  std::size_t taken_ = 0;
};

// The prompt's read loop: |length| bytes of |buffer| read, the line's
// newline last where it came.
read_status read_line(int fd, const prompt_session &session, secret_buffer &buffer,
                      std::size_t &length) {
  for (;;) {
    const terminal_owner who = owner(fd);
    if (who == terminal_owner::us) {
      quiet_and_prompt();
      if (!echo_is_off) return read_status::failed;  // echo cannot go off: errno says why
    }
    if (prompt_shown) {
      prompt_shown = 0;
      buffer.wipe(0, length);
      length = 0;
    }
    if (length == buffer.capacity()) return read_status::too_long;
    char *const into = buffer.data() + length;
    const std::size_t room = buffer.capacity() - length;
    ssize_t got;
    if (who == terminal_owner::us) {
      struct pollfd ready = {fd, POLLIN, 0};
      if (ppoll(&ready, 1, nullptr, session.waiting_mask()) < 0) {
        if (errno == EINTR) continue;
        return read_status::failed;
      }
      got = read(fd, into, room);
      // A terminal that hung up reads as its end too: that is no password,
      // typed or empty (SIGHUP, where it is not ignored, ended the process
      // before).
      if (got == 0 && (ready.revents & POLLHUP) != 0) return read_status::hung_up;
    } else {
      // In the background the read itself stops the process (SIGTTIN), or
      // fails where it cannot (EIO): the signals are let in for it.
      sigset_t held;
      sigprocmask(SIG_SETMASK, session.waiting_mask(), &held);
      got = read(fd, into, room);
      const int read_errno = errno;
      sigprocmask(SIG_SETMASK, &held, nullptr);
      errno = read_errno;
    }
    if (got < 0 && errno == EINTR) continue;
    // In the background with SIGTTIN ignored, the read cannot wait for the
    // terminal: it fails.
    if (got < 0 && errno == EIO && who == terminal_owner::another_job) {
      return read_status::not_foreground;
    }
    if (got < 0) return read_status::failed;
    if (got == 0) return read_status::ok;  // end of input (Ctrl-D): the line as typed
    std::size_t from = length;
    length += static_cast<std::size_t>(got);
    if (prompt_shown) {
      // Shown again during this read: the read began after it, and what
      // came before the prompt is void.
      prompt_shown = 0;
      buffer.shift_to_front(from, length);
      length -= from;
      from = 0;
    }
    const void *newline = std::memchr(buffer.data() + from, '\n', length - from);
    if (newline != nullptr) {
      const std::size_t end =
          static_cast<std::size_t>(static_cast<const char *>(newline) - buffer.data()) + 1;
      buffer.wipe(end, length);
      length = end;
      return read_status::ok;
    }
  }
}

// The terminal |fd| opened for writing: /dev/tty where it is the
// controlling terminal, its own name otherwise; -1 where it cannot be.
int open_for_prompt(int fd) {
  if (is_controlling(fd)) return open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  char name[256];
  if (ttyname_r(fd, name, sizeof name) != 0) return -1;
  return open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

read_status read_terminal_line(int fd, const char *prompt, secret_buffer &buffer,
                               std::size_t &length) {
  length = 0;
  const int tty = open_for_prompt(fd);
  const int out = tty >= 0 ? tty : STDERR_FILENO;
  read_status status;
  int read_errno;
  {
    const prompt_session session(fd, out, prompt);
    if (session.error() != 0) {
      status = read_status::failed;
      read_errno = session.error();
    } else {
      status = read_line(fd, session, buffer, length);
      read_errno = errno;
      // Nothing on a terminal that another job has.
      if (prompt_ever_shown && owner(fd) == terminal_owner::us) write_text(out, "\n");
    }
  }
  if (tty >= 0) close(tty);
  if (status != read_status::ok) buffer.wipe(0, buffer.capacity());
  errno = read_errno;
  return status;
}

}  // namespace encrypt_pass_cli
