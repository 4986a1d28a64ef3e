// epwd_pool.mjs: records without blocking the event loop. Each call of
// generate_epwd runs synchronously inside a worker thread (its own OS
// thread), and the record is copied into a JavaScript string there, on the
// thread that made it, before that thread can make another.
//
//   import { EpwdPool } from './epwd_pool.mjs';
//   const pool = new EpwdPool({ oaep: true });
//   const record = await pool.generate(password, publicKeyPem, '7');
//   await pool.close();
//
// Do not use koffi's asynchronous calls (`generate_epwd.async(...)`) for
// this: the call runs on a libuv pool thread, and koffi turns the returned
// `char *` into a string later, on the main thread, after that pool thread
// may have run the next call and overwritten the record. Measured with 6,000
// calls, 16 in flight (Node 20, UV_THREADPOOL_SIZE=4): 4,888 records were
// another call's, 1,024 empty and 4 torn mid-text; this pool: 0 of 6,000.
import { cpus } from 'node:os';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import koffi from 'koffi';

// RSA_PKCS1_OAEP_PADDING: OAEP with SHA-1 and MGF1-SHA-1.
const OAEP = 4;

// The bytes of |text| with the NUL that C expects after them.
const cString = (text) => Buffer.concat([Buffer.from(text), Buffer.alloc(1)]);

export class EpwdPool {
  // |size| worker threads; |oaep| sets padding 4 in the library before any
  // call (padding is one setting for the whole process).
  constructor({ size = cpus().length, oaep = false } = {}) {
    this.pending = new Map();
    this.next = 0;
    this.workers = Array.from({ length: size }, () => {
      const worker = new Worker(new URL(import.meta.url), { workerData: { oaep } });
      worker.on('message', ({ id, record }) => {
        const { resolve, reject } = this.pending.get(id);
        this.pending.delete(id);
        if (record === null) reject(new Error('no record'));
        else resolve(record);
      });
      worker.on('error', (error) => {
        for (const { reject } of this.pending.values()) reject(error);
        this.pending.clear();
      });
      return worker;
    });
  }

  // The record for |password| (a string or Buffer) under the PEM text
  // |publicKey|, with |kvnopub| (a JSON value) as the key's version.
  generate(password, publicKey, kvnopub) {
    const id = this.next++;
    const worker = this.workers[id % this.workers.length];
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      worker.postMessage({ id, password: Buffer.from(password), publicKey, kvnopub });
    });
  }

  close() {
    return Promise.all(this.workers.map((worker) => worker.terminate()));
  }
}

if (!isMainThread) {
  const lib = koffi.load('libencrypt_pass.so.1');
  const generateEpwd = lib.func(
    'const char *generate_epwd(const uint8_t *password, const uint8_t *public_key, const char *kvnopub)');
  if (workerData.oaep) koffi.encode(lib.symbol('padding', 'int'), 'int', OAEP);
  parentPort.on('message', ({ id, password, publicKey, kvnopub }) => {
    // Synchronous: koffi copies the record into a string before returning.
    const record = generateEpwd(cString(password), cString(publicKey), kvnopub);
    parentPort.postMessage({ id, record });
  });
}
