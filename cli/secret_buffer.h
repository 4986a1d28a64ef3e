// SPDX-License-Identifier: MIT
// Memory for passwords: a fixed capacity, fixed at construction, wiped
// (OPENSSL_cleanse) before it is released and wherever the tool says a part
// of it is done with. Never reallocated, so no copy is left behind in freed
// memory by a growing buffer.
#ifndef ENCRYPT_PASS_CLI_SECRET_BUFFER_H
#define ENCRYPT_PASS_CLI_SECRET_BUFFER_H

#include <openssl/crypto.h>

#include <cstddef>
#include <cstring>
#include <memory>

namespace encrypt_pass_cli {

class secret_buffer {
 public:
  explicit secret_buffer(std::size_t capacity) : capacity_(capacity), data_(new char[capacity]()) {}
  secret_buffer(const secret_buffer &) = delete;
  secret_buffer &operator=(const secret_buffer &) = delete;
  ~secret_buffer() { OPENSSL_cleanse(data_.get(), capacity_); }

  char *data() noexcept { return data_.get(); }
  const char *data() const noexcept { return data_.get(); }
  std::size_t capacity() const noexcept { return capacity_; }

  // Zeroes [from, to) of the buffer (clamped to its capacity).
  void wipe(std::size_t from, std::size_t to) noexcept {
    if (to > capacity_) to = capacity_;
    if (from < to) OPENSSL_cleanse(data_.get() + from, to - from);
  }

  // Moves [from, to) to the start and zeroes the bytes it leaves behind.
  void shift_to_front(std::size_t from, std::size_t to) noexcept {
    if (from == 0) return;
    if (to > capacity_) to = capacity_;
    const std::size_t kept = from < to ? to - from : 0;
    if (kept > 0) std::memmove(data_.get(), data_.get() + from, kept);
    wipe(kept, to);
  }

 private:
  std::size_t capacity_;
  std::unique_ptr<char[]> data_;
};

}  // namespace encrypt_pass_cli

#endif
