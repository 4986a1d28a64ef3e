/* The record of the password on standard input, under the RSA public key in
 * the file named first, with the key's version given second (JSON text).
 *   cc record.c -o record $(pkg-config --cflags --libs encrypt_pass)
 *   printf '%s' hunter2 | ./record server.pub.pem 7 */
#include <encrypt_pass.h>
#include <stdio.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s KEY.pem VERSION < password\n", argv[0]);
    return 2;
  }
  FILE *file = fopen(argv[1], "r");
  if (file == NULL) {
    perror(argv[1]);
    return 1;
  }
  static char key[65536], password[1024];
  key[fread(key, 1, sizeof key - 1, file)] = '\0';
  fclose(file);
  password[fread(password, 1, sizeof password - 1, stdin)] = '\0';
  if (password[0] == '\0') { /* in a script, far more often an unset variable than a choice */
    fprintf(stderr, "%s: the password is empty\n", argv[0]);
    return 1;
  }

  padding = 4; /* OAEP (SHA-1), where the server takes it; the default is 1, PKCS#1 v1.5 */
  const char *record = generate_epwd(password, key, argv[2]);
  if (record == NULL) {
    fputs("no record: not a usable RSA public key, or the password is too long for it\n", stderr);
    return 1;
  }
  puts(record); /* the library's buffer: valid until this thread's next call */
  return 0;
}
