#!/usr/bin/env node
// Times the reference JavaScript library on the inputs of dmp_bench (same generator, same seeds).
//   node bench/dmp/reference.js   (needs tools/dmp-vectors/node_modules: npm install there)
'use strict';

const path = require('path');
const DiffMatchPatch =
    require(path.join(__dirname, '..', '..', 'tools', 'dmp-vectors', 'node_modules', 'diff-match-patch'));

function makeRng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  next.below = (n) => Math.floor(next() * n);
  return next;
}

// Mirrors EditedPair in inputs.h.
function editedPair(length, edits, kind) {
  const alphabet = 'abcdefghijklmnopqrstuvwxyz'.split('').concat([' ', ' ', ' ', ' ']);
  if (kind === 'lines') alphabet.push(' ', '\n');
  else if (kind === 'ascii') alphabet.push('.');
  else alphabet.push('\u00e9', '\u00fc', '\u00df', '\u03bb', '\u4e00', '.');
  const rng = makeRng(42 + {ascii: 0, lines: 1, unicode: 2}[kind]);
  const a = new Array(length);
  for (let i = 0; i < length; i++) {
    a[i] = rng.below(alphabet.length);
    if (alphabet[a[i]] === '\n' && rng.below(2) !== 0) a[i] = 26;
  }
  const b = a.slice();
  for (let e = 0; e < edits; e++) {
    const at = rng.below(b.length - 10);
    for (let k = 0; k < 10; k++) b[at + k] = rng.below(26);
  }
  return [a.map((c) => alphabet[c]).join(''), b.map((c) => alphabet[c]).join('')];
}

function time(name, a, b, minMs) {
  const dmp = new DiffMatchPatch();
  let text = dmp.patch_toText(dmp.patch_make(a, b));  // warm-up
  const samples = [];
  const cpuSamples = [];
  const start = process.hrtime.bigint();
  while (Number(process.hrtime.bigint() - start) / 1e6 < minMs || samples.length < 5) {
    // Batch short calls so the clock's resolution does not matter.
    const batch = a.length < 1000 ? 1000 : 1;
    const t0 = process.hrtime.bigint();
    const c0 = process.cpuUsage();
    for (let i = 0; i < batch; i++) text = dmp.patch_toText(dmp.patch_make(a, b));
    const c1 = process.cpuUsage(c0);
    samples.push(Number(process.hrtime.bigint() - t0) / 1e3 / batch);
    cpuSamples.push((c1.user + c1.system) / batch);
  }
  const median = (list) => list.sort((x, y) => x - y)[Math.floor(list.length / 2)];
  const show = (us) => us >= 1000 ? `${(us / 1000).toFixed(2)} ms` : `${us.toFixed(2)} us`;
  // CPU time (all threads) is steadier than wall time on a busy machine.
  console.log(`${name.padEnd(18)} median ${show(median(samples))} wall, ${show(median(cpuSamples))} cpu` +
              `  (${samples.length} samples, patch_text_bytes=${text.length})`);
}

for (const [name, kind] of [['PatchMake1M', 'ascii'], ['PatchMake1MLines', 'lines'],
                            ['PatchMake1MUnicode', 'unicode']]) {
  const [a, b] = editedPair(1000000, 5, kind);
  time(name, a, b, 3000);
}
time('PatchMakeShortUnicode', 'Gr\u00fc\u00dfe: the quick brown fox jumps over the lazy dog.',
     'Gr\u00fcsse: that quick brown fox jumped over a lazy dog.', 2000);
time('PatchMakeShort', 'The quick brown fox jumps over the lazy dog.',
     'That quick brown fox jumped over a lazy dog.', 2000);
