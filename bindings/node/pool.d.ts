// Types of 'encrypt-pass/pool' (pool.mjs).
import type { Text } from './index.js';

export interface EpwdPoolOptions {
  /** Worker threads; default, one per CPU. */
  size?: number;
  /** The padding mode, set for the whole process before any call. */
  padding?: number;
  /** Calls that may wait for a worker; one more rejects with PoolQueueFullError. Default 8192. */
  maxQueue?: number;
}

export interface GenerateOptions {
  /** Rejects the call with an AbortError when it fires before the record. */
  signal?: AbortSignal;
}

/** close() came before the call's record. */
export declare class PoolClosedError extends Error {
  readonly name: 'PoolClosedError';
}

/** maxQueue calls were waiting already: the call was not taken. */
export declare class PoolQueueFullError extends Error {
  constructor(maxQueue: number);
  readonly name: 'PoolQueueFullError';
}

export declare class EpwdPool {
  constructor(options?: EpwdPoolOptions);
  readonly maxQueue: number;
  /** The record, as generateEpwd gives it, from a worker thread. */
  generate(password: Text, publicKey: Text, kvnopub: Text | number, options?: GenerateOptions): Promise<string>;
  /** Ends the workers; every call not yet answered, and every later one, rejects. */
  close(): Promise<void>;
}
