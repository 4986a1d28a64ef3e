// encrypt-pass: the Node.js binding of encrypt_pass, through koffi.
//
//   import { generateEpwd, setPadding, Padding } from 'encrypt-pass';
//   setPadding(Padding.OAEP);
//   const record = generateEpwd('hunter2', publicKeyPem, 7);
//
// The library is loaded by its SONAME, libencrypt_pass.so.1 (Debian's
// libencrypt-pass1, or `cmake --install` then ldconfig), when this module is
// imported; ENCRYPT_PASS_LIBRARY names another file to load instead. The
// import fails with an error naming the file when it cannot be loaded.
//
// generateEpwd is synchronous: koffi copies the record into a JavaScript
// string on the calling thread before the call returns, which is what keeps
// it the caller's own (the record lives in that thread's buffer only until
// the thread calls again). For calls that keep the event loop free, use the
// worker-thread pool of 'encrypt-pass/pool', not koffi's .async (README.md).
import koffi from 'koffi';

export const VERSION = '1.5.0';

// The file this module loads.
export const LIBRARY = process.env.ENCRYPT_PASS_LIBRARY || 'libencrypt_pass.so.1';

// The RSA padding modes (the library's `padding`).
export const Padding = Object.freeze({
  PKCS1: 1, // PKCS#1 v1.5, the default
  NONE: 3, // raw RSA: the password must be exactly the modulus length
  OAEP: 4, // OAEP with SHA-1 and MGF1-SHA-1, empty label
});

// A call of the library that gave no record; |opensslErrors| lists
// OpenSSL's messages for it (it can be empty).
export class EncryptPassError extends Error {
  constructor(message, opensslErrors = []) {
    super(opensslErrors.length ? `${message}: ${opensslErrors.join('; ')}` : message);
    this.name = 'EncryptPassError';
    this.opensslErrors = opensslErrors;
  }
}

let lib;
try {
  lib = koffi.load(LIBRARY);
} catch (error) {
  throw new Error(`encrypt-pass: cannot load ${LIBRARY} (${error.message}). Install the library `
    + '(Debian: libencrypt-pass1), or set ENCRYPT_PASS_LIBRARY to its path.', { cause: error });
}
// Each text is a string (koffi passes its UTF-8) or a NUL-terminated buffer.
const generate = lib.func(
  'const char *generate_epwd(const char *password, const char *public_key, const char *kvnopub)');
const paddingVariable = lib.symbol('padding', 'int');

// OpenSSL's error queue, as the library's calls see it. Their OpenSSL
// functions bind first to what the process already has: a node that carries
// its own OpenSSL exports it, and Debian's links libcrypto itself; only a
// libcrypto of another major version than node's (the library built with
// OpenSSL 4, node with 3) stays the library's own. So both queues are read:
// the process's (Node's crypto's too: an entry left there by a failed call
// would make Node's own crypto calls on this thread fail later with that
// stale error) and the one of the library's own libcrypto. Where both scopes
// find the same function (Debian's node), there is one queue, read once.
const errorQueues = [];
const seen = new Set();
for (const scope of [() => koffi.load(null), () => lib]) {
  try {
    const where = scope();
    const address = koffi.address(where.symbol('ERR_get_error'));
    if (seen.has(address)) continue;
    seen.add(address);
    errorQueues.push({
      get: where.func('unsigned long ERR_get_error()'),
      text: where.func('void ERR_error_string_n(unsigned long e, _Out_ uint8_t *buf, size_t len)'),
    });
  } catch {
    // no OpenSSL in that scope
  }
}

// OpenSSL's messages from this thread's queues, which are left empty. Read
// after a failed call only: a call that makes its record leaves nothing
// there (none was left by any test key, padding mode or password length, on
// Debian's OpenSSL 3.0 and on the one NodeSource's node carries; the tests
// check it), and draining it every time cost one or two FFI calls a record.
function drainErrors() {
  const texts = [];
  for (const { get, text } of errorQueues) {
    for (let code = get(); code !== 0; code = get()) {
      const buffer = Buffer.alloc(256);
      text(code, buffer, buffer.length);
      texts.push(buffer.toString('latin1', 0, buffer.indexOf(0)));
    }
  }
  return texts;
}

// A key or a version as the C text the library reads: the text (a string,
// taken as UTF-8, or bytes) with a NUL after it. A NUL inside would end it
// early, so it is refused. A host passes the same key again and again, so
// each argument keeps the C text of its last value for the next call: a
// string is the same when equal (strings do not change), bytes when their
// content is (a buffer may change between calls), and either check costs
// less than writing the text anew (the key's UTF-8 was a third of the
// package's time in a call). The library only reads it. Never a password's.
class CText {
  constructor(name) {
    this.name = name;
    this.string = undefined;
    this.text = Buffer.from([0]);
    this.bytes = this.text.subarray(0, 0);
  }

  of(value) {
    if (typeof value === 'string') {
      if (value === this.string) return this.text;
      if (value.includes('\0')) throw new TypeError(`encrypt-pass: ${this.name} holds a NUL byte`);
      this.#keep(Buffer.from(value, 'utf8'));
      this.string = value;
      return this.text;
    }
    const bytes = asBuffer(this.name, value);
    if (Buffer.compare(bytes, this.bytes) === 0) return this.text;
    if (bytes.includes(0)) throw new TypeError(`encrypt-pass: ${this.name} holds a NUL byte`);
    this.#keep(bytes);
    return this.text;
  }

  #keep(bytes) {
    const text = Buffer.allocUnsafeSlow(bytes.length + 1);
    bytes.copy(text);
    text[bytes.length] = 0;
    this.text = text;
    this.bytes = text.subarray(0, bytes.length);
    this.string = undefined;
  }
}
const keyText = new CText('publicKey');
const versionText = new CText('kvnopub');

function asBuffer(name, value) {
  if (!(value instanceof Uint8Array)) throw new TypeError(`encrypt-pass: ${name} must be a string or bytes`);
  return value instanceof Buffer ? value : Buffer.from(value.buffer, value.byteOffset, value.length);
}

// The password's C text: the one copy the package makes, in a buffer of this
// thread's that every call reuses (a call is synchronous: one at a time uses
// it) and wipeSecret clears after each. A string's UTF-8 is written straight
// into it. Over an ArrayBuffer of its own, not Buffer.alloc: V8 keeps a small
// typed array made by length inside its own heap, and moves it out the first
// time native code asks for its address (koffi, for the call), leaving the
// bytes it held then behind, where no wipe reaches them (one stray copy of
// the password a call, before).
let secretText = Buffer.from(new ArrayBuffer(256));
let secretUsed = 0;
const utf8 = new TextEncoder();
function secretCText(value) {
  let size;
  if (typeof value === 'string') {
    if (value.includes('\0')) throw new TypeError('encrypt-pass: password holds a NUL byte');
    // A UTF-16 unit is at most 3 bytes of UTF-8: most passwords fit unmeasured.
    if (value.length * 3 >= secretText.length) growSecret(Buffer.byteLength(value, 'utf8'));
    size = utf8.encodeInto(value, secretText).written;
  } else {
    const bytes = asBuffer('password', value);
    if (bytes.includes(0)) throw new TypeError('encrypt-pass: password holds a NUL byte');
    size = bytes.length;
    growSecret(size);
    bytes.copy(secretText);
  }
  secretUsed = size + 1;
  secretText[size] = 0;
  return secretText;
}
// A larger buffer for a longer password; the old one was wiped after its call.
function growSecret(size) {
  if (size + 1 > secretText.length) secretText = Buffer.from(new ArrayBuffer(2 ** Math.ceil(Math.log2(size + 1))));
}
function wipeSecret() {
  // A password's few bytes are zeroed faster by a loop than by fill().
  if (secretUsed > 64) secretText.fill(0, 0, secretUsed);
  else for (let i = 0; i < secretUsed; i++) secretText[i] = 0;
  secretUsed = 0;
}

// Sets the padding mode of every later call in the process (in a worker
// thread too: the library is loaded once per process). The library does not
// synchronise it: set it before the calls that should use it.
export function setPadding(mode) {
  if (!Number.isInteger(mode)) throw new TypeError('encrypt-pass: padding must be an integer');
  koffi.encode(paddingVariable, 'int', mode);
}

// The padding mode of later calls.
export function getPadding() {
  return koffi.decode(paddingVariable, 'int');
}

// The record (a string: one line of JSON) for |password| under the PEM public
// key |publicKey|, with |kvnopub| as the key's version: JSON text copied
// verbatim ('7' a number, '"v7"' a string), or an integer.
export function generateEpwd(password, publicKey, kvnopub) {
  if (Number.isInteger(kvnopub)) kvnopub = String(kvnopub);
  try {
    const record = generate(secretCText(password), keyText.of(publicKey), versionText.of(kvnopub));
    if (record === null) {
      throw new EncryptPassError('encrypt-pass: no record: the key is not a usable RSA public key '
        + 'of at most 8192 bits, the password is too long for it, the padding mode is refused, '
        + 'or the record is too long', drainErrors());
    }
    return record;
  } finally {
    wipeSecret();
  }
}
