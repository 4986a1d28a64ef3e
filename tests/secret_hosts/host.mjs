// The Node.js host of secret_scan.py: PACKAGE_DIR KEY.pem keep|wipe; the
// password on standard input. Records directly and through the pool, and
// calls that a closed pool dropped.
import { readFileSync, readSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import { join } from 'node:path';

const [packageDir, keyFile, mode] = process.argv.slice(2);
const { generateEpwd } = await import(pathToFileURL(join(packageDir, 'index.mjs')));
const { EpwdPool } = await import(pathToFileURL(join(packageDir, 'pool.mjs')));
const key = readFileSync(keyFile);
let password = new Uint8Array(32);
// Straight into the buffer from the descriptor.
if (readSync(0, password) !== password.length) throw new Error('short password');
for (let i = 0; i < 100; i++) generateEpwd(password, key, 1);
const pool = new EpwdPool({ size: 2 });
await Promise.all(Array.from({ length: 100 }, () => pool.generate(password, key, 1)));
await pool.close();
// Calls that a pool closed at once never ran: more than a worker's ring
// holds, sent by message (a key too long for a slot).
const longKey = Buffer.concat([Buffer.from(`${'#'.repeat(5000)}\n`), key]);
const closing = new EpwdPool({ size: 1 });
const dropped = Array.from({ length: 40 }, () => closing.generate(password, longKey, 1).catch(() => undefined));
await closing.close();
await Promise.all(dropped);
if (mode === 'wipe') {
  password.fill(0);
  password = undefined;
}
globalThis.gc();
process.stdout.write('ready\n');
process.stdin.resume();
