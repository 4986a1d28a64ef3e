// The TypeScript declarations (index.d.ts, pool.d.ts), checked by tsc under
// strict: a user's module that must compile, and one whose every misuse
// must be reported.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('./types/', import.meta.url));
const tsc = createRequire(import.meta.url).resolve('typescript/bin/tsc');
const compile = (project) => spawnSync(process.execPath, [tsc, '-p', here + project], { encoding: 'utf8' });

test('a strict user module compiles against the declarations', () => {
  const done = compile('tsconfig.json');
  assert.equal(done.status, 0, done.stdout + done.stderr);
});

test('every misuse of the declarations is reported', () => {
  const done = compile('tsconfig.wrong.json');
  assert.notEqual(done.status, 0);
  const reported = [...new Set([...done.stdout.matchAll(/user_wrong\.ts\((\d+),/g)].map((m) => Number(m[1])))];
  const misuses = readFileSync(here + 'user_wrong.ts', 'utf8').split('\n')
    .map((line, i) => (/^(\/\/|import |$)/.test(line) ? 0 : i + 1)).filter(Boolean);
  assert.deepEqual(reported, misuses, done.stdout);
});
