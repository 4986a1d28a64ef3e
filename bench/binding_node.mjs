// generateEpwd calls per second of wall clock, N calls per thread after
// N / 10 to warm up: the Node.js side of the language packages' benchmark.
// One thread is the synchronous call on the main thread; more are the
// workers of an EpwdPool of that size, kept busy by as many callers as the
// pool takes calls at once.
//   node binding_node.mjs KEY.pem N THREADS   (koffi installed in bindings/node)
import { readFileSync } from 'node:fs';
import { generateEpwd } from '../bindings/node/index.mjs';
import { EpwdPool } from '../bindings/node/pool.mjs';

const password = 'correct horse battery staple';
const key = readFileSync(process.argv[2]);
const n = Number(process.argv[3]);
const threads = Number(process.argv[4]);

async function viaPool(pool, total) {
  let left = total;
  const caller = async () => {
    while (left > 0) {
      --left;
      await pool.generate(password, key, '1');
    }
  };
  await Promise.all(Array.from({ length: threads * 16 }, caller));
}

let spent;
if (threads === 1) {
  for (let i = 0; i < n / 10; ++i) generateEpwd(password, key, '1');
  const begin = process.hrtime.bigint();
  for (let i = 0; i < n; ++i) generateEpwd(password, key, '1');
  spent = process.hrtime.bigint() - begin;
} else {
  const pool = new EpwdPool({ size: threads });
  await viaPool(pool, (n / 10) * threads);
  const begin = process.hrtime.bigint();
  await viaPool(pool, n * threads);
  spent = process.hrtime.bigint() - begin;
  await pool.close();
}
console.log(((n * threads * 1e9) / Number(spent)).toFixed(0));
