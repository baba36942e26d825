// Runs the page's proof-of-work solver for the pow test: for each argument
// "hash:bits" prints "hash bits nonce digest", the digest of hash:nonce as
// the solver's own SHA-256 computes it.
'use strict';
const pow = require(process.argv[2]);
for (const arg of process.argv.slice(3)) {
  const at = arg.lastIndexOf(':');
  const hash = arg.slice(0, at);
  const bits = Number(arg.slice(at + 1));
  const nonce = pow.solveSync(hash, bits);
  console.log(hash, bits, nonce, pow.sha256Hex(hash + ':' + nonce));
}
