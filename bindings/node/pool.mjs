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
import * as os from 'node:os';
import { performance } from 'node:perf_hooks';
import {
  MessageChannel, Worker, isMainThread, parentPort, receiveMessageOnPort, workerData,
} from 'node:worker_threads';
import { EncryptPassError, generateEpwd, setPadding } from './index.mjs';

// Calls reach a worker through memory the two threads share, not through
// messages: a message wakes the other thread's event loop, and that wake
// (tens of microseconds) cost more than the call it carried, so a pool with
// a few calls in flight made fewer records than one thread. Each worker has
// a ring of SLOTS slots in a SharedArrayBuffer; the main thread writes a
// call's texts into the next slot and marks it, and the worker, which does
// nothing but serve its ring, writes the record back into the same slot.
// Texts too long for a slot, a version given in bytes, and errors go through
// a MessagePort beside the ring, read synchronously when their slot says so.
const SLOTS = 16;
const SLOT_BYTES = 4096; // a record is at most 2047 bytes
// Each slot's Int32 fields.
const STATE = 0; // FREE, CALL or DONE
const HOW = 1; // INLINE or PORTED: where its texts, or its outcome, are
const KEY_LENGTH = 2;
const VERSION_LENGTH = 3;
const PASSWORD_LENGTH = 4;
const RECORD_LENGTH = 5;
const FIELDS = 8;
const [FREE, CALL, DONE] = [0, 1, 2];
const [INLINE, PORTED] = [0, 1];
// The ring's own Int32 fields, before the slots': how many calls the main
// thread has marked, and whether the worker sleeps on that count.
const POSTED = 0;
const ASLEEP = 1;
const RING_FIELDS = 2;
// The pool's bell, which every worker rings after a record: how many it has
// rung, and whether the main thread sleeps on it.
const RUNG = 0;
const LISTENING = 1;
// How long a thread that finds nothing to do keeps looking before it
// sleeps: a sleeping thread costs the other a wake to reach it. A worker
// spins; the main thread looks again in each turn of its event loop, between
// its other events, while some worker holds half its ring or less (one with
// more has work to go on with while this thread sleeps). Looking takes a core, so
// the pool looks only where its threads, the main thread's with them, are at
// most a quarter more than the cores this process may use: 8 workers on 8
// cores made 4 times the records at 1 call in flight a worker by looking,
// and 2 workers on 2 cores half the records with a deep queue.
const LOOK_MS = 0.2;
// A worker that has served all but this many of its calls wakes the main
// thread, if it sleeps; a fuller ring is left to work on.
const LOW_WATER = 4;

// A ring's SharedArrayBuffer: its Int32 fields, then its slots' texts.
const FIELDS_BYTES = 4 * (RING_FIELDS + SLOTS * FIELDS);
const RING_BYTES = FIELDS_BYTES + SLOTS * SLOT_BYTES;

function ring(buffer) {
  return {
    fields: new Int32Array(buffer, 0, FIELDS_BYTES / 4),
    data: Buffer.from(buffer, FIELDS_BYTES, SLOTS * SLOT_BYTES),
  };
}

// The index of |slot|'s first field.
function fieldOf(slot) {
  return RING_FIELDS + slot * FIELDS;
}

// Writes |text| (a string's UTF-8, or bytes) at |at| in |data| if it ends
// by |end|; returns its length, or -1 when it does not fit.
function put(data, at, end, text) {
  if (typeof text === 'string') {
    if (text.length * 3 > end - at && Buffer.byteLength(text) > end - at) return -1;
    return data.write(text, at, 'utf8');
  }
  if (text.length > end - at) return -1;
  data.set(text, at);
  return text.length;
}

// The calls in a worker's slots, by slot: an array of SLOTS, not a Map. A
// Map that gains and loses an entry with every call rebuilds its table every
// few calls, and V8 links each table it leaves to the next one; a left table
// that a scavenge had moved to the old generation kept every later call, its
// promise and its record reachable, so that a fifth of what the main thread
// allocated survived each scavenge (1.5 to 2 ms of pause every 20 ms, while
// the workers' rings ran dry, with 8 workers on 8 cores).
class SlotCalls {
  constructor() {
    this.slots = new Array(SLOTS).fill(undefined);
    this.size = 0;
  }

  get(slot) {
    return this.slots[slot];
  }

  set(slot, call) {
    if (this.slots[slot] === undefined) this.size++;
    this.slots[slot] = call;
  }

  delete(slot) {
    if (this.slots[slot] === undefined) return;
    this.slots[slot] = undefined;
    this.size--;
  }

  * values() {
    for (const call of this.slots) if (call !== undefined) yield call;
  }

  clear() {
    this.slots.fill(undefined);
    this.size = 0;
  }
}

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

function isText(value) {
  return typeof value === 'string' || value instanceof Uint8Array;
}

// A copy of a password in memory that the pool wipes itself: a
// SharedArrayBuffer, which a worker reads in place. (A moved ArrayBuffer
// still waiting on a worker's port when the worker ends is freed unwiped.)
function ownCopy(bytes) {
  const copy = new Uint8Array(new SharedArrayBuffer(bytes.length));
  copy.set(bytes);
  return copy;
}

// The cores this process may run on (taskset, a container's CPU set):
// availableParallelism, Node 18.14 and later; cpus() counts every core of the
// machine.
function usableCores() {
  return os.availableParallelism?.() ?? os.cpus().length;
}

export class EpwdPool {
  // |size| worker threads, by default one for each core this process may
  // run on. |padding|, when given, is set before any call:
  // it is one setting for the whole process, main thread included.
  // |maxQueue| calls may wait for a worker; one more rejects at once.
  constructor({ size = usableCores(), padding, maxQueue = 8192 } = {}) {
    if (!Number.isInteger(size) || size < 1) throw new TypeError('encrypt-pass: size must be a positive integer');
    if (!Number.isInteger(maxQueue) || maxQueue < 0) {
      throw new TypeError('encrypt-pass: maxQueue must be an integer, 0 or more');
    }
    if (padding !== undefined) setPadding(padding);
    this.maxQueue = maxQueue;
    this.queue = [];
    this.closed = false;
    this.workers = new Set();
    this.bell = new Int32Array(new SharedArrayBuffer(8));
    this.watching = false;
    this.lastRecord = 0;
    this.lookMs = size + 1 <= usableCores() * 1.25 ? LOOK_MS : 0;
    for (let i = 0; i < size; i++) this.#spawn();
  }

  // The record, as generateEpwd gives it, in a promise. Bytes are copied
  // before this returns (a Uint8Array password into the pool's own memory,
  // wiped once the call is done): the caller's may be changed or wiped as
  // soon as this returns.
  generate(password, publicKey, kvnopub, { signal } = {}) {
    if (this.closed) return Promise.reject(new PoolClosedError());
    if (signal?.aborted) return Promise.reject(abortError(signal));
    if (Number.isInteger(kvnopub)) kvnopub = String(kvnopub);
    const wrong = (!isText(password) && 'password') || (!isText(publicKey) && 'publicKey')
      || (!isText(kvnopub) && 'kvnopub');
    if (wrong) return Promise.reject(new TypeError(`encrypt-pass: ${wrong} must be a string or bytes`));
    if (this.queue.length >= this.maxQueue && !this.#idleWorker()) {
      return Promise.reject(new PoolQueueFullError(this.maxQueue));
    }
    return new Promise((resolve, reject) => {
      const call = { password, publicKey, kvnopub, resolve, reject, signal };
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
      // A call that waits for a slot keeps copies, not the caller's bytes.
      if (!call.posted && !call.settled) {
        if (password instanceof Uint8Array) call.password = call.owned = ownCopy(password);
        // (A typed array's own copy: Buffer's slice() is a view.)
        if (publicKey instanceof Uint8Array) call.publicKey = new Uint8Array(publicKey);
        if (kvnopub instanceof Uint8Array) call.kvnopub = new Uint8Array(kvnopub);
      }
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
    // Ends the main thread's wait for the bell, if it waits.
    Atomics.notify(this.bell, RUNG);
    for (const { port } of workers) port.close();
    // A call a worker had not finished left its texts in its slot. A worker
    // is ended once it has loaded the library: one ended while koffi's
    // native module loaded aborted the whole process ("FATAL ERROR:
    // Error::ThrowAsJavaScriptException napi_throw", seen with Debian 13's
    // Node.js 20).
    return Promise.all(workers.map(({ worker, data, loaded }) =>
      loaded.then(() => worker.terminate()).then(() => data.fill(0))))
      .then(() => undefined);
  }

  #spawn() {
    const buffer = new SharedArrayBuffer(RING_BYTES);
    const { port1, port2 } = new MessageChannel();
    const entry = {
      worker: new Worker(new URL(import.meta.url), {
        workerData: { encryptPassPool: true, buffer, bell: this.bell, port: port2, spinMs: this.lookMs },
        transferList: [port2],
      }),
      ...ring(buffer),
      port: port1,
      calls: new SlotCalls(),
      head: 0, // the slot of the next call
      tail: 0, // the slot of the oldest call in flight
    };
    // A worker that fails or ends on its own fails its own calls alone (the
    // records it has made are delivered), and another takes its place.
    const lost = (error) => {
      if (!this.workers.has(entry)) return;
      this.#collect(entry);
      this.workers.delete(entry);
      for (const call of entry.calls.values()) this.#settle(call, error);
      entry.calls.clear();
      entry.port.close();
      entry.data.fill(0);
      if (!this.closed) {
        this.#spawn();
        this.#dispatch();
      }
    };
    // Its first message says it has loaded the library; an end says so too.
    entry.loaded = new Promise((resolve) => {
      entry.worker.once('message', resolve);
      entry.worker.once('exit', resolve);
    });
    entry.worker.on('error', lost);
    entry.worker.on('exit', (code) => lost(new Error(`encrypt-pass: a pool worker ended (exit code ${code})`)));
    this.workers.add(entry);
  }

  // The worker with the fewest calls, if one has room.
  #idleWorker() {
    let best;
    for (const entry of this.workers) {
      if (entry.calls.size < SLOTS && (!best || entry.calls.size < best.calls.size)) best = entry;
    }
    return best;
  }

  #dispatch() {
    for (let entry; this.queue.length && (entry = this.#idleWorker());) {
      const call = this.queue.shift();
      if (!call.settled) this.#post(entry, call);
    }
    if (!this.watching && this.#inFlight()) {
      this.watching = true;
      this.lastRecord = performance.now();
      setImmediate(this.#watch);
    }
  }

  // Writes |call| into |entry|'s next slot and wakes the worker if it sleeps.
  #post(entry, call) {
    const { fields, data } = entry;
    const slot = entry.head;
    entry.head = (slot + 1) % SLOTS;
    entry.calls.set(slot, call);
    call.posted = true;
    const { password, publicKey, kvnopub } = call;
    call.password = undefined;
    const at = slot * SLOT_BYTES;
    const end = at + SLOT_BYTES;
    const field = fieldOf(slot);
    // The password last: a call whose texts do not fit leaves none of it here.
    const keyLength = put(data, at, end, publicKey);
    // Bytes are passed on as bytes, not read as UTF-8.
    const versionLength = keyLength < 0 || typeof kvnopub !== 'string' ? -1
      : put(data, at + keyLength, end, kvnopub);
    const passwordLength = versionLength < 0 ? -1 : put(data, at + keyLength + versionLength, end, password);
    if (passwordLength >= 0) {
      fields[field + HOW] = INLINE;
      fields[field + KEY_LENGTH] = keyLength;
      fields[field + VERSION_LENGTH] = versionLength;
      fields[field + PASSWORD_LENGTH] = passwordLength;
      call.owned?.fill(0);
      call.owned = undefined;
    } else {
      let texts = { password, publicKey, kvnopub };
      if (password instanceof Uint8Array) {
        // Shared with the worker, which wipes it after the call; the pool
        // wipes it too when the call settles, so a call that a closed or
        // lost worker never ran leaves no copy either. (A typed array made
        // by copying would start inside V8's heap and leave the password
        // there when its buffer is taken: index.mjs.)
        call.owned ??= ownCopy(password);
        texts = { ...texts, password: call.owned };
      }
      entry.port.postMessage(texts);
      fields[field + HOW] = PORTED;
    }
    Atomics.store(fields, field + STATE, CALL);
    Atomics.add(fields, POSTED, 1);
    if (Atomics.load(fields, ASLEEP)) Atomics.notify(fields, POSTED);
  }

  #inFlight() {
    for (const entry of this.workers) if (entry.calls.size) return true;
    return false;
  }

  // Settles the calls whose records |entry|'s worker has written, oldest
  // first, as it made them; returns how many.
  #collect(entry) {
    const { fields, data } = entry;
    let count = 0;
    for (; entry.calls.size; count++) {
      const slot = entry.tail;
      const field = fieldOf(slot);
      if (Atomics.load(fields, field + STATE) !== DONE) break;
      let record;
      let error;
      if (fields[field + HOW] === INLINE) {
        const at = slot * SLOT_BYTES;
        record = data.toString('utf8', at, at + fields[field + RECORD_LENGTH]);
      } else {
        ({ record, error } = receiveMessageOnPort(entry.port).message);
        if (error?.name === 'EncryptPassError') error = Object.assign(new EncryptPassError(''), error);
        else if (error) error = new TypeError(error.message);
      }
      Atomics.store(fields, field + STATE, FREE);
      const call = entry.calls.get(slot);
      entry.calls.delete(slot);
      entry.tail = (slot + 1) % SLOTS;
      this.#settle(call, error, record);
    }
    return count;
  }

  // While calls are in flight, looks for their records in every turn of the
  // event loop while some worker holds half its ring or less, and sleeps on the bell
  // once none has come for lookMs or every worker has more.
  #watch = () => {
    let collected = 0;
    for (const entry of this.workers) collected += this.#collect(entry);
    if (collected) {
      this.lastRecord = performance.now();
      this.#dispatch();
    }
    if (!this.#inFlight()) {
      this.watching = false;
      return;
    }
    if (this.lookMs && this.#starving() && performance.now() - this.lastRecord < this.lookMs) {
      setImmediate(this.#watch);
      return;
    }
    // A worker rings after marking its record done, then looks whether this
    // thread listens: a record that the look below misses rings the bell
    // after the count read here.
    Atomics.store(this.bell, LISTENING, 1);
    const wait = Atomics.waitAsync(this.bell, RUNG, Atomics.load(this.bell, RUNG));
    const woken = () => {
      Atomics.store(this.bell, LISTENING, 0);
      this.lastRecord = performance.now();
      this.#watch();
    };
    // A wait left pending here ends at some later ring, and nothing follows it.
    if (wait.async && !this.#recordWaiting()) wait.value.then(woken);
    else woken();
  };

  // Whether some worker holds half its ring or less: it may run dry unless
  // this thread answers soon (with 8 calls a worker on 8 cores, sleeping
  // until a worker had 4 left made 0.65 to 0.84 of the loop's records).
  #starving() {
    for (const { calls } of this.workers) if (calls.size <= SLOTS / 2) return true;
    return false;
  }

  #recordWaiting() {
    for (const { fields, tail } of this.workers) {
      if (Atomics.load(fields, fieldOf(tail) + STATE) === DONE) return true;
    }
    return false;
  }

  // Settles |call| once: with |error|, or else with |record|.
  #settle(call, error, record) {
    if (call.settled) return;
    call.settled = true;
    call.password = undefined;
    call.owned?.fill(0);
    call.owned = undefined;
    call.signal?.removeEventListener('abort', call.onAbort);
    if (error === undefined) call.resolve(record);
    else call.reject(error);
  }
}

// A worker serves its ring, in order, and nothing else.
function serve({ buffer, bell, port, spinMs }) {
  const { fields, data } = ring(buffer);
  let served = 0;
  for (let slot = 0; ; slot = (slot + 1) % SLOTS) {
    const field = fieldOf(slot);
    const posted = Atomics.load(fields, POSTED);
    if (Atomics.load(fields, field + STATE) !== CALL) {
      // Nothing yet: spin for a while, then sleep until the main thread
      // marks a call. The same slot is looked at again.
      const until = performance.now() + spinMs;
      for (let spins = 1; Atomics.load(fields, POSTED) === posted; spins++) {
        if (spins % 64 === 0 && performance.now() > until) {
          Atomics.store(fields, ASLEEP, 1);
          Atomics.wait(fields, POSTED, posted);
          Atomics.store(fields, ASLEEP, 0);
          break;
        }
      }
      slot = (slot + SLOTS - 1) % SLOTS;
      continue;
    }
    const at = slot * SLOT_BYTES;
    const inline = fields[field + HOW] === INLINE;
    let texts;
    let used = 0;
    if (inline) {
      const keyEnd = at + fields[field + KEY_LENGTH];
      const versionEnd = keyEnd + fields[field + VERSION_LENGTH];
      used = versionEnd + fields[field + PASSWORD_LENGTH] - at;
      texts = {
        publicKey: data.subarray(at, keyEnd),
        kvnopub: data.toString('utf8', keyEnd, versionEnd),
        password: data.subarray(versionEnd, at + used),
      };
    } else texts = receiveMessageOnPort(port).message;
    let outcome;
    try {
      outcome = { record: generateEpwd(texts.password, texts.publicKey, texts.kvnopub) };
    } catch (error) {
      outcome = { error: { name: error.name, message: error.message, opensslErrors: error.opensslErrors } };
    } finally {
      if (inline) data.fill(0, at, at + used);
      else if (texts.password instanceof Uint8Array) texts.password.fill(0);
    }
    const recordLength = outcome.record === undefined ? -1 : put(data, at, at + SLOT_BYTES, outcome.record);
    if (recordLength >= 0) {
      fields[field + HOW] = INLINE;
      fields[field + RECORD_LENGTH] = recordLength;
    } else {
      port.postMessage(outcome);
      fields[field + HOW] = PORTED;
    }
    Atomics.store(fields, field + STATE, DONE);
    // Both counts wrap as Int32s do.
    served = (served + 1) | 0;
    Atomics.add(bell, RUNG, 1);
    if (Atomics.load(bell, LISTENING) && ((Atomics.load(fields, POSTED) - served) | 0) <= LOW_WATER) {
      Atomics.notify(bell, RUNG);
    }
  }
}

if (!isMainThread && workerData?.encryptPassPool) {
  // Its imports, the library's koffi binding among them, are loaded.
  parentPort.postMessage('loaded');
  setImmediate(serve, workerData);
}
