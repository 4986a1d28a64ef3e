// epwd_host.mjs: prints the encrypted-password record for a password read
// from standard input, through koffi (an FFI package from npm).
//
//   printf '%s' "$PASSWORD" | node epwd_host.mjs PUBLIC_KEY.pem KEY_VERSION [--oaep]
//
// The library is loaded by its SONAME and bound by name. A KEY_VERSION that is
// a decimal integer is sent as a JSON number, anything else as a JSON string.
// One trailing newline of the password is dropped.
//
// Inside a node that carries its own OpenSSL (the official binaries), the
// library's OpenSSL calls bind to it, not to the system's libcrypto; a node
// that links the system's libcrypto (Debian's) shares that one. The record is
// the same either way.
import { readFileSync } from 'node:fs';
import koffi from 'koffi';

// RSA_PKCS1_OAEP_PADDING: OAEP with SHA-1 and MGF1-SHA-1.
const OAEP = 4;

// KEY_VERSION as a JSON value.
function jsonVersion(version) {
  return /^(0|[1-9][0-9]*)$/.test(version) ? version : JSON.stringify(version);
}

// The bytes of |buffer| with the NUL that C expects after them.
const cString = (buffer) => Buffer.concat([buffer, Buffer.alloc(1)]);

const args = process.argv.slice(2);
const oaep = args.length === 3 && args[2] === '--oaep';
if (args.length !== 2 && !oaep) {
  console.error('usage: node epwd_host.mjs PUBLIC_KEY.pem KEY_VERSION [--oaep] < password');
  process.exit(2);
}

const lib = koffi.load('libencrypt_pass.so.1');
// The record belongs to the library: koffi copies it into a JS string, or
// gives null on failure; nothing is ours to free.
const generateEpwd = lib.func(
  'const char *generate_epwd(const uint8_t *password, const uint8_t *public_key, const char *kvnopub)');
if (oaep) {
  // padding is the library's exported int: every later call uses it.
  koffi.encode(lib.symbol('padding', 'int'), 'int', OAEP);
}

let password = readFileSync(0);
if (password.length > 0 && password[password.length - 1] === 0x0a) {
  password = password.subarray(0, password.length - 1);
}
const passwordBytes = cString(password);
const record = generateEpwd(passwordBytes, cString(readFileSync(args[0])), jsonVersion(args[1]));
passwordBytes.fill(0);
if (record === null) {
  console.error('epwd_host.mjs: no record: the key is not a usable RSA SPKI public key of at most '
      + '8192 bits, the password is too long for it, the padding mode is refused, or the record '
      + 'is too long');
  process.exit(1);
}
console.log(record);
