'use strict';

// Cost of collectHeapProfile on a heap with many live sampled allocations:
// about 100 MB retained from a few hundred call paths, sampled at 512 KiB
// and at 32 KiB.  For each interval it prints, side by side:
//   - the first collection after the heap was built (all samples new),
//   - a repeat collection with no new samples,
//   - the inspector's HeapProfiler.getSamplingProfile on the same heap,
// and the ratios between them.  Figures are medians over several rounds;
// nothing here fails on a number.
//
//   node --expose-gc bench/heap_collect.js [rounds]

const path = require('node:path');
const vm = require('node:vm');
const inspector = require('node:inspector');
const { profiling } = require(path.resolve(__dirname, '..'));
const { upperMedian: median } = require('./fixtures.js');

if (typeof gc !== 'function') {
  console.error('run with: node --expose-gc bench/heap_collect.js');
  process.exit(1);
}

const ROUNDS = Number(process.argv[2]) || 5;
const REPEATS = 20;
const RETAINED_BYTES = 100 * 1024 * 1024;
const PATHS = 300;
const ARRAY_SLOTS = 1000; // about 8 KB per array

// PATHS call paths (outer_a -> middle_a -> leaf_i, each leaf allocating)
// through distinct functions in one script, so the tree has a few hundred
// nodes with real names, script and line numbers.
function makePaths() {
  const lines = [];
  for (let a = 0; a < 7; a++) lines.push(`function outer_${a}(i, n, out) { return middle_${a}(i, n, out); }`);
  for (let a = 0; a < 7; a++) {
    lines.push(`function middle_${a}(i, n, out) { return leaves[i](n, out); }`);
  }
  for (let i = 0; i < PATHS; i++) {
    lines.push(`function leaf_${i}(n, out) { for (let k = 0; k < n; k++) out.push(new Array(${ARRAY_SLOTS})); }`);
  }
  lines.push(`const leaves = [${Array.from({ length: PATHS }, (_, i) => `leaf_${i}`).join(', ')}];`);
  lines.push(`[${Array.from({ length: 7 }, (_, a) => `outer_${a}`).join(', ')}]`);
  return vm.runInThisContext(lines.join('\n'), { filename: 'bench-paths.js' });
}

const outers = makePaths();

function buildHeap() {
  const out = [];
  const perPath = Math.ceil(RETAINED_BYTES / (ARRAY_SLOTS * 8) / PATHS);
  for (let i = 0; i < PATHS; i++) outers[i % outers.length](i, perPath, out);
  return out;
}

const session = new inspector.Session();
session.connect();
function inspectorProfile() {
  let result;
  session.post('HeapProfiler.getSamplingProfile', (err, r) => {
    if (err) throw err;
    result = r;
  });
  return result.profile;
}

function ms(fn) {
  const t = process.hrtime.bigint();
  const value = fn();
  return [Number(process.hrtime.bigint() - t) / 1e6, value];
}

function measure(interval) {
  const first = [];
  const firstHost = [];
  const repeat = [];
  const host = [];
  let samples = 0;
  let nodes = 0;
  for (let round = 0; round < ROUNDS; round++) {
    gc();
    profiling.startMemoryProfiling({ sampleIntervalBytes: interval });
    let heap = buildHeap();
    const [t, p] = ms(() => profiling.collectHeapProfile());
    first.push(t);
    firstHost.push(p.profilerCollectDuration / 1e6);
    samples = p.samples.length;
    nodes = Object.keys(p.treeMap).length;
    for (let r = 0; r < REPEATS; r++) repeat.push(ms(() => profiling.collectHeapProfile())[0]);
    for (let r = 0; r < 3; r++) host.push(ms(() => inspectorProfile())[0]);
    profiling.stopMemoryProfiling();
    heap = null;
  }
  return {
    interval,
    samples,
    nodes,
    first: median(first),
    firstHost: median(firstHost),
    repeat: median(repeat),
    inspector: median(host),
  };
}

const rows = [512 * 1024, 32 * 1024].map(measure);

const f = (x) => x.toFixed(3).padStart(9);
const r = (x) => x.toFixed(3).padStart(8);
console.log(`collectHeapProfile on ~${RETAINED_BYTES / 2 ** 20} MiB retained from ${PATHS} call paths ` +
  `(node ${process.version}, medians of ${ROUNDS} rounds, repeat x${REPEATS})`);
console.log('interval  samples  nodes   first ms  (host ms)  repeat ms  inspector ms  repeat/first  first/inspector');
for (const row of rows) {
  console.log(
    `${String(row.interval / 1024).padStart(4)} KiB ${String(row.samples).padStart(8)} ${String(row.nodes).padStart(6)} ` +
      `${f(row.first)} ${f(row.firstHost)}  ${f(row.repeat)}  ${f(row.inspector)}     ${r(row.repeat / row.first)}` +
      `         ${r(row.first / row.inspector)}`,
  );
}
