/*
 * epwd_host: prints the encrypted-password record for a password read from
 * standard input.
 *
 *   printf '%s' hunter2 | epwd_host PUBLIC_KEY.pem KEY_VERSION [--padding pkcs1|oaep|none]
 *
 * A host as most hosts are: it binds the library by name at run time
 * (dlopen/dlsym) instead of linking it. The password never appears on the
 * command line, where other users could read it. One trailing newline is
 * dropped. A KEY_VERSION that is a decimal integer is sent as a JSON number,
 * anything else as a JSON string. --padding sets the library's `padding`, as
 * encrypt-pass takes it: pkcs1 (1, the default), oaep (4, OAEP with SHA-1) or
 * none (3, raw RSA: a password exactly as long as the key).
 * ENCRYPT_PASS_LIBRARY names another library file to load.
 */
#define _DEFAULT_SOURCE /* explicit_bzero */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef char *(*generate_epwd_fn)(const char *, const char *, const char *);

/* Longest key file read: an 8192-bit SPKI key is about 1.5 KB of PEM. */
#define MAX_KEY_TEXT (64 * 1024)
/* Longest password read; PKCS#1 v1.5 takes at most 1013 bytes (8192 bits). */
#define MAX_PASSWORD 1024

/* The value of `padding` that --padding MODE names; 0 for an unknown MODE. */
static int padding_of(const char *mode) {
  if (strcmp(mode, "pkcs1") == 0) return 1; /* RSA_PKCS1_PADDING */
  if (strcmp(mode, "none") == 0) return 3;  /* RSA_NO_PADDING */
  if (strcmp(mode, "oaep") == 0) return 4;  /* RSA_PKCS1_OAEP_PADDING */
  return 0;
}

/* KEY_VERSION as a JSON value in a new heap text: a decimal integer as a
 * number, anything else as a string with what JSON needs escaped. */
static char *json_version(const char *version) {
  size_t digits = strspn(version, "0123456789");
  int number = digits > 0 && version[digits] == '\0' && (version[0] != '0' || digits == 1);
  size_t cap = strlen(version) * 6 + 3; /* each byte at worst \u00XX, quotes, NUL */
  char *out = malloc(cap);
  if (out == NULL) return NULL;
  if (number) {
    memcpy(out, version, digits + 1);
    return out;
  }
  size_t n = 0;
  out[n++] = '"';
  for (const unsigned char *c = (const unsigned char *)version; *c != '\0'; ++c) {
    if (*c == '"' || *c == '\\') {
      out[n++] = '\\';
      out[n++] = (char)*c;
    } else if (*c < 0x20) {
      n += (size_t)snprintf(out + n, cap - n, "\\u%04x", *c);
    } else {
      out[n++] = (char)*c;
    }
  }
  out[n++] = '"';
  out[n] = '\0';
  return out;
}

/* Reads a whole file of at most |cap| - 1 bytes into |buf| as text. */
static int read_text(FILE *in, char *buf, size_t cap, size_t *len) {
  *len = fread(buf, 1, cap - 1, in);
  if (ferror(in) || (*len == cap - 1 && fgetc(in) != EOF)) {
    return -1;
  }
  buf[*len] = '\0';
  return 0;
}

int main(int argc, char **argv) {
  static char key[MAX_KEY_TEXT];
  char password[MAX_PASSWORD + 2];
  size_t len;
  int status = 1;

  int mode = 1; /* pkcs1, the default */
  if (argc == 5 && strcmp(argv[3], "--padding") == 0) {
    mode = padding_of(argv[4]);
  } else if (argc != 3) {
    mode = 0;
  }
  if (mode == 0) {
    fprintf(stderr, "usage: %s PUBLIC_KEY.pem KEY_VERSION [--padding pkcs1|oaep|none] < password\n",
            argv[0]);
    return 2;
  }

  const char *path = getenv("ENCRYPT_PASS_LIBRARY");
  void *lib = dlopen(path != NULL ? path : "libencrypt_pass.so.1", RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "epwd_host: %s\n", dlerror());
    return 1;
  }
  generate_epwd_fn generate_epwd = (generate_epwd_fn)dlsym(lib, "generate_epwd");
  int *padding = (int *)dlsym(lib, "padding");
  if (generate_epwd == NULL || padding == NULL) {
    fprintf(stderr, "epwd_host: %s\n", dlerror());
    goto out;
  }
  *padding = mode; /* for every later call */

  FILE *key_file = fopen(argv[1], "rb");
  if (key_file == NULL) {
    perror(argv[1]);
    goto out;
  }
  const int key_ok = read_text(key_file, key, sizeof key, &len);
  fclose(key_file);
  if (key_ok != 0) {
    fprintf(stderr, "epwd_host: cannot read %s (at most %d bytes)\n", argv[1], MAX_KEY_TEXT - 1);
    goto out;
  }

  if (read_text(stdin, password, sizeof password, &len) != 0 || len > MAX_PASSWORD) {
    fprintf(stderr, "epwd_host: cannot read the password (at most %d bytes)\n", MAX_PASSWORD);
    goto out;
  }
  if (len > 0 && password[len - 1] == '\n') password[--len] = '\0';
  if (len > 0 && password[len - 1] == '\r') password[--len] = '\0';
  if (strlen(password) != len) {
    fprintf(stderr, "epwd_host: the password holds a NUL byte\n");
    goto out;
  }

  char *version = json_version(argv[2]);
  if (version == NULL) {
    fprintf(stderr, "epwd_host: out of memory\n");
    goto out;
  }
  const char *record = generate_epwd(password, key, version);
  free(version);
  if (record == NULL) {
    fprintf(stderr,
            "epwd_host: no record: the key is not a usable RSA SPKI public key of at most 8192 "
            "bits, the password is too long for it, the padding mode is refused, or the "
            "record is too long\n");
    goto out;
  }
  puts(record);
  status = 0;

out:
  explicit_bzero(password, sizeof password);
  dlclose(lib);
  return status;
}
