// Key text into createRSA and public_encrypt, with stdin watched.
// Input: [padding selector][length selector] key text...
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "encrypt_pass.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  padding = data[0] % 12 - 1;  // every value from -1 to 10
  const int lengths[] = {0, 1, 53, 214, 245, 256, 511, 512, 1024, 2048, -1, -4096};
  const int data_len = lengths[data[1] % (sizeof lengths / sizeof lengths[0])];
  const std::string key(reinterpret_cast<const char *>(data + 2), size - 2);

  RSA *rsa = createRSA(key.c_str());
  const int modulus = rsa != nullptr ? RSA_size(rsa) : -1;
  RSA_free(rsa);
  FUZZ_CHECK(modulus == -1 || (modulus > 0 && modulus <= 2048));
  fuzz_note_outcome(modulus / 32 + 1);

  static const std::vector<unsigned char> message(2048, 0);
  // Exactly the modulus length, so that a write past it is caught.
  std::vector<unsigned char> out(modulus > 0 ? static_cast<std::size_t>(modulus) : 1);
  const int n = public_encrypt(message.data(), data_len, key.c_str(), out.data());
  FUZZ_CHECK(n == -1 || (modulus > 0 && n == modulus));
  if (data_len < 0) {
    FUZZ_CHECK(n == -1);
  }
  fuzz_note_outcome(n > 0 ? 1 : 2);
  fuzz_check_stdin_untouched();
  padding = 1;
  return 0;
}
