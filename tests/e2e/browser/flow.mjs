// Drives headless Chromium through the captcha page of a running glyphgate.
// Started by tests/e2e/browser_test.cc, which owns the service, its
// redis-server and the stand-in WAF, and passes them in:
//   GG_URL         the service's URL including base_url, e.g. http://127.0.0.1:PORT/captcha
//   GG_REDIS_PORT  the redis-server holding the answers (read with redis-cli)
//   GG_OUT         directory for screenshots
//   GG_SKIP        comma-separated checks to leave out: "audio" (needs the
//                  /audio route), "language" (needs the page chosen by
//                  Accept-Language), "extras" (the picture's reload,
//                  hostile return addresses, keyboard order, accessible
//                  names: what a run about the proof of work leaves to
//                  another)
//   GG_POW         the proof of work the service asks for, "<algorithm>:<bits>",
//                  or empty for none: the page solves it with its own
//                  script, and without script the page says it needs it
// Prints one JSON line {"ok":true,...} on success; exits non-zero on failure.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';

const base = process.env.GG_URL;
const redisPort = process.env.GG_REDIS_PORT;
const out = process.env.GG_OUT || '.';
const skip = new Set((process.env.GG_SKIP || '').split(',').filter(Boolean));
const [powAlgorithm, powBits] = (process.env.GG_POW || '').split(':');
const pow = Number(powBits) > 0;
// A proof of work takes seconds on a busy machine; an ASan build's
// service checks it slower still.
const postTimeout = pow ? 120000 : 15000;
// A reply for four characters lasts at least this long (four short letter
// names, three gaps) and at most as long as the longest the audio package
// can mix for four (MaxAudioSeconds(4)).
const audioSeconds = { min: 1.5, max: 8.2 };
fs.mkdirSync(out, { recursive: true });

const sel = {
  image: 'img#captcha',
  hash: 'input[name=hash]',
  answer: 'input[name=value]',
  submit: 'form [type=submit]',
  reload: '#reload',
  audio: 'audio#captcha-audio',
  download: 'a#audio-download',
};

function redisGet(key) {
  return execFileSync('redis-cli', ['-p', redisPort, '--raw', 'get', key]).toString().trim();
}

// The page a released visitor lands on.
const landing = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end('<!doctype html><title>landed</title><h1 id="landed">landed at ' + req.url + '</h1>');
});
await new Promise((r) => landing.listen(0, '127.0.0.1', r));
const landingUrl = `http://127.0.0.1:${landing.address().port}/article?id=7`;
const fromOf = (url) => Buffer.from(url).toString('base64url').padEnd(Math.ceil(url.length / 3) * 4, '=');

// The hash of the captcha page that replaces the one whose hash is
// `oldHash` (after a post that sends the visitor to a new captcha; with a
// proof of work the post itself waits for the page's solver).
async function newCaptcha(p, oldHash, timeout) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const h = await p.$eval(sel.hash, (e) => e.value).catch(() => null);
    if (h && h !== oldHash) return h;
    if (Date.now() > deadline) throw new Error(`no new captcha within ${timeout} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The recording's duration once its metadata has loaded (preload="none"
// loads nothing until asked).
async function audioDuration(p) {
  return p.$eval(sel.audio, (a) => new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error('audio did not load')), 10000);
    a.addEventListener('loadedmetadata', () => { clearTimeout(t); resolve(a.duration); }, { once: true });
    a.addEventListener('error', () => { clearTimeout(t); reject(new Error('audio error ' + (a.error && a.error.code))); }, { once: true });
    a.preload = 'metadata';
    a.load();
  }));
}

// Accessible names by role, from Chromium's own accessibility tree.
async function accessibleNames(p) {
  const cdp = await p.context().newCDPSession(p);
  const { nodes } = await cdp.send('Accessibility.getFullAXTree');
  await cdp.detach();
  const byRole = { image: [], audio: [], textbox: [] };
  for (const n of nodes) {
    const role = n.role && n.role.value;
    const name = (n.name && n.name.value) || '';
    if (n.ignored || !name) continue;
    if (role === 'image' || role === 'img') byRole.image.push(name);
    if (role === 'Audio' || role === 'audio') byRole.audio.push(name);
    if (role === 'textbox') byRole.textbox.push(name);
  }
  return byRole;
}

// Text nodes with CJK characters whose glyphs came from fonts that do not
// hold those characters (the boxes a missing font gives), by asking Chromium
// which fonts drew each node and fontconfig which fonts cover the text.
async function glyphsWithoutCjkFont(p) {
  const cjk = /[\u3000-\u9fff\uff00-\uffef]/;
  const cdp = await p.context().newCDPSession(p);
  await cdp.send('DOM.enable');
  await cdp.send('CSS.enable');
  const { root } = await cdp.send('DOM.getDocument', { depth: -1, pierce: false });
  const texts = [];
  const walk = (n) => {
    if (n.nodeType === 3 && cjk.test(n.nodeValue)) texts.push(n);
    for (const c of n.children || []) walk(c);
  };
  walk(root);
  assert.ok(texts.length > 0, 'no Chinese text in the page');
  const bad = [];
  for (const t of texts) {
    const chars = [...new Set([...t.nodeValue].filter((c) => cjk.test(c)))];
    const charset = chars.map((c) => c.codePointAt(0).toString(16)).join(' ');
    const covering = new Set(execFileSync('fc-list', [`:charset=${charset}`, 'family'])
      .toString().split('\n').flatMap((l) => l.split(',')).map((f) => f.trim()).filter(Boolean));
    // A node hidden from layout (e.g. <title>) has no fonts: skip it.
    const parent = t.parentId;
    let fonts;
    try {
      ({ fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId: parent }));
    } catch { continue; }
    if (fonts.length === 0) continue;
    const glyphs = fonts.filter((f) => covering.has(f.familyName))
      .reduce((sum, f) => sum + f.glyphCount, 0);
    if (glyphs < [...t.nodeValue].filter((c) => cjk.test(c)).length) {
      bad.push(`${t.nodeValue.trim()} drawn in ${fonts.map((f) => f.familyName).join(', ')}`);
    }
  }
  await cdp.detach();
  return bad;
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const failures = [];
try {
  const context = await browser.newContext({ viewport: { width: 390, height: 760 } });
  const page = await context.newPage();
  const dialogs = [];
  const consoleErrors = [];
  page.on('dialog', async (d) => { dialogs.push(d.message()); await d.dismiss(); });
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  page.on('pageerror', (e) => consoleErrors.push(String(e)));
  // The forms posted to /check, as the service received them.
  const posted = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname.endsWith('/check')) {
      posted.push(new URLSearchParams(r.postData() || ''));
    }
  });

  const openCaptcha = async (from) => {
    await page.goto(`${base}/index?from=${encodeURIComponent(from)}`);
    await page.waitForFunction((s) => {
      const img = document.querySelector(s);
      return img && img.complete && img.naturalWidth > 0;
    }, sel.image, { timeout: 10000 });
    return page.$eval(sel.hash, (e) => e.value);
  };

  // 1. The page shows a loaded 150-pixel-wide image.
  const from = fromOf(landingUrl);
  const hash1 = await openCaptcha(from);
  assert.equal(await page.$eval(sel.image, (i) => i.naturalWidth), 150);
  await page.screenshot({ path: path.join(out, 'captcha-page.png'), fullPage: true });
  if (pow) {
    const field = await page.$eval('input[name=pow]', (e) => ({
      bits: e.dataset.powBits, algorithm: e.dataset.powAlgorithm || 'sha256' }));
    assert.deepEqual(field, { bits: powBits, algorithm: powAlgorithm });
    assert.ok(!(await page.isVisible('#needs-js')), 'the page says it needs script while running it');
  } else {
    assert.equal(await page.$('input[name=pow]'), null, 'a proof of work the service did not ask for');
  }

  if (!skip.has('extras')) {
  // 2. The reload control changes the picture (same characters, new drawing).
    const before = await page.locator(sel.image).screenshot();
    const srcBefore = await page.$eval(sel.image, (i) => i.src);
    await page.click(sel.reload);
    await page.waitForFunction(([s, old]) => {
      const img = document.querySelector(s);
      return img.src !== old && img.complete && img.naturalWidth === 150;
    }, [sel.image, srcBefore], { timeout: 10000 });
    const after = await page.locator(sel.image).screenshot();
    assert.notDeepEqual(before, after, 'reload did not change the picture');
  }

  // 3. A right answer typed in capitals is lower-cased by the page, and the
  //    visitor lands on the original address after the pause.
  const answer = redisGet(hash1);
  assert.match(answer, /^[a-z0-9]{4}$/);
  await page.fill(sel.answer, answer.toUpperCase());
  const submitted = Date.now();
  await Promise.all([
    page.waitForURL(landingUrl, { timeout: postTimeout }),
    page.click(sel.submit),
  ]);
  const solveMs = Date.now() - submitted;
  assert.match(await page.textContent('#landed'), /landed at \/article\?id=7/);
  if (pow) {
    // The proof the page posted is the one the service took.
    const form = posted.at(-1);
    assert.equal(form.get('hash'), hash1);
    assert.match(form.get('pow') || '', /^[0-9]{1,20}$/);
  }
  await page.screenshot({ path: path.join(out, 'landed.png') });

  // 4. A wrong answer shows a fresh captcha page.
  const hash2 = await openCaptcha(from);
  await page.fill(sel.answer, 'zzzz');
  await page.click(sel.submit);
  await newCaptcha(page, hash2, postTimeout);
  assert.equal(await page.$eval(sel.hash, () => new URL(location.href).searchParams.get('from')), from);
  await page.screenshot({ path: path.join(out, 'wrong-answer.png'), fullPage: true });

  if (!skip.has('extras')) {
  // 5. Hostile return addresses never run script in the page.
    const hostile = [
      '"><script>alert(1)</script>',
      "'-alert(1)-'",
      'javascript:alert(1)',
      '</script><script>alert(1)</script>',
      '" onmouseover="alert(1)" x="',
      "';alert(1);//",
    ];
    for (const h of hostile) {
      await page.goto(`${base}/index?from=${encodeURIComponent(h)}`);
      await page.waitForLoadState('load');
      await page.mouse.move(10, 10);
      await page.hover(sel.image).catch(() => {});
      for (const a of await page.$$eval('a[href]', (as) => as.map((x) => x.getAttribute('href')))) {
        assert.ok(!/^\s*javascript:/i.test(a), `link opens ${a}`);
      }
      assert.equal(await page.$eval('input[name=from]', (e) => e.value), h);
    }
    await page.screenshot({ path: path.join(out, 'hostile.png'), fullPage: true });
    assert.deepEqual(dialogs, [], 'a dialog opened');
    assert.deepEqual(consoleErrors.filter((e) => /alert|script/i.test(e)), [], 'injected code ran');

    // 6. Keyboard order: new picture, listen, download, answer field, submit
    //    (the picture itself takes no focus), with nothing grabbing the focus.
    await openCaptcha(from);
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    // The player's own buttons (play, timeline, volume) are stops inside the
    // audio element: one entry however many.
    const order = [];
    for (let i = 0; i < 15 && order.at(-1) !== 'submit'; ++i) {
      await page.keyboard.press('Tab');
      const at = await page.evaluate(() => {
        const e = document.activeElement;
        return e.id || e.getAttribute('type') || e.tagName.toLowerCase();
      });
      if (order.at(-1) !== at) order.push(at);
    }
    assert.deepEqual(order, ['reload', 'captcha-audio', 'audio-download', 'value', 'submit']);

    // 7. The accessibility tree names the picture, the recording and the field.
    const named = await accessibleNames(page);
    assert.ok(named.image.some((n) => /captcha/i.test(n)), `image names: ${named.image}`);
    assert.ok(named.audio.some((n) => /listen/i.test(n)), `audio names: ${named.audio}`);
    assert.ok(named.textbox.some((n) => /4 characters/i.test(n)), `field names: ${named.textbox}`);
  }

  // 8. Without JavaScript the page still works: "New picture" is a link to a
  //    fresh captcha, and the recording is there. Without a proof of work a
  //    right answer typed in lower case releases the visitor; with one the
  //    page says plainly that it needs JavaScript, and the answer posted
  //    without the proof gets a new captcha, not a release.
  {
    const nojs = await browser.newContext({ javaScriptEnabled: false });
    const p = await nojs.newPage();
    await p.goto(`${base}/index?from=${encodeURIComponent(from)}`);
    assert.ok(await p.isVisible(sel.reload), 'New picture is hidden without script');
    assert.ok(await p.isVisible(sel.audio), 'the recording is hidden without script');
    assert.equal(await p.isVisible('#needs-js'), pow, 'the note that script is needed');
    const h = await p.$eval(sel.hash, (e) => e.value);
    await Promise.all([p.waitForURL(/\/index\?from=/), p.click(sel.reload)]);
    assert.notEqual(await p.$eval(sel.hash, (e) => e.value), h, 'New picture gave the same captcha');
    const h2 = await p.$eval(sel.hash, (e) => e.value);
    await p.fill(sel.answer, redisGet(h2));
    if (pow) {
      await p.click(sel.submit);
      await newCaptcha(p, h2, 15000);
      assert.ok(!p.url().startsWith(landingUrl), 'released without the proof');
    } else {
      await Promise.all([p.waitForURL(landingUrl, { timeout: 15000 }), p.click(sel.submit)]);
    }
    await nojs.close();
  }

  // 9. The recording loads, lasts as long as four characters take, and the
  //    download link gives the same kind of file (a fresh mix each time).
  const ran = [];
  if (!skip.has('audio')) {
    await openCaptcha(from);
    const duration = await audioDuration(page);
    assert.ok(duration >= audioSeconds.min && duration <= audioSeconds.max,
              `audio lasts ${duration} s`);
    const href = await page.$eval(sel.download, (a) => a.href);
    const [a, b] = [await page.request.get(href), await page.request.get(href)];
    assert.equal(a.status(), 200);
    const wav = await a.body();
    assert.equal(wav.subarray(0, 4).toString(), 'RIFF');
    assert.equal(wav.subarray(8, 12).toString(), 'WAVE');
    assert.match(a.headers()['content-type'] || '', /^audio\//);
    assert.notDeepEqual(wav, await b.body(), 'two downloads gave the same bytes');
    ran.push('audio');
  }

  // 10. The page follows Accept-Language: Chinese for zh-CN (falling back to
  //     zh), English for a language without a page; the Chinese page shows
  //     its characters in a font that has them, not as boxes.
  if (!skip.has('language')) {
    const pageIn = async (acceptLanguage) => {
      const ctx = await browser.newContext({
        viewport: { width: 390, height: 760 },
        extraHTTPHeaders: { 'Accept-Language': acceptLanguage },
      });
      const p = await ctx.newPage();
      await p.goto(`${base}/index?from=${encodeURIComponent(from)}`);
      await p.waitForFunction((s) => document.querySelector(s).complete, sel.image);
      return { ctx, p };
    };
    const zh = await pageIn('zh-CN,zh;q=0.9');
    assert.match(await zh.p.getAttribute('html', 'lang'), /^zh/);
    assert.equal((await zh.p.textContent('h1')).trim(), '安全验证');
    await zh.p.screenshot({ path: path.join(out, 'captcha-page-zh.png'), fullPage: true });
    const missing = await glyphsWithoutCjkFont(zh.p);
    assert.deepEqual(missing, [], 'Chinese text drawn in fonts without Chinese characters');
    if (!skip.has('audio')) {
      const d = await audioDuration(zh.p);
      assert.ok(d >= audioSeconds.min && d <= audioSeconds.max, `Chinese audio lasts ${d} s`);
      assert.match(await zh.p.$eval(sel.audio, (a) => a.src), /[?&]lang=zh(&|$)/);
    }
    await zh.ctx.close();
    const fr = await pageIn('fr');
    assert.equal(await fr.p.getAttribute('html', 'lang'), 'en');
    assert.equal((await fr.p.textContent('h1')).trim(), 'Security check');
    await fr.ctx.close();
    ran.push('language');
  }

  console.log(JSON.stringify({ ok: true, released_hash: hash1, pow: process.env.GG_POW || '',
                               solve_and_release_ms: solveMs, dialogs: dialogs.length, ran,
                               skipped: [...skip] }));
} catch (e) {
  failures.push(e);
  console.error(e && e.stack ? e.stack : String(e));
} finally {
  await browser.close();
  landing.close();
}
process.exit(failures.length ? 1 : 0);
