// SPDX-License-Identifier: MIT
#include "secret_buffer.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace encrypt_pass_cli {

namespace {

// Backs a fixed-capacity buffer with private anonymous pages, mapped in the constructor and
// released in the destructor. Mapping and locking cover the page-rounded length, while wiping and
// shifting stop at the requested capacity.
std::size_t whole_pages(std::size_t size) {
  const long page = sysconf(_SC_PAGESIZE);
  const std::size_t unit = page > 0 ? static_cast<std::size_t>(page) : 4096;
  // A size of 0 still takes one page, as mmap refuses a zero length; with 4096-byte pages, 4097
  // gives 8192.
  return (size == 0 ? 1 : (size + unit - 1) / unit) * unit;
}

}  // namespace

secret_buffer::secret_buffer(std::size_t capacity)
    : capacity_(capacity), mapped_(whole_pages(capacity)), data_(nullptr) {
  void *pages = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char *>(pages);  // zero-filled
  // Either may be refused (RLIMIT_MEMLOCK, an old kernel): then the pages
  // are as any others, and nothing is said.
  (void)mlock(pages, mapped_);
  (void)madvise(pages, mapped_, MADV_DONTDUMP);
}

secret_buffer::~secret_buffer() {
  // Cleared before munlock, so that pages that were locked cannot be swapped out with their
  // contents.
  OPENSSL_cleanse(data_, capacity_);
  munlock(data_, mapped_);
  munmap(data_, mapped_);
}

void secret_buffer::wipe(std::size_t from, std::size_t to) noexcept {
  if (to > capacity_) to = capacity_;
  if (from < to) OPENSSL_cleanse(data_ + from, to - from);
}

void secret_buffer::shift_to_front(std::size_t from, std::size_t to) noexcept {
  if (from == 0) return;
  if (to > capacity_) to = capacity_;
  const std::size_t kept = from < to ? to - from : 0;
  if (kept > 0) std::memmove(data_, data_ + from, kept);
  // From 3 to 10, 7 bytes move and [7, 10) is zeroed; if from is at or past to, kept is 0 and all
  // of [0, to) is zeroed.
  wipe(kept, to);
}

}  // namespace encrypt_pass_cli
