// Thousands of concurrent requests through the worker-thread pool of the
// Node example: each record must carry its own version and decrypt (Node's
// crypto, OAEP) to its own password. ENCRYPT_PASS_TEST_KEYS names the keys.
import { constants, privateDecrypt } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { EpwdPool } from '../examples/node/epwd_pool.mjs';

const keys = process.env.ENCRYPT_PASS_TEST_KEYS;
const publicKey = readFileSync(join(keys, 'rsa2048.pub.pem'), 'utf8');
const privateKey = readFileSync(join(keys, 'rsa2048.pem'));
const requests = 6000;
const workers = 8;

const pool = new EpwdPool({ size: workers, oaep: true });
const results = await Promise.all(Array.from({ length: requests }, (_, i) =>
  pool.generate(`request ${i}`, publicKey, `"r${i}"`).then((record) => [i, record])));
await pool.close();

let wrong = 0;
for (const [i, text] of results) {
  let why = null;
  try {
    const record = JSON.parse(text);
    const password = privateDecrypt(
      { key: privateKey, padding: constants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha1' },
      Buffer.from(record.enc_base64, 'base64')).toString();
    if (record.kvnopub !== `r${i}`) why = `another request's record: ${text}`;
    else if (password !== `request ${i}`) why = `decrypts to ${password}`;
  } catch (error) {
    why = `${error.message}: ${text}`;
  }
  if (why !== null) {
    if (wrong === 0) console.error(`request ${i}: ${why}`);
    ++wrong;
  }
}
// One refusal comes back as a rejected promise.
const refusal = new EpwdPool({ size: 1 });
const refused = await refusal.generate('pw', 'not a key', '1').then(() => false, () => true);
await refusal.close();

console.log(`${requests} concurrent requests on ${workers} worker threads: ${wrong} records wrong`);
if (!refused) console.log('FAIL: a text that is no key gave a record');
process.exit(wrong === 0 && refused ? 0 : 1);
