// SPDX-License-Identifier: MIT
#include "record_output.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace encrypt_pass_cli {

record_output::record_output(int fd) : fd_(fd), buffer_(new char[kBuffer]) {
  struct stat st {};
  regular_file_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // A pipe takes a write of PIPE_BUF bytes or fewer whole or not at all: in
  // writes of whole records that size, a reader never gets part of one,
  // whenever the process ends.
  limit_ = regular_file_ ? kBuffer : PIPE_BUF;
  for (const int signal_number : {SIGXFSZ, SIGPIPE}) {
    struct sigaction action {};
    if (sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_DFL) {
      action.sa_handler = SIG_IGN;
      sigaction(signal_number, &action, nullptr);
    }
  }
}

void record_output::add(std::string_view record) {
  // A record and its newline (at most 2048 bytes) in one write with the
  // records before it, or in a write of its own.
  if (filled_ + record.size() + 1 > limit_) flush();
  while (!record.empty()) {
    if (filled_ == kBuffer) flush();
    const std::size_t part = std::min(record.size(), kBuffer - filled_);
    std::memcpy(buffer_.get() + filled_, record.data(), part);
    filled_ += part;
    record.remove_prefix(part);
  }
  if (filled_ == kBuffer) flush();
  buffer_[filled_++] = '\n';
}

void record_output::flush() {
  std::size_t done = 0;
  while (done < filled_) {
    const ssize_t wrote = write(fd_, buffer_.get() + done, filled_ - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor left non-blocking: wait for room, as a blocking one
      // does.
      struct pollfd room = {fd_, POLLOUT, 0};
      if (poll(&room, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (wrote <= 0) {
      const int write_errno = wrote < 0 ? errno : EIO;
      if (regular_file_ && partial_ > 0) {
        // Written bytes advance the offset by as many, O_APPEND or not.
        const off_t end = lseek(fd_, 0, SEEK_CUR);
        if (end >= static_cast<off_t>(partial_) &&
            ftruncate(fd_, end - static_cast<off_t>(partial_)) == 0) {
          lseek(fd_, end - static_cast<off_t>(partial_), SEEK_SET);
        }
      }
      filled_ = 0;
      throw output_failure{std::strerror(write_errno), written_};
    }
    const char *from = buffer_.get() + done;
    for (ssize_t i = 0; i < wrote; ++i) {
      if (from[i] == '\n') {
        ++written_;
        partial_ = 0;
      } else {
        ++partial_;
      }
    }
    done += static_cast<std::size_t>(wrote);
  }
  filled_ = 0;
}

}  // namespace encrypt_pass_cli
