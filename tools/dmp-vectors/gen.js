#!/usr/bin/env node
// Writes tests/dmp/testdata/vectors.json: deterministic text pairs with the patch text (and, for
// the smaller pairs, the raw diff) that the reference JavaScript library makes for them.
//
//   cd tools/dmp-vectors && npm install && node gen.js
//
// Only characters of the Basic Multilingual Plane (and no surrogates) are used: the reference
// counts UTF-16 code units while the C++ port counts code points, and the two agree exactly there.
// Most pairs run with no diff time-out (0) so that the results do not depend on machine speed; one
// group uses a time-out of an hour instead, which no pair comes near, because the half-match
// shortcut only runs when a time-out is set.
'use strict';

const fs = require('fs');
const path = require('path');
const DiffMatchPatch = require('diff-match-patch');

// mulberry32: small, seeded and identical on every platform.
function makeRng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  next.int = (lo, hi) => lo + Math.floor(next() * (hi - lo + 1));  // inclusive
  next.pick = (list) => list[Math.floor(next() * list.length)];
  return next;
}

function range(from, to) {
  const out = [];
  for (let c = from; c <= to; c++) out.push(String.fromCharCode(c));
  return out;
}

const ALPHABETS = {
  ascii: range(0x20, 0x7e).concat(['\n', '\n', '\t']),
  small: ['a', 'b', 'c', ' ', '\n'],
  latin: range(0x61, 0x7a).concat(Array.from('àáâãäåæçèéêëìíîïñòóôõöøùúûüýÿßœ ,.\n')),
  bmp: [].concat(range(0x391, 0x3a9), range(0x410, 0x44f), range(0x4e00, 0x4e3f),
                 range(0x2000, 0x200b), ['\u2028', '\u2029', '\u00a0', '\u3000', '\ufeff',
                 '\ufffd', '\uffef', '\u0800', '\u07ff', '\u0080', ' ', 'a', 'z', '0', '\n']),
  special: Array.from('%% \n\r\t+#&?=@~\\"\'<>`^{}|[];:/,$!*()-_.').concat(
      ['\u0000', '\u007f', '\u0001', '%20', '%25', 'é', '\u20ac']),
};

const WORDS = ['the', 'quick', 'brown', 'fox', 'jumps', 'over', 'lazy', 'dog', 'cat', 'storage',
  'cluster', 'node', 'value', 'key', 'config', 'a', 'an', 'of', 'to', 'in', 'is', 'and', 'nodes',
  'replica', 'timeout', 'über', 'größe', 'ÿ', 'ok', 'x'];
const PUNCT = ['.', ',', ';', '!', '?', ':', ' -', '.\n', '.\n\n', '\n', '\r\n', '\r\n\r\n'];

function randomText(rng, alphabet, length) {
  let s = '';
  for (let i = 0; i < length; i++) s += rng.pick(alphabet);
  return s;
}

function words(rng, count) {
  let s = '';
  for (let i = 0; i < count; i++) {
    s += rng.pick(WORDS);
    s += rng() < 0.15 ? rng.pick(PUNCT) + ' ' : ' ';
  }
  return s.trimEnd();
}

// Applies edits (insert, delete, replace) made of pieces from make().
function mutate(rng, text, edits, make) {
  for (let e = 0; e < edits; e++) {
    const at = rng.int(0, text.length);
    const kind = rng.int(0, 2);
    const len = rng.int(1, Math.max(1, Math.min(12, text.length - at)));
    if (kind === 0) text = text.slice(0, at) + make() + text.slice(at);
    else if (kind === 1) text = text.slice(0, at) + text.slice(at + len);
    else text = text.slice(0, at) + make() + text.slice(at + len);
  }
  return text;
}

function lines(rng, count) {
  const out = [];
  for (let i = 0; i < count; i++) {
    out.push(rng() < 0.1 ? '' : words(rng, rng.int(1, 12)));
  }
  return out;
}

function mutateLines(rng, list, edits) {
  list = list.slice();
  for (let e = 0; e < edits; e++) {
    const at = rng.int(0, list.length);
    const kind = rng.int(0, 3);
    if (kind === 0) list.splice(at, 0, words(rng, rng.int(1, 10)));
    else if (kind === 1) list.splice(at, rng.int(1, 3));
    else if (kind === 2 && at < list.length) list[at] = mutate(rng, list[at], 2, () => rng.pick(WORDS));
    else list.splice(at, 1, words(rng, 4), words(rng, 4));
  }
  return list;
}

const cases = [];
function add(name, a, b, timeout = 0) {
  cases.push({name, a, b, timeout});
}

// Fixed corner cases.
add('both empty', '', '');
add('equal', 'abc', 'abc');
add('from empty', '', 'abc def');
add('to empty', 'abc def', '');
add('one char', 'a', 'b');
add('append', 'The cat', 'The cat sat');
add('prefix', 'sat', 'The cat sat');
add('percent and space', '100% done here', '100 %% done  there');
add('encoded set', 'a b', 'a !~*\'();/?:@&=+$,# "<>[]{}|\\^`%\u0000\u007f b');
add('newlines', 'line one\nline two\nline three\n', 'line one\nline 2\n\nline three');
add('crlf', 'one\r\ntwo\r\n\r\nthree', 'one\r\ntwo\r\nthree\r\n\r\n');
add('unicode', 'Grüße aus Köln €', 'Grüsse aus Kölle €€');
add('cjk', '\u4e00\u4e01\u4e02\u4e03\u4e04', '\u4e00\u4e05\u4e02\u4e04');
add('semantic', 'The cat sat on the mat.', 'The dog sat on the log.');
add('overlap', 'abcxxx', 'xxxdef');
add('repeated', 'abcabcabcabcabcabcabcabcabcabcabcabc', 'abcabcabcabcabcXabcabcabcabcabcabcabc');
add('repeated long', 'ab'.repeat(60), 'ab'.repeat(30) + 'a' + 'ab'.repeat(30));
add('same length swap', 'abcdef', 'fedcba');
add('json string', '{"nodes":["n1","n2"],"limit":100}', '{"nodes":["n1","n3"],"limit":200}');
add('whitespace kinds', 'a\u00a0b\u2028c\u3000d', 'a b\u2029c\u3000e');

const rng = makeRng(20240611);
for (const [alphabet, count] of [['ascii', 45], ['small', 30], ['latin', 25], ['bmp', 30],
                                 ['special', 25]]) {
  for (let i = 0; i < count; i++) {
    const a = randomText(rng, ALPHABETS[alphabet], rng.int(0, 120));
    const b = mutate(rng, a, rng.int(1, 6), () => randomText(rng, ALPHABETS[alphabet], rng.int(1, 8)));
    add(`${alphabet} ${i}`, a, b);
  }
}
for (let i = 0; i < 40; i++) {
  const a = words(rng, rng.int(3, 60));
  const b = mutate(rng, a, rng.int(1, 5), () => rng.pick(WORDS) + rng.pick([' ', '', ', ', '\n']));
  add(`words ${i}`, a, b);
}
for (let i = 0; i < 15; i++) {
  const a = randomText(rng, ALPHABETS.ascii, rng.int(20, 80));
  const mid = randomText(rng, ALPHABETS.ascii, rng.int(1, 30));
  const z = randomText(rng, ALPHABETS.ascii, rng.int(0, 40));
  if (i % 3 === 0) add(`affix ${i}`, a + z, a + mid + z);
  else if (i % 3 === 1) add(`affix ${i}`, a + mid + z, a + z);
  else add(`affix ${i}`, mid + a, a + mid);
}
for (let i = 0; i < 12; i++) {
  const unit = randomText(rng, ALPHABETS.small, rng.int(1, 4));
  const a = unit.repeat(rng.int(10, 40));
  add(`periodic ${i}`, a, mutate(rng, a, rng.int(1, 3), () => rng.pick(ALPHABETS.small)));
}
// Long texts go through the line-by-line pass first.
for (let i = 0; i < 14; i++) {
  const a = lines(rng, rng.int(10, i < 10 ? 80 : 400));
  const b = mutateLines(rng, a, rng.int(1, 8));
  add(`lines ${i}`, a.join('\n'), b.join(rng() < 0.2 ? '\r\n' : '\n'));
}
for (let i = 0; i < 6; i++) {
  const a = randomText(rng, ALPHABETS.latin, rng.int(150, 1500));
  add(`long chars ${i}`, a, mutate(rng, a, rng.int(1, 10), () => randomText(rng, ALPHABETS.latin, 5)));
}
// Pairs sharing a long middle, diffed with a time-out so that the half-match shortcut runs.
for (let i = 0; i < 30; i++) {
  const alphabet = rng.pick(['ascii', 'latin', 'bmp', 'small']);
  const middle = i % 2 === 0 ? randomText(rng, ALPHABETS[alphabet], rng.int(20, 300))
                             : words(rng, rng.int(5, 50));
  const a = randomText(rng, ALPHABETS[alphabet], rng.int(0, 30)) + middle +
            randomText(rng, ALPHABETS[alphabet], rng.int(0, 30));
  const b = mutate(rng, randomText(rng, ALPHABETS[alphabet], rng.int(0, 20)) + middle +
                   randomText(rng, ALPHABETS[alphabet], rng.int(0, 20)), rng.int(0, 2),
                   () => randomText(rng, ALPHABETS[alphabet], 3));
  add(`half match ${i}`, a, b, 3600);
}
for (let i = 0; i < 4; i++) {
  const a = lines(rng, 120).join('\n');
  const b = mutateLines(rng, a.split('\n'), 12).join('\n');
  add(`half match lines ${i}`, a, b, 3600);
}

const out = cases.map((c) => {
  const dmp = new DiffMatchPatch();
  dmp.Diff_Timeout = c.timeout;
  const entry = {name: c.name, a: c.a, b: c.b, timeout: c.timeout,
                 patch: dmp.patch_toText(dmp.patch_make(c.a, c.b))};
  if (c.a.length + c.b.length <= 1500) entry.diffs = dmp.diff_main(c.a, c.b, true);
  return entry;
});
for (const c of out) {
  if (/[\ud800-\udfff]/.test(c.a + c.b)) throw new Error(`non-BMP text in ${c.name}`);
}
const file = path.join(__dirname, '..', '..', 'tests', 'dmp', 'testdata', 'vectors.json');
fs.mkdirSync(path.dirname(file), {recursive: true});
fs.writeFileSync(file, '[\n' + out.map((c) => JSON.stringify(c)).join(',\n') + '\n]\n');
console.log(`${out.length} vectors, ${fs.statSync(file).size} bytes -> ${file}`);
