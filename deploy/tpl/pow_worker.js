// The Argon2id proof of work's search, run in Web Workers that pow.js
// starts, one per core. Each worker tries the nonces start, start + stride,
// start + 2 * stride, ... (the workers' starts differ and share one stride,
// so no nonce is tried twice) until one's digest starts with `bits` zero
// bits, and posts it back.
//
// The digest is Argon2id (version 0x13, one lane, PASSES passes over
// memoryKib KiB, 32 bytes) of the nonce's text with the salt SALT_PREFIX +
// hash, computed by hash-wasm's WebAssembly (argon2.umd.min.js, copied
// beside this file by scripts/setup.sh). PASSES and SALT_PREFIX are the
// server's kArgon2Passes and kArgon2SaltPrefix (server/pow.h): the server
// refuses a proof made with anything else.
//
// Messages in: {hash, bits, memoryKib, start, stride}. Out: {nonce} once
// found, or {error} when the digest cannot be computed (say, no memory).
//
// In Node (for tests) the search is exported instead, taking the argon2id
// function of hash-wasm as an argument.
(function (root) {
  'use strict';

  var PASSES = 6;
  var SALT_PREFIX = 'glyphgate:';

  // The number of leading zero bits of a byte array.
  function leadingZeroBits(bytes) {
    var bits = 0;
    for (var i = 0; i < bytes.length; i++) {
      if (bytes[i] === 0) { bits += 8; continue; }
      return bits + Math.clz32(bytes[i]) - 24;
    }
    return bits;
  }

  // The digest of `nonce` (a text of digits) for `hash`: a promise of 32 bytes.
  function digest(argon2id, hash, nonce, memoryKib) {
    return argon2id({
      password: nonce,
      salt: SALT_PREFIX + hash,
      parallelism: 1,
      iterations: PASSES,
      memorySize: memoryKib,
      hashLength: 32,
      outputType: 'binary',
    });
  }

  // The first nonce of start, start + stride, ... whose digest has at least
  // `bits` leading zero bits: a promise of its text. `stopped`, when given,
  // is asked before each try and ends the search (with null) once true.
  async function search(argon2id, hash, bits, memoryKib, start, stride, stopped) {
    for (var n = start; ; n += stride) {
      if (stopped && stopped()) return null;
      var nonce = String(n);
      if (leadingZeroBits(await digest(argon2id, hash, nonce, memoryKib)) >= bits) return nonce;
    }
  }

  var api = { PASSES: PASSES, SALT_PREFIX: SALT_PREFIX, leadingZeroBits: leadingZeroBits,
              digest: digest, search: search };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  if (typeof root.importScripts !== 'function') return;

  root.importScripts('argon2.umd.min.js');
  root.onmessage = function (ev) {
    var m = ev.data;
    search(root.hashwasm.argon2id, String(m.hash), m.bits | 0, m.memoryKib | 0, m.start | 0,
           Math.max(1, m.stride | 0))
      .then(function (nonce) { root.postMessage({ nonce: nonce }); },
            function (e) { root.postMessage({ error: String(e && e.message || e) }); });
  };
})(typeof self !== 'undefined' ? self : this);
