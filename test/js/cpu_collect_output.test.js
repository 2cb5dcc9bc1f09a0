'use strict';

// collect's output on a profile with many activation pairs and deep stacks,
// against a reconstruction made independently of the add-on: every span runs
// its own chain of generated functions, of a depth of its own, inside its own
// activation, with untraced work between the activations.  From the program
// alone each sample's frames and ids are known: a sample in span k's chain
// has the chain's frames from where it was down to its first function, with
// their declared positions, and span k's ids; a sample of the work between
// carries none.  Samples shared parts with others (the id buffers of one
// pair, the stack of one node): the values stay those of each sample.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { profiling } = require('../..');

// The reconstruction names every function of a chain: the optimizer must not
// fold one into its caller (Node.js 26 does so for these one-line functions).
require('node:v8').setFlagsFromString('--no-turbo-inlining');

const SPANS = 60;
const depthOf = (k) => 8 + (k % 6) * 6; // 8 to 38 frames
const traceOf = (k) => `${(k + 1).toString(16).padStart(8, '0')}`.repeat(4);
const spanOf = (k) => `${(k + 0x100).toString(16).padStart(8, '0')}`.repeat(2);

// The generated chains: chain_<k>_<d> calls chain_<k>_<d+1>; the last one
// spins until `end`.  Each function on a line of its own, so that its
// declared position is known.
function writeChains(dir) {
  const lines = ["'use strict';"];
  const positions = new Map(); // name -> [line, column of "("]
  const declare = (name, text) => {
    lines.push(text);
    positions.set(name, [lines.length, text.indexOf('(') + 1]);
  };
  for (let k = 0; k < SPANS; k++) {
    const depth = depthOf(k);
    for (let d = 0; d < depth; d++) {
      declare(`chain_${k}_${d}`, `function chain_${k}_${d}(end) { return chain_${k}_${d + 1}(end) + 1; }`);
    }
    declare(`chain_${k}_${depth}`, `function chain_${k}_${depth}(end) { let x = 0; ` +
      'while (process.hrtime.bigint() < end) x += Math.sqrt(x + 1); return x; }');
  }
  lines.push(`module.exports = [${Array.from({ length: SPANS }, (_, k) => `chain_${k}_0`).join(', ')}];`);
  const file = path.join(dir, 'chains.js');
  fs.writeFileSync(file, lines.join('\n') + '\n');
  return { file, positions };
}

function untracedGap(end) {
  let x = 0;
  while (process.hrtime.bigint() < end) x += Math.sqrt(x + 1);
  return x;
}

test('collect output on many pairs and deep stacks matches the program\'s own reconstruction', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'spanprof-chains-'));
  try {
    const { file, positions } = writeChains(dir);
    const chains = require(file);
    const contexts = Array.from({ length: SPANS }, () => ({}));
    const profiles = [];
    const windows = []; // [from, to, k] on the hrtime clock
    // The hrtime reading just before each profile's host profile starts.
    let origin = process.hrtime.bigint();
    const id = profiling.start({ name: 'output-check', samplingIntervalMicroseconds: 1000 });
    const origins = [];
    for (let round = 0; round < 2; round++) {
      for (let r = 0; r < 2 * SPANS; r++) {
        const k = (r * 7) % SPANS;
        const from = process.hrtime.bigint();
        profiling.enterContext(contexts[k], traceOf(k), spanOf(k));
        chains[k](from + 4000000n);
        const to = process.hrtime.bigint();
        profiling.exitContext(contexts[k]);
        windows.push([from, to, k]);
        untracedGap(process.hrtime.bigint() + 1000000n);
      }
      origins.push(origin);
      origin = process.hrtime.bigint();
      profiles.push(round === 0 ? profiling.collect(id) : profiling.stop(id));
    }

    const EDGE = 1000000n; // 1 ms on either side of an activation's edges is not judged for ids
    const bufferOfPair = new Map();
    let judged = 0;
    let inChains = 0;
    profiles.forEach((profile, p) => {
      const start = BigInt(profile.startTimeNanos);
      for (const sample of profile.stacktraces) {
        const hasIds = sample.traceId !== undefined;
        assert.deepEqual(Object.keys(sample), hasIds ? ['timestamp', 'stacktrace', 'spanId', 'traceId'] : ['timestamp', 'stacktrace']);
        const frames = sample.stacktrace;
        const names = frames.map((f) => f[1]);
        const leaf = names.findIndex((n) => n.startsWith('chain_'));
        let k = -1;
        if (leaf !== -1) {
          inChains++;
          // From the innermost chain frame out to chain_<k>_0, in order,
          // with the declared positions of every frame past the leaf.
          const [, ks, ds] = /^chain_(\d+)_(\d+)$/.exec(names[leaf]);
          k = Number(ks);
          const d = Number(ds);
          for (let j = 0; j <= d; j++) {
            const frame = frames[leaf + j];
            const name = `chain_${k}_${d - j}`;
            assert.equal(frame[1], name, `frame ${j} of ${names.join(' < ')}`);
            assert.equal(frame[0], file);
            if (leaf + j > 0) assert.deepEqual(frame.slice(2), positions.get(name), name);
          }
          assert.ok(!names.slice(leaf + d + 1).some((n) => n.startsWith('chain_')), names.join(' < '));
        }
        // Ids, away from the edges of an activation.
        const t = BigInt(sample.timestamp) - start + origins[p];
        const near = windows.some(([from, to]) => (t > from - EDGE && t < from + EDGE) || (t > to - EDGE && t < to + EDGE));
        if (hasIds) {
          const traceHex = sample.traceId.toString('hex');
          const kOfTrace = Array.from({ length: SPANS }, (_, j) => j).find((j) => traceOf(j) === traceHex);
          assert.notEqual(kOfTrace, undefined, traceHex);
          assert.equal(sample.spanId.toString('hex'), spanOf(kOfTrace), 'the span id of the same pair');
          // One pair, one pair of buffers.
          const seen = bufferOfPair.get(`${p}:${kOfTrace}`);
          if (seen === undefined) bufferOfPair.set(`${p}:${kOfTrace}`, [sample.spanId, sample.traceId]);
          else assert.ok(seen[0] === sample.spanId && seen[1] === sample.traceId, 'the buffers of the pair');
          if (k !== -1) assert.equal(kOfTrace, k, `a sample in span ${k}'s chain`);
        }
        if (near) continue;
        judged++;
        if (k !== -1) {
          assert.ok(hasIds, `a sample in span ${k}'s chain without ids`);
        } else if (names.includes('untracedGap')) {
          // (Its place among the windows is not judged: the windows are read
          // on hrtime and placed by the profile's start, which a preempted
          // thread reads a moment apart; the ids come from the add-on's own
          // clock.)
          assert.ok(!hasIds, 'a sample of the untraced work with ids');
        }
      }
    });
    assert.ok(inChains >= 300, `${inChains} samples in the chains`);
    assert.ok(judged >= 200, `${judged} samples judged for ids`);
    assert.ok(bufferOfPair.size >= 40, `${bufferOfPair.size} pairs seen`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
