// Bytes and lengths into base64, checked against an independent decoder.
// Input: [length selector] bytes...
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "encrypt_pass.h"
#include "fuzz_check.h"
#include "test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The first byte is the selector, so size - 1 bytes remain, and that count must fit the int that
  // base64 takes.
  if (size < 1 || size - 1 > INT_MAX) {
    return 0;
  }
  const std::uint8_t *input = data + 1;
  const int available = static_cast<int>(size - 1);
  // Mostly the whole rest; sometimes a prefix of it; sometimes negative.
  const int selector = data[0];
  // Selectors 0 to 199 encode everything, 200 to 249 the first half, and 250 to 255 give lengths
  // -1 to -6.
  const int length = selector < 200   ? available
                     : selector < 250 ? available / 2
                                      : -(selector - 249);

  char *text = base64(input, length);
  if (length < 0) {
    FUZZ_CHECK(text == nullptr);
    return 0;
  }
  FUZZ_CHECK(text != nullptr);
  const std::size_t n = static_cast<std::size_t>(length);
  const std::size_t text_len = std::strlen(text);
  // Each started group of three bytes makes four characters: n = 4 gives 4 * (6 / 3) = 8.
  FUZZ_CHECK(text_len == 4 * ((n + 2) / 3));
  FUZZ_CHECK(
      std::strspn(text, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
      text_len);
  const auto decoded = test_support::decode_base64(text);
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(decoded->size() == n);
  // Empty decoded data may have a null pointer, which memcmp must not get even for zero bytes.
  FUZZ_CHECK(n == 0 || std::memcmp(decoded->data(), input, n) == 0);
  std::free(text);
  return 0;
}
