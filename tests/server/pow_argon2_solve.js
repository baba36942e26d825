// Runs the page's Argon2id search (deploy/tpl/pow_worker.js, with hash-wasm
// from node_modules) for the pow test. Arguments: the worker script, hash-wasm's
// argon2.umd.min.js, then cases "hash:bits:memoryKib:start:stride". Prints
// per case "hash bits memoryKib start stride nonce digest", the digest of
// the nonce found in hexadecimal as hash-wasm computes it.
'use strict';
const worker = require(process.argv[2]);
const { argon2id } = require(process.argv[3]);
(async () => {
  for (const arg of process.argv.slice(4)) {
    const parts = arg.split(':');
    const [bits, memoryKib, start, stride] = parts.slice(-4).map(Number);
    const hash = parts.slice(0, -4).join(':');
    const nonce = await worker.search(argon2id, hash, bits, memoryKib, start, stride);
    const digest = Buffer.from(await worker.digest(argon2id, hash, nonce, memoryKib)).toString('hex');
    console.log([hash || '-', bits, memoryKib, start, stride, nonce, digest].join(' '));
  }
})().catch((e) => { console.error(e); process.exit(1); });
