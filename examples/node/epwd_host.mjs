// epwd_host.mjs: prints the encrypted-password record for a password read
// from standard input, through the encrypt-pass package (bindings/node).
//
//   printf '%s' hunter2 | node epwd_host.mjs PUBLIC_KEY.pem KEY_VERSION \
//       [--padding pkcs1|oaep|none]
//
// A KEY_VERSION that is a decimal integer is sent as a JSON number, anything
// else as a JSON string. One trailing newline of the password is dropped.
// --padding is encrypt-pass's: pkcs1 (the default), oaep (OAEP with SHA-1) or
// none (raw RSA: a password exactly as long as the key).
//
// Inside a node that carries its own OpenSSL (the official binaries), the
// library's OpenSSL calls bind to it, not to the system's libcrypto; a node
// that links the system's libcrypto (Debian's) shares that one. The record is
// the same either way.
import { readFileSync } from 'node:fs';
import { Padding, generateEpwd, setPadding } from 'encrypt-pass';

// The padding modes that --padding names.
const PADDINGS = { pkcs1: Padding.PKCS1, oaep: Padding.OAEP, none: Padding.NONE };

// KEY_VERSION as a JSON value.
function jsonVersion(version) {
  return /^(0|[1-9][0-9]*)$/.test(version) ? version : JSON.stringify(version);
}

const args = process.argv.slice(2);
const mode = args.length === 2 ? 'pkcs1'
  : args.length === 4 && args[2] === '--padding' ? args[3]
  : '';
if (!Object.hasOwn(PADDINGS, mode)) {
  console.error('usage: node epwd_host.mjs PUBLIC_KEY.pem KEY_VERSION [--padding pkcs1|oaep|none]'
    + ' < password');
  process.exit(2);
}
setPadding(PADDINGS[mode]);

let password = readFileSync(0);
if (password.length > 0 && password[password.length - 1] === 0x0a) {
  password = password.subarray(0, password.length - 1);
}
try {
  console.log(generateEpwd(password, readFileSync(args[0]), jsonVersion(args[1])));
} catch (error) {
  console.error(`epwd_host.mjs: ${error.message}`);
  process.exit(1);
} finally {
  password.fill(0);
}
