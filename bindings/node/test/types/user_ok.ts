// A user's module that must compile under strict against the package's
// declarations.
import { EncryptPassError, Padding, generateEpwd, setPadding, type PaddingMode } from 'encrypt-pass';
import { EpwdPool, PoolClosedError, PoolQueueFullError } from 'encrypt-pass/pool';

const mode: PaddingMode = Padding.OAEP;
setPadding(mode);
const record: string = generateEpwd(new Uint8Array([104, 105]), 'pem', 7);
const pool = new EpwdPool({ size: 2, maxQueue: 16 });
const later: Promise<string> = pool.generate('pw', 'pem', '"v7"', { signal: AbortSignal.timeout(1000) });
later.catch((error: unknown) => {
  if (error instanceof EncryptPassError) console.log(error.opensslErrors.join('; '));
  else if (error instanceof PoolClosedError || error instanceof PoolQueueFullError) console.log(error.name);
});
void pool.close().then(() => record.length);
