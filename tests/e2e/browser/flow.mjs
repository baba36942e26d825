// Drives headless Chromium through the captcha page of a running glyphgate.
// Started by tests/e2e/browser_test.cc, which owns the service, its
// redis-server and the stand-in WAF, and passes them in:
//   GG_URL         the service's URL including base_url, e.g. http://127.0.0.1:PORT/captcha
//   GG_REDIS_PORT  the redis-server holding the answers (read with redis-cli)
//   GG_OUT         directory for screenshots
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
fs.mkdirSync(out, { recursive: true });

const sel = {
  image: 'img#captcha',
  hash: 'input[name=hash]',
  answer: 'input[name=value]',
  submit: 'form [type=submit]',
  reload: '#reload',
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

  // 3. A right answer typed in capitals is lower-cased by the page, and the
  //    visitor lands on the original address after the pause.
  const answer = redisGet(hash1);
  assert.match(answer, /^[a-z0-9]{4}$/);
  await page.fill(sel.answer, answer.toUpperCase());
  await Promise.all([
    page.waitForURL(landingUrl, { timeout: 15000 }),
    page.click(sel.submit),
  ]);
  assert.match(await page.textContent('#landed'), /landed at \/article\?id=7/);
  await page.screenshot({ path: path.join(out, 'landed.png') });

  // 4. A wrong answer shows a fresh captcha page.
  const hash2 = await openCaptcha(from);
  await page.fill(sel.answer, 'zzzz');
  await Promise.all([page.waitForURL(/\/index\?from=/, { timeout: 10000 }), page.click(sel.submit)]);
  await page.waitForSelector(sel.hash, { state: 'attached' });
  const hash3 = await page.$eval(sel.hash, (e) => e.value);
  assert.notEqual(hash3, hash2, 'wrong answer did not give a fresh captcha');
  assert.equal(await page.$eval(sel.hash, () => new URL(location.href).searchParams.get('from')), from);
  await page.screenshot({ path: path.join(out, 'wrong-answer.png'), fullPage: true });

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

  console.log(JSON.stringify({ ok: true, released_hash: hash1, dialogs: dialogs.length }));
} catch (e) {
  failures.push(e);
  console.error(e && e.stack ? e.stack : String(e));
} finally {
  await browser.close();
  landing.close();
}
process.exit(failures.length ? 1 : 0);
