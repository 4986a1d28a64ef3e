// The encrypt-pass module against the library it loads: records parsed by
// JSON.parse and decrypted by Node's crypto (OAEP), synchronously and
// through the worker-thread pool. The key pair is made at test time
// (TEST-ONLY).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { constants, generateKeyPairSync, privateDecrypt } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import koffi from 'koffi';
import {
  EncryptPassError, LIBRARY, Padding, VERSION, generateEpwd, getPadding, setPadding,
} from 'encrypt-pass';
import { EpwdPool, PoolClosedError, PoolQueueFullError } from 'encrypt-pass/pool';

const { publicKey, privateKey } = generateKeyPairSync('rsa', {
  modulusLength: 2048,
  publicKeyEncoding: { type: 'spki', format: 'pem' },
  privateKeyEncoding: { type: 'pkcs8', format: 'pem' },
});

// Node's crypto refuses PKCS#1 v1.5 decryption on some releases: OAEP only.
const decrypt = (record) => privateDecrypt(
  { key: privateKey, padding: constants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha1' },
  Buffer.from(JSON.parse(record).enc_base64, 'base64')).toString();

test('records decrypt and carry the version given', () => {
  setPadding(Padding.OAEP);
  assert.equal(getPadding(), Padding.OAEP);
  for (const [password, kvnopub, version] of [
    ['hunter2', 7, 7], [Buffer.from('été'), '"v7"', 'v7'], ['x'.repeat(214), '0', 0]]) {
    const record = generateEpwd(password, publicKey, kvnopub);
    const fields = JSON.parse(record);
    assert.deepEqual(Object.keys(fields), ['base64_size', 'cipher_size', 'enc_base64', 'kvnopub']);
    assert.equal(fields.cipher_size, 256);
    assert.equal(fields.kvnopub, version);
    assert.equal(decrypt(record), password.toString());
  }
  // The key as bytes, as readFileSync gives it.
  assert.equal(decrypt(generateEpwd('pw', Buffer.from(publicKey), 1)), 'pw');
});

test('each call encrypts under its own key and version, not the last call\'s', () => {
  setPadding(Padding.OAEP);
  // The package keeps the C text of the last key and version: each call here
  // differs from the one before in one text, or in its form only. The other
  // key is as long as the first, in PEM too.
  const other = generateKeyPairSync('rsa', {
    modulusLength: 2048,
    publicKeyEncoding: { type: 'spki', format: 'pem' },
    privateKeyEncoding: { type: 'pkcs8', format: 'pem' },
  });
  const decryptWith = (key, record) => privateDecrypt(
    { key, padding: constants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha1' },
    Buffer.from(JSON.parse(record).enc_base64, 'base64')).toString();
  const bytes = (text) => new TextEncoder().encode(text);
  const calls = [
    [publicKey, privateKey, 1, 1],
    [publicKey, privateKey, '"v"', 'v'],
    [other.publicKey, other.privateKey, '"v"', 'v'],
    [Buffer.from(other.publicKey), other.privateKey, 2, 2],
    [Buffer.from(publicKey), privateKey, 2, 2],
    [bytes(publicKey), privateKey, Buffer.from('3'), 3],
    [bytes(other.publicKey), other.privateKey, bytes('"\u00e9"'), '\u00e9'],
    [other.publicKey, other.privateKey, '"\u00e9"', '\u00e9'],
    [publicKey, privateKey, 4, 4],
  ];
  for (const [i, [key, decryptKey, kvnopub, version]] of calls.entries()) {
    const record = generateEpwd(`call ${i}`, key, kvnopub);
    assert.equal(JSON.parse(record).kvnopub, version, `call ${i}`);
    assert.equal(decryptWith(decryptKey, record), `call ${i}`);
  }
});

test('a call that succeeds leaves OpenSSL\'s error queue empty', () => {
  // The package reads the queue after a failed call only, which holds while
  // a record leaves nothing there, for every key and padding. Both queues:
  // the process's and that of the library's own libcrypto.
  const queues = [koffi.load(null), koffi.load(LIBRARY)].map((scope) => ({
    peek: scope.func('unsigned long ERR_peek_error()'),
    clear: scope.func('void ERR_clear_error()'),
  }));
  const e3 = generateKeyPairSync('rsa', {
    modulusLength: 2048, publicExponent: 3, publicKeyEncoding: { type: 'spki', format: 'pem' },
  }).publicKey;
  const small = generateKeyPairSync('rsa', {
    modulusLength: 1024, publicKeyEncoding: { type: 'spki', format: 'pem' },
  }).publicKey;
  // Each key with its modulus length in bytes.
  const keys = [
    ['the key', publicKey, 256],
    ['e = 3', e3, 256],
    ['1024 bits', small, 128],
    ['text before the block', `a comment\n${publicKey}`, 256],
    ['another block before', `${privateKey}${publicKey}`, 256],
    ['CRLF lines', publicKey.replace(/\n/g, '\r\n'), 256],
  ];
  try {
    for (const [name, key, bytes] of keys) {
      for (const [mode, password] of [[Padding.PKCS1, 'pw'], [Padding.OAEP, 'pw'],
        [Padding.NONE, `\x01${'x'.repeat(bytes - 1)}`]]) {
        setPadding(mode);
        for (const { clear } of queues) clear();
        assert.equal(JSON.parse(generateEpwd(password, key, 1)).cipher_size, bytes);
        for (const { peek } of queues) assert.equal(peek(), 0, `${name}, padding ${mode}`);
      }
    }
  } finally {
    setPadding(Padding.OAEP);
  }
});

test('the README\'s example', async (t) => {
  // As written, in a folder that holds its key file.
  const folder = mkdtempSync(join(tmpdir(), 'encrypt-pass-readme-'));
  writeFileSync(join(folder, 'server.pub.pem'), publicKey);
  const here = process.cwd();
  process.chdir(folder);
  t.after(() => {
    process.chdir(here);
    rmSync(folder, { recursive: true });
  });

  const publicKeyPem = readFileSync('server.pub.pem');     // bytes, or a string
  setPadding(Padding.OAEP);                                // every later call, process-wide
  const record = generateEpwd('hunter2', publicKeyPem, 7); // synchronous, a string

  const pool = new EpwdPool({ size: 4, maxQueue: 1000 });  // worker threads
  t.after(() => pool.close());
  const later = await pool.generate('hunter2', publicKeyPem, 7, { signal: AbortSignal.timeout(5000) });
  await pool.close();

  for (const text of [record, later]) {
    assert.equal(JSON.parse(text).kvnopub, 7);
    assert.equal(decrypt(text), 'hunter2');
  }
});

test('failures throw', () => {
  setPadding(Padding.OAEP);
  assert.throws(() => generateEpwd('pw', 'not a key', 1), EncryptPassError);
  // Too long for OAEP with a 2048-bit key: OpenSSL says why, and its queue
  // is left empty for Node's own crypto on this thread.
  assert.throws(() => generateEpwd('x'.repeat(215), publicKey, 1),
    (error) => error instanceof EncryptPassError && error.opensslErrors.length > 0);
  assert.equal(decrypt(generateEpwd('after', publicKey, 1)), 'after');
  // Longer than the package's first buffer for it: a larger one, and then
  // the next password is whole again.
  assert.throws(() => generateEpwd('y'.repeat(300), publicKey, 1), EncryptPassError);
  assert.equal(decrypt(generateEpwd(new TextEncoder().encode('short'), publicKey, 1)), 'short');
  assert.throws(() => generateEpwd('p\0w', publicKey, 1), TypeError);
  assert.throws(() => generateEpwd('pw', publicKey, '1\0'), TypeError);
  assert.throws(() => generateEpwd('pw', `${publicKey}\0tail`, 1), TypeError);
  assert.throws(() => generateEpwd('pw', Buffer.from(`${publicKey}\0tail`), 1), TypeError);
  // A key buffer changed between calls is read anew.
  const changing = Buffer.from(publicKey);
  assert.equal(decrypt(generateEpwd('pw', changing, 1)), 'pw');
  changing.fill('A');
  assert.throws(() => generateEpwd('pw', changing, 1), EncryptPassError);
  assert.throws(() => generateEpwd(null, publicKey, 1), TypeError);
  setPadding(99);
  try {
    assert.throws(() => generateEpwd('pw', publicKey, 1), EncryptPassError);
  } finally {
    setPadding(Padding.OAEP);
  }
});

test('the pool gives every request its own record', async () => {
  const requests = 3000;
  const pool = new EpwdPool({ size: 8, padding: Padding.OAEP });
  try {
    // A busy pool sends calls to a worker several at a time: a failing one
    // among them (every 100th, with no key) fails alone.
    const outcomes = await Promise.allSettled(Array.from({ length: requests },
      (_, i) => pool.generate(`request ${i}`, i % 100 === 99 ? 'not a key' : publicKey, `"r${i}"`)));
    const wrong = outcomes.filter(({ status, value, reason }, i) => (i % 100 === 99
      ? !(reason instanceof EncryptPassError)
      : status !== 'fulfilled' || JSON.parse(value).kvnopub !== `r${i}` || decrypt(value) !== `request ${i}`));
    console.log(`${requests} concurrent requests on 8 worker threads: ${wrong.length} not the caller's`);
    assert.deepEqual(wrong, []);
    await assert.rejects(pool.generate('pw', 'not a key', 1), EncryptPassError);
    await assert.rejects(pool.generate('p\0w', publicKey, 1), TypeError);
  } finally {
    await pool.close();
  }
});

test('the pool takes every text a call takes, long or in bytes', async () => {
  const pool = new EpwdPool({ size: 2, padding: Padding.OAEP });
  try {
    // What fits the memory a worker shares with the main thread goes there;
    // the rest (a key behind 5,000 bytes of text that PEM skips, a version in
    // bytes, a password longer than any key takes) by message, and errors
    // come back by message. One after another and all at once.
    const longKey = `${'#'.repeat(5000)}\n${publicKey}`;
    const cases = [
      ['short', publicKey, 1, 1],
      [Buffer.from('bytes'), Buffer.from(publicKey), '"v"', 'v'],
      ['long key', longKey, 2, 2],
      [Buffer.from('long key, bytes'), Buffer.from(longKey), 3, 3],
      ['bytes version', publicKey, Buffer.from('"\u00e9"'), '\u00e9'],
      ['x'.repeat(5000), publicKey, 4, EncryptPassError],
      ['pw', publicKey, '9'.repeat(1700), EncryptPassError],
      ['pw', 'not a key', 5, EncryptPassError],
      [null, publicKey, 6, TypeError],
      ['pw', publicKey, 1.5, TypeError],
    ];
    for (const together of [false, true]) {
      const calls = [];
      for (const [password, key, kvnopub] of cases) {
        const call = pool.generate(password, key, kvnopub);
        calls.push(call);
        if (!together) await call.catch(() => undefined);
      }
      const outcomes = await Promise.allSettled(calls);
      for (const [i, [password, , , expected]] of cases.entries()) {
        const { value, reason } = outcomes[i];
        if (typeof expected === 'function') assert.ok(reason instanceof expected, `case ${i}: ${reason}`);
        else {
          assert.equal(JSON.parse(value).kvnopub, expected);
          assert.equal(decrypt(value), password.toString());
        }
      }
    }
  } finally {
    await pool.close();
  }
});

test('the memory the pool shares with its workers holds no password once its calls are done', async () => {
  const pool = new EpwdPool({ size: 3, padding: Padding.OAEP });
  try {
    const secret = 'shared-memory secret';
    const records = await Promise.all(Array.from({ length: 200 }, (_, i) => pool.generate(
      i % 2 ? `${secret} ${i}` : Buffer.from(`${secret} ${i}`), publicKey, i)));
    records.forEach((record, i) => assert.equal(decrypt(record), `${secret} ${i}`));
    assert.equal(pool.workers.size, 3);
    for (const { data } of pool.workers) assert.equal(data.indexOf(secret), -1);
  } finally {
    await pool.close();
  }
});

test('the pool starts a worker for each core the process may use', () => {
  // One core, under taskset: the machine's other cores are not the pool's.
  const probe = spawnSync('taskset', ['-c', '0', process.execPath, '--input-type=module', '-e', `
    import { EpwdPool } from 'encrypt-pass/pool';
    const pool = new EpwdPool();
    console.log(pool.workers.size);
    await pool.close();`], { encoding: 'utf8' });
  assert.equal(probe.status, 0, probe.stderr);
  assert.equal(probe.stdout.trim(), '1');
});

test('close settles every call, and later calls reject', async () => {
  const pool = new EpwdPool({ size: 2, padding: Padding.OAEP });
  const calls = Array.from({ length: 200 }, (_, i) => pool.generate(`close ${i}`, publicKey, i));
  const settled = Promise.allSettled(calls);
  const rings = [...pool.workers].map(({ data }) => data);
  await pool.close();
  // The calls the workers had not made leave no password behind.
  for (const data of rings) assert.equal(data.indexOf('close '), -1);
  const outcomes = await Promise.race([settled,
    new Promise((_, reject) => setTimeout(() => reject(new Error('calls left unsettled')), 5000))]);
  for (const [i, outcome] of outcomes.entries()) {
    if (outcome.status === 'fulfilled') assert.equal(decrypt(outcome.value), `close ${i}`);
    else assert.ok(outcome.reason instanceof PoolClosedError, outcome.reason);
  }
  assert.ok(outcomes.some(({ status }) => status === 'rejected'));
  await assert.rejects(pool.generate('pw', publicKey, 1), PoolClosedError);
});

test('a pool closed while its workers still load ends them, the process unharmed', async () => {
  // A worker ended while koffi's native module loaded aborted the process:
  // closed at once and at each moment of the first few tens of milliseconds.
  for (let wait = 0; wait < 30; wait += 3) {
    const pool = new EpwdPool({ size: 4 });
    await new Promise((resolve) => setTimeout(resolve, wait));
    await pool.close();
    await assert.rejects(pool.generate('pw', publicKey, 1), PoolClosedError);
  }
});

test('a worker that dies fails only its own calls and is replaced', async () => {
  const pool = new EpwdPool({ size: 2, padding: Padding.OAEP });
  try {
    const calls = Array.from({ length: 8 }, (_, i) => pool.generate(`die ${i}`, publicKey, i));
    const [doomed] = pool.workers;
    const doomedCalls = new Set(doomed.calls.values());
    await doomed.worker.terminate();
    const outcomes = await Promise.allSettled(calls);
    assert.equal(pool.workers.size, 2);
    assert.ok(!pool.workers.has(doomed));
    for (const [i, outcome] of outcomes.entries()) {
      if (outcome.status === 'fulfilled') assert.equal(decrypt(outcome.value), `die ${i}`);
      else assert.match(outcome.reason.message, /a pool worker ended/);
    }
    assert.equal(outcomes.filter(({ status }) => status === 'rejected').length, doomedCalls.size);
    assert.equal(doomed.data.indexOf('die '), -1);
    const after = await Promise.all(Array.from({ length: 20 }, (_, i) => pool.generate(`after ${i}`, publicKey, i)));
    after.forEach((record, i) => assert.equal(decrypt(record), `after ${i}`));
  } finally {
    await pool.close();
  }
});

test('the queue is bounded and a call takes an AbortSignal', async () => {
  const pool = new EpwdPool({ size: 1, maxQueue: 2, padding: Padding.OAEP });
  try {
    // Calls until the worker is full and two wait: the next is refused at once.
    const taken = [];
    while (pool.queue.length < 2) taken.push(pool.generate(`q ${taken.length}`, publicKey, 1));
    assert.ok(taken.length > 2);
    await assert.rejects(pool.generate('one too many', publicKey, 1), PoolQueueFullError);
    (await Promise.all(taken)).forEach((record, i) => assert.equal(decrypt(record), `q ${i}`));

    await assert.rejects(pool.generate('pw', publicKey, 1, { signal: AbortSignal.abort() }),
      { name: 'AbortError' });
    // A waiting call that is aborted leaves the queue; the others are made.
    const controller = new AbortController();
    const calls = [];
    while (pool.queue.length < 1) calls.push(pool.generate(`a ${calls.length}`, publicKey, 1));
    const aborted = pool.generate('aborted', publicKey, 1, { signal: controller.signal });
    controller.abort();
    await assert.rejects(aborted, { name: 'AbortError' });
    assert.equal(pool.queue.length, 1);
    (await Promise.all(calls)).forEach((record, i) => assert.equal(decrypt(record), `a ${i}`));
  } finally {
    await pool.close();
  }
});

test('a password in bytes stays the caller\'s', async () => {
  const password = new TextEncoder().encode('bytes password');
  assert.equal(decrypt(generateEpwd(password, publicKey, 1)), 'bytes password');
  const pool = new EpwdPool({ size: 1, padding: Padding.OAEP });
  try {
    assert.equal(decrypt(await pool.generate(password, publicKey, 1)), 'bytes password');
  } finally {
    await pool.close();
  }
  assert.equal(new TextDecoder().decode(password), 'bytes password');
});

test('the pool copies a call\'s bytes before generate() returns', async () => {
  // One worker: calls beyond its ring of 16 wait in the pool's queue, and a
  // long key sends some by message. The caller overwrites every buffer as
  // soon as each call returns; each record is still of what it was given.
  const pool = new EpwdPool({ size: 1, padding: Padding.OAEP });
  try {
    const longKey = `${'#'.repeat(5000)}\n${publicKey}`;
    const calls = Array.from({ length: 40 }, (_, i) => {
      const password = Buffer.from(`queued ${i}`);
      const key = Buffer.from(i % 3 ? publicKey : longKey);
      const version = Buffer.from(String(i));
      const call = pool.generate(password, key, version);
      for (const bytes of [password, key, version]) bytes.fill(0x41);
      return call;
    });
    for (const [i, record] of (await Promise.all(calls)).entries()) {
      assert.equal(JSON.parse(record).kvnopub, i);
      assert.equal(decrypt(record), `queued ${i}`);
    }
  } finally {
    await pool.close();
  }
});

test('version and library', () => {
  const manifest = JSON.parse(readFileSync(new URL('../package.json', import.meta.url)));
  assert.equal(VERSION, manifest.version);
  assert.equal(LIBRARY, process.env.ENCRYPT_PASS_LIBRARY || 'libencrypt_pass.so.1');
  const done = spawnSync(process.execPath, ['-e', "import('encrypt-pass')"], {
    cwd: new URL('..', import.meta.url),
    env: { ...process.env, ENCRYPT_PASS_LIBRARY: '/nonexistent/libencrypt_pass.so.1' },
    encoding: 'utf8',
  });
  assert.notEqual(done.status, 0);
  assert.match(done.stderr, /encrypt-pass: cannot load \/nonexistent\/libencrypt_pass\.so\.1/);
  assert.match(done.stderr, /libencrypt-pass1/);
});
