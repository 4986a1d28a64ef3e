// A program linked directly against the library that has functions of its own
// named like four of the library's: common names, which such a program may
// well define. Its definitions take those names over in the whole process, so
// the library must never call through them: generate_epwd still gives a record
// that decrypts, and none of the program's functions runs.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "encrypt_pass.h"
#include "test_support.h"

extern "C" {
char *base64(const unsigned char * /*input*/, int /*length*/) { std::abort(); }
int convert_json(const char * /*enc_base64*/, long /*cipher_size*/, long /*base64_size*/,
                 const char * /*kvnopub*/, char * /*out*/) {
  std::abort();
}
RSA *createRSA(const char * /*key*/) { std::abort(); }
int public_encrypt(const unsigned char * /*data*/, int /*data_len*/, const char * /*key*/,
                   unsigned char * /*encrypted*/) {
  std::abort();
}
}

int main() {
  const std::string pem = test_support::key_text("rsa2048.pub.pem");
  const char *record = generate_epwd("own names", pem.c_str(), "1");
  if (record == nullptr) {
    std::puts("FAIL: no record");
    return 1;
  }
  const std::string text = record;
  const std::string head = "{\"base64_size\":344,\"cipher_size\":256,\"enc_base64\":\"";
  const std::string tail = "\",\"kvnopub\":1}";
  if (text.size() != 409 || text.compare(0, head.size(), head) != 0 ||
      text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
    std::printf("FAIL: record %s\n", record);
    return 1;
  }
  const auto ciphertext = test_support::decode_base64(text.substr(head.size(), 344));
  if (!ciphertext ||
      test_support::cli_decrypt(*ciphertext, "rsa2048.pem", 1) != std::string("own names")) {
    std::puts("FAIL: the record does not decrypt to the password");
    return 1;
  }
  std::puts("ok: the library's own calls do not go through its exported names");
  return 0;
}
