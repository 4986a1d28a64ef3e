// SPDX-License-Identifier: MIT
// Records on standard output, whole or not at all: a record that could not
// be written to its end is cut off a regular file again, so that what a
// failed run leaves is its whole records, each with its newline.
#ifndef ENCRYPT_PASS_CLI_RECORD_OUTPUT_H
#define ENCRYPT_PASS_CLI_RECORD_OUTPUT_H

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace encrypt_pass_cli {

// A write that failed: strerror's text, and the whole records written
// before it.
struct output_failure {
  std::string error;
  std::size_t records;
};

class record_output {
 public:
  // Writes to |fd|. From here on SIGXFSZ (a file size limit) and SIGPIPE (a
  // pipe's reader gone) fail the write (EFBIG, EPIPE) instead of ending the
  // process before it can cut its last record off or say how many records
  // were written.
  explicit record_output(int fd);
  record_output(const record_output &) = delete;
  record_output &operator=(const record_output &) = delete;

  // |record| and a newline; written when the buffer fills or at flush().
  // Throws output_failure.
  void add(std::string_view record);
  void flush();

  std::size_t written() const noexcept { return written_; }

 private:
  static constexpr std::size_t kBuffer = std::size_t{1} << 16;

  int fd_;
  bool regular_file_ = false;
  std::size_t limit_;  // bytes in one write
  std::unique_ptr<char[]> buffer_;
  std::size_t filled_ = 0;
  std::size_t written_ = 0;  // whole records written
  std::size_t partial_ = 0;  // bytes written of the record after them
};

}  // namespace encrypt_pass_cli

#endif
