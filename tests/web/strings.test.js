'use strict';
// Every error code the server can answer has a text in each of the page's languages. The codes
// are read from the sources: E("code") / apiErr("code") and literal "E:code:" replies.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const ROOT = path.resolve(__dirname, '../..');
const LANGS = ['zh-TW', 'en', 'ja'];
// Codes built as a literal prefix plus a run-time part: every part the server appends.
const SUFFIXES = {
  wrongNet_: ['admin', 'guest'],
  noAddr_: ['lan', 'tarnlume'],
  houseKey_: ['badKey', 'perm', 'credit', 'rate', 'net', 'fail'],
  nasAINA_: ['docker', 'arch', 'musl', 'oldSystem'],
};
// Codes handed to E() in a variable, by the variable's name (pinState's answers, digitsValid's code).
const VARS = { st: ['pinNeeded', 'pinRevoked', 'appLocked'], lenCode: ['pinLen', 'vaultShortPw'], badCode: ['badAction'],
  code: ['mirrorNoDisk', 'mirrorInside', 'mirrorSameDisk'] };

// C++ source without its comments; string, character and raw-string literals are kept whole.
function stripComments(src) {
  return src.replace(/R"([^(\s]*)\([\s\S]*?\)\1"|"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'|\/\/[^\n]*|\/\*[\s\S]*?\*\//g,
    (m) => (m[0] === '/' ? m.replace(/[^\n]/g, ' ') : m));
}

// The text of the first argument of the call whose "(" is at src[open].
function firstArg(src, open) {
  let depth = 0;
  for (let i = open + 1; i < src.length; i++) {
    const c = src[i];
    if (c === '"' || c === "'") {
      const m = (c === '"' ? /^"(?:[^"\\\n]|\\.)*"/ : /^'(?:[^'\\\n]|\\.)*'/).exec(src.slice(i));
      if (m) { i += m[0].length - 1; continue; }
    }
    if (c === '(' || c === '[' || c === '{') depth++;
    else if (depth > 0 && (c === ')' || c === ']' || c === '}')) depth--;
    else if (depth === 0 && (c === ',' || c === ')')) return src.slice(open + 1, i);
  }
  return '';
}

// code -> first place it is raised, plus the problems the scan itself ran into.
function serverCodes() {
  const codes = new Map(), problems = [];
  const add = (code, where) => { if (!codes.has(code)) codes.set(code, where); };
  const walk = (dir) => fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? walk(path.join(dir, e.name)) : /\.(cc|h)$/.test(e.name) ? [path.join(dir, e.name)] : []);
  for (const file of walk(path.join(ROOT, 'src'))) {
    const src = stripComments(fs.readFileSync(file, 'utf8'));
    const at = (i) => path.relative(ROOT, file) + ':' + (src.slice(0, i).split('\n').length);
    for (const m of src.matchAll(/\b(?:E|apiErr)\(/g)) {
      const open = m.index + m[0].length - 1, arg = firstArg(src, open).trim(), where = at(m.index);
      const lits = [...arg.matchAll(/"([^"\\]*)"(\s*\+)?/g)];
      if (!lits.length) {
        if (!/^[A-Za-z_]\w*$/.test(arg)) continue; // a declaration or a forwarded parameter
        if (!VARS[arg]) problems.push(`${where}: E(${arg}) — list the codes ${arg} can hold in VARS`);
        for (const c of VARS[arg] || []) add(c, where);
        continue;
      }
      for (const [, lit, plus] of lits) {
        if (!plus) { add(lit, where); continue; }
        if (!SUFFIXES[lit]) problems.push(`${where}: "${lit}" + … — list its suffixes in SUFFIXES`);
        for (const s of SUFFIXES[lit] || []) add(lit + s, where);
      }
    }
    for (const m of src.matchAll(/"E:([A-Za-z0-9_]+):/g)) add(m[1], at(m.index));
  }
  return { codes, problems };
}

// The page's string tables, merged as the page's strings lookup merges them: every data module of
// web/app/core/strings/ is named after its language ("zh", "en", "ja", with an area prefix).
async function pageStrings() {
  const dir = path.join(ROOT, 'web/app/core/strings');
  const STR = { 'zh-TW': {}, en: {}, ja: {} };
  for (const f of fs.readdirSync(dir).filter((x) => x.endsWith('.js')).sort()) {
    const lang = { zh: 'zh-TW', en: 'en', ja: 'ja' }[/([a-z]+)\.js$/.exec(f)[1]];
    const mod = await import(pathToFileURL(path.join(dir, f)).href);
    Object.assign(STR[lang], mod.texts());
  }
  return STR;
}

test('every error code the server raises has an err text in zh-TW, en and ja', async () => {
  const { codes, problems } = serverCodes();
  assert.deepStrictEqual(problems, []);
  // The scan reaches plain, computed, variable-borne and literal-reply codes alike.
  for (const c of ['notPaired', 'badInvite', 'inviteExpired', 'wrongNet_guest', 'noAddr_tarnlume', 'pinLen', 'uploadGap'])
    assert.ok(codes.has(c), `the scan found no ${c}`);

  const STR = await pageStrings();
  const missing = [], params = [];
  for (const [code, where] of [...codes].sort()) {
    const key = 'err.' + code;
    for (const l of LANGS) {
      if (typeof STR[l][key] !== 'string' || STR[l][key] === '') missing.push(`${l} ${key} (raised at ${where})`);
    }
    // A parameter shown in one language is shown in all of them.
    const marks = LANGS.map((l) => ((STR[l][key] || '').match(/\{\w+\}/g) || []).sort().join(' '));
    if (marks.some((x) => x !== marks[0])) params.push(`${key}: ${LANGS.map((l, i) => `${l} [${marks[i]}]`).join(', ')}`);
  }
  assert.deepStrictEqual(missing, []);
  assert.deepStrictEqual(params, []);
});

// The lookup takes a key's variant (computer, server mode) from the page's own language alone,
// so every language's tables hold the same keys.
test('every language has a text for every key', async () => {
  const STR = await pageStrings();
  const all = new Set(LANGS.flatMap((l) => Object.keys(STR[l])));
  const missing = LANGS.flatMap((l) => [...all].filter((k) => !Object.prototype.hasOwnProperty.call(STR[l], k)).map((k) => `${l} ${k}`));
  assert.deepStrictEqual(missing, []);
});
