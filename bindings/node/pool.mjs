// encrypt-pass/pool: records without blocking the event loop.
//
//   import { EpwdPool } from 'encrypt-pass/pool';
//   const pool = new EpwdPool({ padding: Padding.OAEP });
//   const record = await pool.generate(password, publicKeyPem, 7);
//   await pool.close();
//
// Each call runs synchronously inside a worker thread (its own OS thread),
// and the record is copied into a JavaScript string there, on the thread
// that made it, before that thread can make another. koffi's asynchronous
// calls are not used: they run the call on a libuv pool thread and turn the
// returned text into a string later, on the main thread, after that pool
// thread may have made the next call's record (README.md).
import { cpus } from 'node:os';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { EncryptPassError, generateEpwd, setPadding } from './index.mjs';

export class EpwdPool {
  // |size| worker threads. |padding|, when given, is set before any call:
  // it is one setting for the whole process, main thread included.
  constructor({ size = cpus().length, padding } = {}) {
    if (padding !== undefined) setPadding(padding);
    this.pending = new Map();
    this.next = 0;
    this.workers = Array.from({ length: size }, () => {
      const worker = new Worker(new URL(import.meta.url), { workerData: { encryptPassPool: true } });
      worker.on('message', ({ id, record, error }) => {
        const { resolve, reject } = this.pending.get(id);
        this.pending.delete(id);
        if (error === undefined) resolve(record);
        else if (error.name === 'EncryptPassError') {
          reject(Object.assign(new EncryptPassError(''), error));
        }
        else reject(new TypeError(error.message));
      });
      worker.on('error', (error) => {
        for (const { reject } of this.pending.values()) reject(error);
        this.pending.clear();
      });
      return worker;
    });
  }

  // The record, as generateEpwd gives it, in a promise.
  generate(password, publicKey, kvnopub) {
    const id = this.next++;
    const worker = this.workers[id % this.workers.length];
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      worker.postMessage({ id, password, publicKey, kvnopub });
    });
  }

  close() {
    return Promise.all(this.workers.map((worker) => worker.terminate()));
  }
}

if (!isMainThread && workerData?.encryptPassPool) {
  parentPort.on('message', ({ id, password, publicKey, kvnopub }) => {
    try {
      parentPort.postMessage({ id, record: generateEpwd(password, publicKey, kvnopub) });
    } catch (error) {
      parentPort.postMessage({
        id, error: { name: error.name, message: error.message, opensslErrors: error.opensslErrors },
      });
    }
  });
}
