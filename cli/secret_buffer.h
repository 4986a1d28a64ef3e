// SPDX-License-Identifier: MIT
// Memory for passwords: a fixed capacity, fixed at construction, in pages of
// its own that are locked out of swap and left out of core dumps where the
// limits allow (mlock, MADV_DONTDUMP; where they do not, the buffer is the
// same but for that), wiped (OPENSSL_cleanse) before they are released and
// wherever the tool says a part of it is done with. Never reallocated, so no
// copy is left behind in freed memory by a growing buffer.
#ifndef ENCRYPT_PASS_CLI_SECRET_BUFFER_H
#define ENCRYPT_PASS_CLI_SECRET_BUFFER_H

#include <cstddef>

namespace encrypt_pass_cli {

class secret_buffer {
 public:
  // Throws std::bad_alloc where the pages cannot be had.
  explicit secret_buffer(std::size_t capacity);
  secret_buffer(const secret_buffer &) = delete;
  secret_buffer &operator=(const secret_buffer &) = delete;
  ~secret_buffer();

  char *data() noexcept { return data_; }
  const char *data() const noexcept { return data_; }
  std::size_t capacity() const noexcept { return capacity_; }

  // Zeroes [from, to) of the buffer (clamped to its capacity).
  void wipe(std::size_t from, std::size_t to) noexcept;

  // Moves [from, to) to the start and zeroes the bytes it leaves behind.
  void shift_to_front(std::size_t from, std::size_t to) noexcept;

 private:
  std::size_t capacity_;
  std::size_t mapped_;
  char *data_;
};

}  // namespace encrypt_pass_cli

#endif
