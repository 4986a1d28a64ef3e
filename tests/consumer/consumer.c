/* Links encrypt_pass directly. Prints a record for the password argv[2]
 * under padding argv[3], or "null" when generate_epwd refuses; with
 * --version, the version of the header it was built with. */
/* RSA_free is part of OpenSSL's 1.1 interface: say so on OpenSSL 3. */
#define OPENSSL_API_COMPAT 10100
#include <encrypt_pass.h>
#include <openssl/rsa.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("%d.%d.%d %s\n", ENCRYPT_PASS_VERSION_MAJOR, ENCRYPT_PASS_VERSION_MINOR,
           ENCRYPT_PASS_VERSION_PATCH, ENCRYPT_PASS_VERSION_STRING);
    return 0;
  }
  if (argc != 4) return 2;
  FILE *f = fopen(argv[1], "rb");
  if (f == NULL) return 2;
  static char key[65536];
  const size_t len = fread(key, 1, sizeof key - 1, f);
  fclose(f);
  key[len] = '\0';

  RSA *rsa = createRSA(key);
  if (rsa == NULL) return 3;
  RSA_free(rsa);

  /* The executable's own copy of padding is the one the library reads. */
  padding = atoi(argv[3]);
  const char *record = generate_epwd(argv[2], key, "1");
  puts(record != NULL ? record : "null");
  return 0;
}
