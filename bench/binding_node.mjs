// generateEpwd calls per second of wall clock, N calls per thread after the
// main thread's warm-up: the Node.js side of the language packages'
// benchmark (bench/README.md).
//   node binding_node.mjs KEY.pem N THREADS [DEPTH]   (koffi installed in bindings/node)
// One thread is the synchronous call on the main thread. More are THREADS
// new worker threads calling synchronously in a loop; or, with DEPTH, an
// EpwdPool of THREADS workers at the concurrency of a server: THREADS × DEPTH
// callers that each await one call after another, N × THREADS calls in all,
// the median time from generate() to its record following the calls per
// second, in µs. Each worker is a V8 isolate of its own, which compiles its
// code itself: the first calls of new workers include that.
import { readFileSync } from 'node:fs';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { generateEpwd } from '../bindings/node/index.mjs';
import { EpwdPool } from '../bindings/node/pool.mjs';

const password = 'correct horse battery staple';

function loop(key, calls) {
  for (let i = 0; i < calls; ++i) generateEpwd(password, key, '1');
}

if (!isMainThread) {
  // A looping worker: says it is up, and runs its calls when told.
  const { key, n } = workerData;
  parentPort.postMessage('ready');
  parentPort.once('message', () => {
    loop(key, n);
    parentPort.postMessage('done');
  });
} else {
  const key = readFileSync(process.argv[2]);
  const n = Number(process.argv[3]);
  const threads = Number(process.argv[4]);
  const depth = process.argv[5];
  const given = process.env.ENCRYPT_PASS_BENCH_WARMUP ?? '';
  const warm = given === 'tenth' ? Math.floor(n / 10) : Number(given || 20000);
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

  loop(key, warm);
  let spent;
  const times = [];
  if (threads === 1) {
    const begin = now();
    loop(key, n);
    spent = now() - begin;
  } else if (depth === undefined) {
    const workers = Array.from({ length: threads },
      () => new Worker(new URL(import.meta.url), { workerData: { key, n } }));
    await Promise.all(workers.map(message));
    const begin = now();
    const done = Promise.all(workers.map(message));
    for (const worker of workers) worker.postMessage('go');
    await done;
    spent = now() - begin;
    await Promise.all(workers.map((worker) => worker.terminate()));
  } else {
    const pool = new EpwdPool({ size: threads });
    const callers = threads * Number(depth);
    // One call a worker, so that every worker is up before the clock runs.
    await viaPool(pool, threads, threads);
    const begin = now();
    await viaPool(pool, callers, n * threads, times);
    spent = now() - begin;
    await pool.close();
  }
  const rate = ((n * threads * 1e9) / Number(spent)).toFixed(0);
  times.sort((a, b) => a - b);
  console.log(times.length ? `${rate} ${(times[times.length >> 1] / 1000).toFixed(1)}` : rate);
}
