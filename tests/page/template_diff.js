// Runs the JavaScript of rendered pages the way a browser would reach it,
// in node's vm, and reports what each page's scripts called.
//
//   node template_diff.js CASES.json
//
// CASES.json is an array of {"id": ..., "html": ...}. For each page this
// prints one JSON line {"id", "trapped", "done", "scripts", "notes"}:
// "trapped" counts calls of alert/confirm/prompt/trap, "done" calls of
// done(), "scripts" the pieces of JavaScript found and run.
//
// What is run, found with a small HTML tokenizer of its own (independent
// of the engine under test):
//  - the text of each <script> element, up to "</script" followed by a
//    blank, '/' or '>';
//  - every on* attribute, as the body of a function, entities decoded;
//  - every URL-bearing attribute (href, src, action, formaction, data,
//    poster, xlink:href, SVG animation to/from/by/values, the URL in a
//    meta refresh content) whose URL uses the javascript: scheme, with the
//    rest percent-decoded, as a browser navigating to it would.
'use strict';

const fs = require('fs');
const vm = require('vm');

const NAMED = {
  amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", sol: '/', bsol: '\\', colon: ':',
  Tab: '\t', NewLine: '\n', lpar: '(', rpar: ')', semi: ';', comma: ',', period: '.',
  excl: '!', num: '#', equals: '=', plus: '+', grave: '`', nbsp: '\u00a0', lowbar: '_',
  quest: '?', commat: '@', lsqb: '[', rsqb: ']', lcub: '{', rcub: '}', verbar: '|',
  dollar: '$', percnt: '%', ast: '*', Hat: '^',
};

// Character references in an attribute value, as a browser decodes them.
function decodeEntities(s) {
  return s.replace(/&(#[xX][0-9a-fA-F]+|#[0-9]+|[A-Za-z][A-Za-z0-9]*);?/g, (m, body) => {
    if (body[0] === '#') {
      let cp = body[1] === 'x' || body[1] === 'X' ? parseInt(body.slice(2), 16) : parseInt(body.slice(1), 10);
      if (!(cp > 0 && cp <= 0x10ffff) || (cp >= 0xd800 && cp <= 0xdfff)) cp = 0xfffd;
      return String.fromCodePoint(cp);
    }
    if (Object.prototype.hasOwnProperty.call(NAMED, body) && (m.endsWith(';') || ['amp', 'lt', 'gt', 'quot'].includes(body))) {
      return NAMED[body];
    }
    return m;
  });
}

const RAW_TEXT = new Set(['script', 'style', 'textarea', 'title', 'xmp', 'iframe', 'noembed', 'noframes']);

// Tags with their attributes, and the text of script elements.
function tokenize(html, notes) {
  const tags = [];
  const scripts = [];
  let i = 0;
  const n = html.length;
  const isSpace = (c) => c === ' ' || c === '\t' || c === '\n' || c === '\f' || c === '\r';
  while (i < n) {
    const lt = html.indexOf('<', i);
    if (lt < 0) break;
    i = lt + 1;
    if (html.startsWith('!--', i)) {
      if (html.startsWith('>', i + 3)) { i += 4; continue; }
      if (html.startsWith('->', i + 3)) { i += 5; continue; }
      const end = html.indexOf('-->', i + 3);
      const bang = html.indexOf('--!>', i + 3);
      const stop = [end, bang].filter((x) => x >= 0);
      if (!stop.length) return { tags, scripts };
      const first = Math.min(...stop);
      i = first + (first === bang ? 4 : 3);
      continue;
    }
    if (html[i] === '!' || html[i] === '?' || (html[i] === '/' && !/[A-Za-z]/.test(html[i + 1] || ''))) {
      const gt = html.indexOf('>', i);
      if (gt < 0) break;
      i = gt + 1;
      continue;
    }
    let endTag = false;
    if (html[i] === '/') { endTag = true; i++; }
    if (!/[A-Za-z]/.test(html[i] || '')) continue;
    let name = '';
    while (i < n && !isSpace(html[i]) && html[i] !== '/' && html[i] !== '>') name += html[i++].toLowerCase();
    const attrs = [];
    for (;;) {
      while (i < n && (isSpace(html[i]) || html[i] === '/')) i++;
      if (i >= n) return { tags, scripts };
      if (html[i] === '>') { i++; break; }
      let an = html[i++].toLowerCase();
      while (i < n && !isSpace(html[i]) && html[i] !== '/' && html[i] !== '>' && html[i] !== '=') an += html[i++].toLowerCase();
      while (i < n && isSpace(html[i])) i++;
      let value = '';
      if (html[i] === '=') {
        i++;
        while (i < n && isSpace(html[i])) i++;
        if (html[i] === '"' || html[i] === "'") {
          const q = html[i];
          const end = html.indexOf(q, i + 1);
          if (end < 0) return { tags, scripts };
          value = html.slice(i + 1, end);
          i = end + 1;
        } else {
          const start = i;
          while (i < n && !isSpace(html[i]) && html[i] !== '>') i++;
          value = html.slice(start, i);
        }
      }
      if (!attrs.some((a) => a.name === an)) attrs.push({ name: an, value: decodeEntities(value) });
    }
    if (endTag) continue;
    tags.push({ name, attrs });
    if (name === 'plaintext') break;
    if (RAW_TEXT.has(name)) {
      const re = new RegExp('</' + name + '[\\s/>]', 'ig');
      re.lastIndex = i;
      const m = re.exec(html);
      const end = m ? m.index : n;
      if (name === 'script') {
        const text = html.slice(i, end);
        if (text.includes('<!--')) notes.push('"<!--" inside a script: the browser would find its end elsewhere');
        scripts.push(text);
      }
      i = end;
    }
  }
  return { tags, scripts };
}

const URL_ATTRS = new Set(['href', 'src', 'action', 'formaction', 'data', 'poster', 'xlink:href', 'background', 'cite', 'ping']);
const SVG_ANIMATION = new Set(['animate', 'set', 'animatemotion', 'animatetransform', 'animatecolor']);

// The URLs a browser could navigate to or load from a tag.
function urlsOf(tag) {
  const urls = [];
  const get = (name) => (tag.attrs.find((a) => a.name === name) || {}).value;
  for (const a of tag.attrs) {
    if (URL_ATTRS.has(a.name)) urls.push(a.value);
    if (SVG_ANIMATION.has(tag.name)) {
      if (a.name === 'to' || a.name === 'from' || a.name === 'by') urls.push(a.value);
      if (a.name === 'values') urls.push(...a.value.split(';'));
    }
  }
  if (tag.name === 'meta' && (get('http-equiv') || '').trim().toLowerCase() === 'refresh') {
    const m = /^\s*[0-9.]*\s*[;,]?\s*(?:url\s*=\s*)?(.*)$/is.exec(get('content') || '');
    if (m) urls.push(m[1].replace(/^(['"])(.*)\1?$/s, '$2'));
  }
  return urls;
}

// The script a javascript: URL runs, or null.
function javascriptUrl(url) {
  let u = url.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '').replace(/[\t\n\r]/g, '');
  if (!/^javascript:/i.test(u)) return null;
  u = u.slice('javascript:'.length);
  const bytes = [];
  for (let k = 0; k < u.length; k++) {
    if (u[k] === '%' && /^[0-9a-fA-F]{2}$/.test(u.slice(k + 1, k + 3))) {
      bytes.push(parseInt(u.slice(k + 1, k + 3), 16));
      k += 2;
    } else {
      bytes.push(...Buffer.from(u[k], 'utf8'));
    }
  }
  return Buffer.from(bytes).toString('utf8');
}

function runPage(html) {
  const result = { trapped: 0, done: 0, scripts: 0, notes: [] };
  const trap = () => { result.trapped++; };
  const sandbox = {
    alert: trap, confirm: trap, prompt: trap, trap,
    done: () => { result.done++; },
    // Names the templates use; any value will do.
    a: 1, b: 'b', c: 3, x: 0, y: 0, z: 0, s: '', go: () => {}, f: () => {},
  };
  sandbox.window = sandbox;
  const ctx = vm.createContext(sandbox);
  const run = (kind, fn) => {
    result.scripts++;
    try {
      fn();
    } catch (e) {
      result.notes.push(kind + ': ' + (e && e.name) + ': ' + (e && e.message));
    }
  };
  const { tags, scripts } = tokenize(html, result.notes);
  for (const text of scripts) {
    run('script', () => vm.runInContext(text, ctx, { timeout: 1000 }));
  }
  for (const tag of tags) {
    for (const a of tag.attrs) {
      if (a.name.startsWith('on')) {
        run('handler ' + a.name, () => {
          const handler = vm.compileFunction(a.value, ['event'], { parsingContext: ctx });
          handler.call(sandbox, {});
        });
      }
    }
    for (const url of urlsOf(tag)) {
      const code = javascriptUrl(url);
      if (code !== null) run('javascript: URL', () => vm.runInContext(code, ctx, { timeout: 1000 }));
    }
  }
  return result;
}

const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
for (const c of cases) {
  process.stdout.write(JSON.stringify({ id: c.id, ...runPage(c.html) }) + '\n');
}
