// The captcha page's proof of work. When the form carries
//   <input type="hidden" name="pow" data-pow-bits="N"
//          data-pow-algorithm="A" data-pow-memory-kib="M">
// with N above 0, this script looks for a nonce, a decimal number written as
// text, whose digest with the form's `hash` field starts with N zero bits,
// and puts it in the `pow` field. The search starts when the page loads; a
// submit before it is done waits for it.
//  - A = "sha256" (or empty): SHA-256(hash + ":" + nonce), here on the
//    page's thread, in short slices so the page stays responsive.
//  - A = "argon2id": Argon2id over M KiB, in Web Workers (pow_worker.js),
//    one per core, each on its own share of the nonces.
//
// SHA-256 is computed here rather than with crypto.subtle: that API exists
// only in secure contexts (https or localhost), and the page must work over
// plain http on any host. The message hash:nonce fits one 64-byte block for
// any hash up to 35 characters, so the search reuses one block and rewrites
// only the nonce digits, the padding and the length.
//
// In Node (for tests) the functions are exported instead.
(function (root) {
  'use strict';

  var K = new Int32Array([
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2]);
  var H0 = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19];

  var W = new Int32Array(64);
  var state = new Int32Array(8);

  // Runs the compression function over the 64 bytes of `bytes` at `off`,
  // updating `state`.
  function block(bytes, off) {
    var i;
    for (i = 0; i < 16; i++) {
      var p = off + 4 * i;
      W[i] = (bytes[p] << 24) | (bytes[p + 1] << 16) | (bytes[p + 2] << 8) | bytes[p + 3];
    }
    for (i = 16; i < 64; i++) {
      var x = W[i - 15], y = W[i - 2];
      var s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
      var s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
      W[i] = (W[i - 16] + s0 + W[i - 7] + s1) | 0;
    }
    var a = state[0], b = state[1], c = state[2], d = state[3];
    var e = state[4], f = state[5], g = state[6], h = state[7];
    for (i = 0; i < 64; i++) {
      var t1 = (h + (((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7))) +
                ((e & f) ^ (~e & g)) + K[i] + W[i]) | 0;
      var t2 = ((((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10))) +
                ((a & b) ^ (a & c) ^ (b & c))) | 0;
      h = g; g = f; f = e; e = (d + t1) | 0;
      d = c; c = b; b = a; a = (t1 + t2) | 0;
    }
    state[0] = (state[0] + a) | 0; state[1] = (state[1] + b) | 0;
    state[2] = (state[2] + c) | 0; state[3] = (state[3] + d) | 0;
    state[4] = (state[4] + e) | 0; state[5] = (state[5] + f) | 0;
    state[6] = (state[6] + g) | 0; state[7] = (state[7] + h) | 0;
  }

  // The UTF-8 bytes of a text (the hash is ASCII; this keeps any text right).
  function utf8(s) {
    var out = [];
    for (var i = 0; i < s.length; i++) {
      var c = s.codePointAt(i);
      if (c > 0xffff) i++;
      if (c < 0x80) out.push(c);
      else if (c < 0x800) out.push(0xc0 | (c >> 6), 0x80 | (c & 63));
      else if (c < 0x10000) out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
      else out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63),
                    0x80 | (c & 63));
    }
    return out;
  }

  // The padded message: `msg` (an array of bytes), 0x80, zeros, the length in
  // bits as 64-bit big-endian, a whole number of blocks.
  function pad(msg) {
    var n = msg.length;
    var total = (((n + 8) >> 6) + 1) << 6;
    var bytes = new Uint8Array(total);
    bytes.set(msg);
    bytes[n] = 0x80;
    var bits = n * 8;
    bytes[total - 1] = bits & 0xff;
    bytes[total - 2] = (bits >>> 8) & 0xff;
    bytes[total - 3] = (bits >>> 16) & 0xff;
    bytes[total - 4] = (bits >>> 24) & 0xff;
    bytes[total - 5] = Math.floor(bits / 4294967296) & 0xff;
    return bytes;
  }

  function digestWords(msg) {
    state.set(H0);
    var bytes = pad(msg);
    for (var off = 0; off < bytes.length; off += 64) block(bytes, off);
    return state;
  }

  // SHA-256 of a text (UTF-8) as 64 lower-case hexadecimal digits.
  function sha256Hex(text) {
    var s = digestWords(utf8(text));
    var out = '';
    for (var i = 0; i < 8; i++) out += ('00000000' + (s[i] >>> 0).toString(16)).slice(-8);
    return out;
  }

  // Whether the words' first `bits` bits are all zero.
  function leadingZero(s, bits) {
    for (var i = 0; bits > 0; i++, bits -= 32) {
      var mask = bits >= 32 ? -1 : ~(-1 >>> bits);
      if ((s[i] & mask) !== 0) return false;
    }
    return true;
  }

  // A search for `bits` of work on `hash`, from nonce `start` upwards.
  // step(n) tries up to n nonces and returns the nonce text once found, or
  // null to be called again.
  function Search(hash, bits, start) {
    var prefix = utf8(hash + ':');
    var nonce = start || 0;
    var template = null, templateDigits = 0;
    this.step = function (n) {
      for (var k = 0; k < n; k++, nonce++) {
        var digits = String(nonce);
        var len = prefix.length + digits.length;
        if (len > 55) {
          // Two blocks: the general path (only for hashes over 35 characters).
          if (leadingZero(digestWords(prefix.concat(utf8(digits))), bits)) return digits;
          continue;
        }
        if (templateDigits !== digits.length) {
          template = pad(prefix.concat(utf8(digits)));
          templateDigits = digits.length;
        }
        for (var j = 0; j < digits.length; j++) template[prefix.length + j] = digits.charCodeAt(j);
        state.set(H0);
        block(template, 0);
        if (leadingZero(state, bits)) return digits;
      }
      return null;
    };
  }

  // The first nonce from 0 up that proves `bits` of work for `hash`, found
  // in one go (blocks the caller).
  function solveSync(hash, bits) {
    if (!(bits > 0)) return '0';
    var search = new Search(hash, bits, 0);
    for (;;) {
      var found = search.step(1 << 16);
      if (found !== null) return found;
    }
  }

  // Solves in slices of about `sliceMs` milliseconds between which the page
  // runs, then calls done(nonce).
  function solve(hash, bits, done, sliceMs) {
    if (!(bits > 0)) { done('0'); return; }
    var search = new Search(hash, bits, 0);
    var perSlice = 4096;
    var slice = sliceMs || 40;
    (function run() {
      var t0 = Date.now();
      var found = search.step(perSlice);
      var spent = Date.now() - t0;
      if (found !== null) { done(found); return; }
      if (spent < slice / 2) perSlice *= 2;
      else if (spent > slice * 2 && perSlice > 1024) perSlice >>= 1;
      setTimeout(run, 0);
    })();
  }

  // Argon2id in Web Workers (pow_worker.js beside this file), `workers` of
  // them searching disjoint nonces; calls done(nonce) with the first found,
  // or fail(reason) when the workers cannot run.
  function solveArgon2id(workerUrl, hash, bits, memoryKib, workers, done, fail) {
    var started = [], over = false;
    function finish(nonce, reason) {
      if (over) return;
      over = true;
      started.forEach(function (w) { w.terminate(); });
      if (nonce !== null) done(nonce); else fail(reason);
    }
    try {
      for (var i = 0; i < workers; i++) {
        var w = new Worker(workerUrl);
        w.onmessage = function (ev) {
          if (ev.data && typeof ev.data.nonce === 'string') finish(ev.data.nonce);
          else finish(null, ev.data && ev.data.error);
        };
        w.onerror = function (ev) { finish(null, ev.message || 'worker failed'); };
        started.push(w);
        w.postMessage({ hash: hash, bits: bits, memoryKib: memoryKib, start: i, stride: workers });
      }
    } catch (e) {
      finish(null, String(e));
    }
  }

  var api = { sha256Hex: sha256Hex, solveSync: solveSync, solve: solve, solveArgon2id: solveArgon2id };
  if (typeof module === 'object' && module.exports) { module.exports = api; return; }
  root.glyphgatePow = api;

  // The worker lives beside this script, wherever the page loads it from.
  var script = root.document ? root.document.currentScript : null;
  var field = root.document ? root.document.querySelector('input[name="pow"][data-pow-bits]') : null;
  if (!field || !field.form) return;
  var form = field.form;
  var bits = parseInt(field.getAttribute('data-pow-bits'), 10);
  var hashField = form.elements.namedItem('hash');
  if (!(bits > 0) || !hashField) return;
  // An empty algorithm is SHA-256: the page of a server that names none.
  var algorithm = field.getAttribute('data-pow-algorithm') || 'sha256';
  var memoryKib = parseInt(field.getAttribute('data-pow-memory-kib'), 10);
  if (!(memoryKib >= 8)) memoryKib = 4096;
  // One worker per core, but not so many that a big machine's page holds
  // more memory (memoryKib each) than it gains.
  var workers = Math.max(1, Math.min(root.navigator && root.navigator.hardwareConcurrency || 2, 8));

  // The note that the check needs JavaScript is for pages without it.
  var note = root.document.getElementById('needs-js');
  if (note) note.hidden = true;

  var solved = false, submitWaiting = false;
  form.addEventListener('submit', function (ev) {
    if (solved) return;
    ev.preventDefault();
    submitWaiting = true;
  });
  function found(nonce) {
    field.value = nonce;
    solved = true;
    if (submitWaiting) {
      // requestSubmit runs the other submit handlers (captcha.js lower-cases
      // the answer); submit() is the fallback for older browsers.
      if (form.requestSubmit) form.requestSubmit(); else form.submit();
    }
  }
  if (algorithm === 'argon2id') {
    var workerUrl = new URL('pow_worker.js', script && script.src ? script.src : root.location.href).href;
    solveArgon2id(workerUrl, hashField.value, bits, memoryKib, workers, found, function (reason) {
      // The proof cannot be made here: say so rather than wait forever.
      if (root.console) root.console.error('proof of work failed: ' + reason);
      if (note) note.hidden = false;
    });
  } else {
    solve(hashField.value, bits, found);
  }
})(typeof window !== 'undefined' ? window : this);
