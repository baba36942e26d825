// Times the page's proof of work in Debian's headless chromium: serves the
// repository on a loopback port, opens bench/pow_browser.html with the
// puzzles given as arguments (<algorithm>:<bits>:<memoryKib>:<hash>) and
// prints its JSON result, one object per puzzle. Uses playwright-core from
// tests/e2e/browser/node_modules (scripts/setup.sh test installs it).
// Run by bench/pow_compare.sh.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const require = createRequire(path.join(root, 'tests/e2e/browser/package.json'));
const { chromium } = require('playwright-core');
const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };

const server = http.createServer((req, res) => {
  const file = path.join(root, path.normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)));
  if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    res.writeHead(404);
    res.end();
    return;
  }
  res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
  fs.createReadStream(file).pipe(res);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run'],
});
try {
  const page = await browser.newPage();
  const url = `http://127.0.0.1:${server.address().port}/bench/pow_browser.html?puzzles=` +
              encodeURIComponent(process.argv.slice(2).join(','));
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById('out').textContent !== '', null,
                             { timeout: 0, polling: 200 });
  const out = await page.textContent('#out');
  if (out.startsWith('error')) throw new Error(out);
  console.log(out);
} finally {
  await browser.close();
  server.close();
}
