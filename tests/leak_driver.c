/* A few hundred mixed calls through every path, good and failing, from two
 * threads, for a leak checker to watch. Exits 0 when every result is the one
 * expected. Usage: leak_driver KEY_DIR */
#define OPENSSL_API_COMPAT 10100
#include <openssl/rsa.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "encrypt_pass.h"

/* Returns a buffer the caller must free. It is zeroed and filled to at most cap - 1 bytes, so the
   text is always NUL-terminated. A missing or empty file ends the process with status 2, so
   callers need not check for null. */
static char *read_key(const char *dir, const char *name) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  FILE *f = fopen(path, "rb");
  if (f == NULL) {
    perror(path);
    exit(2);
  }
  static const size_t cap = 1 << 16;
  char *text = calloc(cap, 1);
  if (text == NULL) exit(2);
  const size_t len = fread(text, 1, cap - 1, f);
  fclose(f);
  if (len == 0) exit(2);
  return text;
}

/* Set before the second thread starts and only read afterwards. */
static const char *key_dir;
static int failures;

#define EXPECT(cond) ((cond) ? (void)0 : (void)(fprintf(stderr, "failed: %s\n", #cond), ++failures))

/* Runs in both threads at once; keys and output buffers are its own, so the threads share only
   what the library itself shares. */
static void *mixed_calls(void *unused) {
  (void)unused;
  char *good = read_key(key_dir, "rsa2048.pub.pem");
  /* Every entry is heap memory, the literals by way of strdup, so one loop can free them all. */
  char *bad[] = {read_key(key_dir, "rsa2048.pkcs1.pem"),    read_key(key_dir, "rsa2048.pem"),
                 read_key(key_dir, "rsa2048.cert.pem"),     read_key(key_dir, "ec.pub.pem"),
                 read_key(key_dir, "rsapss.pub.pem"),       strdup(""),
                 strdup("-----BEGIN PUBLIC KEY-----\nAAAA")};
  const size_t n_bad = sizeof bad / sizeof bad[0];
  unsigned char out[512] = {0};
  char json[4096];
  char long_text[4001];
  /* 4000 digits are a well-formed JSON number, so the refusal below is about length. */
  memset(long_text, '7', 4000);
  long_text[4000] = '\0';

  for (int round = 0; round < 12; ++round) {
    RSA *rsa = createRSA(good);
    EXPECT(rsa != NULL);
    RSA_free(rsa);
    EXPECT(public_encrypt((const unsigned char *)"pw", 2, good, out) == 256);
    EXPECT(public_encrypt((const unsigned char *)"pw", -1, good, out) == -1);
    /* One byte more than the 245 that PKCS#1 v1.5 can take with a 2048-bit key. */
    EXPECT(public_encrypt(out, 246, good, out) == -1);
    for (size_t i = 0; i < n_bad; ++i) {
      EXPECT(createRSA(bad[i]) == NULL);
      EXPECT(public_encrypt((const unsigned char *)"pw", 2, bad[i], out) == -1);
      EXPECT(generate_epwd("pw", bad[i], "1") == NULL);
    }
    /* Lengths 0, 97, 194 and 291 leave remainders 0, 1, 2 and 0 modulo 3, covering each Base64
       ending within out's 512 bytes. Even the empty text must be freed. */
    for (int len = 0; len < 300; len += 97) {
      char *text = base64(out, len);
      EXPECT(text != NULL);
      free(text);
    }
    EXPECT(base64(out, -1) == NULL);
    json[0] = '\0';
    EXPECT(convert_json("QQ==", 1, 4, "1", json) == 0);
    /* Unlike base64's result, the record is not the caller's to free. */
    EXPECT(generate_epwd("password", good, "1") != NULL);
    EXPECT(generate_epwd("", good, "\"v\"") != NULL);
    EXPECT(generate_epwd("password", good, long_text) == NULL);
  }
  free(good);
  for (size_t i = 0; i < n_bad; ++i) free(bad[i]);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  key_dir = argv[1];
  pthread_t thread;
  if (pthread_create(&thread, NULL, mixed_calls, NULL) != 0) return 2;
  mixed_calls(NULL);
  /* The join comes before failures is read, so the other thread's results are in. */
  pthread_join(thread, NULL);
  if (failures != 0) fprintf(stderr, "%d unexpected results\n", failures);
  return failures == 0 ? 0 : 1;
}
