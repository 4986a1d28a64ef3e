// encrypt-pass/pool: records without blocking the event loop.
//
//   import { EpwdPool } from 'encrypt-pass/pool';
//   const pool = new EpwdPool({ padding: Padding.OAEP });
//   const record = await pool.generate(password, publicKeyPem, 7, { signal });
//   await pool.close();
//
// Each call runs synchronously inside a worker thread (its own OS thread),
// and the record is copied into a JavaScript string there, on the thread
// that made it, before that thread can make another. koffi's asynchronous
// calls are not used: they run the call on a libuv pool thread and turn the
// returned text into a string later, on the main thread, after that pool
// thread may have made the next call's record (README.md).
//
// Every call settles: with its record, its error, an AbortError when its
// signal fires first, a PoolQueueFullError when maxQueue calls are waiting
// already, or a PoolClosedError when close() comes before its record. A
// worker that dies fails only its own calls and is replaced.
import { cpus } from 'node:os';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { EncryptPassError, generateEpwd, setPadding } from './index.mjs';

// A worker holds at most twelve calls, and they go to it up to four in a
// message: a message costs the main thread about as much as a few records
// cost a worker, so with one call a message the workers of a busy pool
// waited for the main thread. A worker takes a message while it has room for
// four more, so that it keeps eight or more to work on while its answers
// travel back and the next message comes. A call that finds a worker with
// room goes at once, alone; while every worker is full, calls wait in the
// pool's queue and leave together when a worker answers.
const IN_FLIGHT_PER_WORKER = 12;
const CALLS_PER_MESSAGE = 4;

// close() came before the call's record.
export class PoolClosedError extends Error {
  constructor(message = 'encrypt-pass: the pool is closed: the call did not run') {
    super(message);
    this.name = 'PoolClosedError';
  }
}

// maxQueue calls were waiting already: this one was not taken.
export class PoolQueueFullError extends Error {
  constructor(maxQueue) {
    super(`encrypt-pass: the pool's queue is full (${maxQueue} calls waiting): try again later`);
    this.name = 'PoolQueueFullError';
  }
}

function abortError(signal) {
  return signal.reason instanceof Error ? signal.reason
    : Object.assign(new Error('encrypt-pass: the call was aborted'), { name: 'AbortError' });
}

export class EpwdPool {
  // |size| worker threads. |padding|, when given, is set before any call:
  // it is one setting for the whole process, main thread included.
  // |maxQueue| calls may wait for a worker; one more rejects at once.
  constructor({ size = cpus().length, padding, maxQueue = 8192 } = {}) {
    if (!Number.isInteger(size) || size < 1) throw new TypeError('encrypt-pass: size must be a positive integer');
    if (!Number.isInteger(maxQueue) || maxQueue < 0) {
      throw new TypeError('encrypt-pass: maxQueue must be an integer, 0 or more');
    }
    if (padding !== undefined) setPadding(padding);
    this.maxQueue = maxQueue;
    this.queue = [];
    this.nextId = 0;
    this.closed = false;
    this.workers = new Set();
    for (let i = 0; i < size; i++) this.#spawn();
  }

  // The record, as generateEpwd gives it, in a promise. A Uint8Array password
  // travels to the worker in a buffer of the pool's own, wiped there after the
  // call: the caller's may be wiped as soon as this returns.
  generate(password, publicKey, kvnopub, { signal } = {}) {
    if (this.closed) return Promise.reject(new PoolClosedError());
    if (signal?.aborted) return Promise.reject(abortError(signal));
    if (this.queue.length >= this.maxQueue && !this.#idleWorker()) {
      return Promise.reject(new PoolQueueFullError(this.maxQueue));
    }
    return new Promise((resolve, reject) => {
      const call = { id: this.nextId++, password, publicKey, kvnopub, resolve, reject, signal };
      if (signal) {
        call.onAbort = () => {
          const waiting = this.queue.indexOf(call);
          if (waiting >= 0) this.queue.splice(waiting, 1);
          this.#settle(call, abortError(signal));
        };
        signal.addEventListener('abort', call.onAbort, { once: true });
      }
      this.queue.push(call);
      this.#dispatch();
    });
  }

  // Ends the workers. Every call not yet answered rejects with a
  // PoolClosedError, and so does every later call.
  close() {
    this.closed = true;
    for (const call of this.queue.splice(0)) this.#settle(call, new PoolClosedError());
    const workers = [...this.workers];
    this.workers.clear();
    for (const entry of workers) {
      for (const call of entry.calls.values()) {
        this.#settle(call, new PoolClosedError('encrypt-pass: the pool was closed before the call finished'));
      }
      entry.calls.clear();
    }
    return Promise.all(workers.map(({ worker }) => worker.terminate())).then(() => undefined);
  }

  #spawn() {
    const entry = {
      worker: new Worker(new URL(import.meta.url), { workerData: { encryptPassPool: true } }),
      calls: new Map(),
    };
    entry.worker.on('message', (results) => {
      for (const { id, record, error } of results) {
        const call = entry.calls.get(id);
        entry.calls.delete(id);
        if (!call) continue;
        if (error === undefined) this.#settle(call, undefined, record);
        else if (error.name === 'EncryptPassError') {
          this.#settle(call, Object.assign(new EncryptPassError(''), error));
        } else this.#settle(call, new TypeError(error.message));
      }
      this.#dispatch();
    });
    // A worker that fails or ends on its own fails its own calls alone, and
    // another takes its place.
    const lost = (error) => {
      if (!this.workers.delete(entry)) return;
      for (const call of entry.calls.values()) this.#settle(call, error);
      entry.calls.clear();
      if (!this.closed) {
        this.#spawn();
        this.#dispatch();
      }
    };
    entry.worker.on('error', lost);
    entry.worker.on('exit', (code) => lost(new Error(`encrypt-pass: a pool worker ended (exit code ${code})`)));
    this.workers.add(entry);
  }

  #hasRoom(entry) {
    return IN_FLIGHT_PER_WORKER - entry.calls.size >= CALLS_PER_MESSAGE;
  }

  // The worker with the fewest calls, if one has room.
  #idleWorker() {
    let best;
    for (const entry of this.workers) {
      if (this.#hasRoom(entry) && (!best || entry.calls.size < best.calls.size)) best = entry;
    }
    return best;
  }

  #dispatch() {
    for (let entry = this.#idleWorker(); entry && this.queue.length; entry = this.#idleWorker()) {
      // Shared out among the workers with room, so that a few calls go to
      // as many workers.
      let free = 0;
      for (const other of this.workers) free += this.#hasRoom(other);
      const take = Math.min(CALLS_PER_MESSAGE, Math.ceil(this.queue.length / free));
      const calls = [];
      const transfer = [];
      while (calls.length < take && this.queue.length) {
        const call = this.queue.shift();
        if (call.settled) continue;
        entry.calls.set(call.id, call);
        const { id, publicKey, kvnopub } = call;
        let { password } = call;
        if (password instanceof Uint8Array) {
          // Over an ArrayBuffer of its own, which moves to the worker: a
          // typed array made by copying would start inside V8's heap and
          // leave the password there when its buffer is taken (index.mjs).
          const copy = new Uint8Array(new ArrayBuffer(password.length));
          copy.set(password);
          password = copy;
          transfer.push(password.buffer);
        }
        call.password = undefined;
        calls.push({ id, password, publicKey, kvnopub });
      }
      if (calls.length) entry.worker.postMessage(calls, transfer);
    }
  }

  // Settles |call| once: with |error|, or else with |record|.
  #settle(call, error, record) {
    if (call.settled) return;
    call.settled = true;
    call.password = undefined;
    call.signal?.removeEventListener('abort', call.onAbort);
    if (error === undefined) call.resolve(record);
    else call.reject(error);
  }
}

if (!isMainThread && workerData?.encryptPassPool) {
  parentPort.on('message', (calls) => {
    const results = calls.map(({ id, password, publicKey, kvnopub }) => {
      try {
        return { id, record: generateEpwd(password, publicKey, kvnopub) };
      } catch (error) {
        return { id, error: { name: error.name, message: error.message, opensslErrors: error.opensslErrors } };
      } finally {
        if (password instanceof Uint8Array) password.fill(0);
      }
    });
    parentPort.postMessage(results);
  });
}
