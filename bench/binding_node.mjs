// Wall-clock microseconds per generateEpwd call, after N / 10 calls to warm
// up: the Node.js side of the language packages' benchmark.
//   node binding_node.mjs KEY.pem N   (koffi installed in bindings/node)
import { readFileSync } from 'node:fs';
import { generateEpwd } from '../bindings/node/index.mjs';

const password = 'correct horse battery staple';
const key = readFileSync(process.argv[2]);
const n = Number(process.argv[3]);
for (let i = 0; i < n / 10; ++i) generateEpwd(password, key, '1');
const start = process.hrtime.bigint();
for (let i = 0; i < n; ++i) generateEpwd(password, key, '1');
console.log((Number(process.hrtime.bigint() - start) / 1000 / n).toFixed(2));
