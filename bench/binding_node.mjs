// generateEpwd calls per second of wall clock, N calls per thread after
// 10,000 (or N / 10, if more) to warm up: the Node.js side of the language
// packages' benchmark. V8 optimises the pool's code on the main thread only
// after thousands of calls, and N / 10 measured it half-compiled (the deep
// queue at 0.65 of the loop's calls a second after 200 calls, 0.88 after
// 10,000); a server runs warm.
//   node binding_node.mjs KEY.pem N THREADS [DEPTH]   (koffi installed in bindings/node)
// One thread is the synchronous call on the main thread. More are:
//   DEPTH deep (the default): an EpwdPool of THREADS workers with 64
//     callers a worker, so that calls wait in its queue;
//   DEPTH a number: the pool at the concurrency of a server, THREADS × DEPTH
//     callers that each await one call after another; the median time from
//     generate() to its record follows the calls per second, in µs;
//   DEPTH loop: THREADS worker threads calling synchronously, no pool.
import { readFileSync } from 'node:fs';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { generateEpwd } from '../bindings/node/index.mjs';
import { EpwdPool } from '../bindings/node/pool.mjs';

const password = 'correct horse battery staple';

function loop(key, calls) {
  for (let i = 0; i < calls; ++i) generateEpwd(password, key, '1');
}

if (!isMainThread) {
  // A looping worker: warms up, says so, and runs its calls when told.
  const { key, n, warm } = workerData;
  loop(key, warm);
  parentPort.postMessage('ready');
  parentPort.once('message', () => {
    loop(key, n);
    parentPort.postMessage('done');
  });
} else {
  const key = readFileSync(process.argv[2]);
  const n = Number(process.argv[3]);
  const threads = Number(process.argv[4]);
  const depth = process.argv[5] ?? 'deep';
  // Under callgrind the tenth, as the other languages: V8's compiler threads
  // would make the counts of two long warm-ups differ by more than the calls.
  const warm = process.env.ENCRYPT_PASS_BENCH_WARMUP === 'tenth' ? n / 10 : Math.max(n / 10, 10000);
  const now = () => process.hrtime.bigint();
  const message = (worker) => new Promise((resolve) => worker.once('message', resolve));

  // |total| calls of |pool| by |callers| callers; with |times|, the time of
  // each call goes there.
  async function viaPool(pool, callers, total, times) {
    let left = total;
    const caller = async () => {
      while (left > 0) {
        --left;
        const begin = times && now();
        await pool.generate(password, key, '1');
        if (times) times.push(Number(now() - begin));
      }
    };
    await Promise.all(Array.from({ length: callers }, caller));
  }

  let spent;
  const times = [];
  if (threads === 1) {
    loop(key, warm);
    const begin = now();
    loop(key, n);
    spent = now() - begin;
  } else if (depth === 'loop') {
    const workers = Array.from({ length: threads },
      () => new Worker(new URL(import.meta.url), { workerData: { key, n, warm } }));
    await Promise.all(workers.map(message));
    const begin = now();
    const done = Promise.all(workers.map(message));
    for (const worker of workers) worker.postMessage('go');
    await done;
    spent = now() - begin;
    await Promise.all(workers.map((worker) => worker.terminate()));
  } else {
    const pool = new EpwdPool({ size: threads });
    const callers = threads * (depth === 'deep' ? 64 : Number(depth));
    await viaPool(pool, callers, warm * threads);
    const begin = now();
    await viaPool(pool, callers, n * threads, depth === 'deep' ? undefined : times);
    spent = now() - begin;
    await pool.close();
  }
  const rate = ((n * threads * 1e9) / Number(spent)).toFixed(0);
  times.sort((a, b) => a - b);
  console.log(times.length ? `${rate} ${(times[times.length >> 1] / 1000).toFixed(1)}` : rate);
}
