'use strict';

// Cost of turning real profiles into pprof files on the main thread:
// cpuProfileToPprof, then encodeSync (and encode, which yields between its
// phases), for a 1 s CPU profile at 1 ms whose samples carry trace ids, and
// for a heap profile at 32 KiB. Medians of the rounds, with the collection
// itself beside them for scale.
//
//   node bench/pprof_convert.js [rounds]

const { profiling } = require('..');
const { cpuProfileToPprof, heapProfileToPprof, encode, encodeSync } = require('../lib/pprof');

const ROUNDS = Number(process.argv[2] || 9);

function leafMath(n) {
  let x = 0;
  for (let i = 0; i < n; i++) x += Math.sqrt(i) * Math.sin(i);
  return x;
}
function leafJson(n) {
  return JSON.parse(JSON.stringify({ a: [1, 2, 3], b: 'text'.repeat(n % 7), c: { d: n } })).c.d;
}
function middle(n) {
  return n % 2 ? leafMath(2000) : leafJson(n);
}
function work(ms) {
  const end = Date.now() + ms;
  let n = 0;
  while (Date.now() < end) n += middle(n) > 0 ? 1 : 2;
  return n;
}

const keep = [];
function allocate(depth, n) {
  if (depth > 0) return allocate(depth - 1, n);
  for (let i = 0; i < n; i++) keep.push({ i, s: `v${i}` });
}

const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

async function time(rows, name, make, collectMs) {
  const got = { convert: [], encodeSync: [], encode: [], collect: collectMs };
  let size = 0;
  let samples = 0;
  for (let r = 0; r < ROUNDS; r++) {
    const [input, collect] = make();
    got.collect.push(collect);
    let t0 = process.hrtime.bigint();
    const profile = name.startsWith('cpu')
      ? cpuProfileToPprof(input, { samplingIntervalMicroseconds: 1000 })
      : heapProfileToPprof(input);
    got.convert.push(ms(t0));
    t0 = process.hrtime.bigint();
    size = encodeSync(profile).length;
    got.encodeSync.push(ms(t0));
    t0 = process.hrtime.bigint();
    await encode(profile);
    got.encode.push(ms(t0));
    samples = name.startsWith('cpu') ? input.stacktraces.length : input.samples.length;
  }
  rows.push({
    profile: name,
    'input samples': samples,
    'collect ms': median(got.collect).toFixed(2),
    'convert ms': median(got.convert).toFixed(2),
    'encodeSync ms': median(got.encodeSync).toFixed(2),
    'encode ms': median(got.encode).toFixed(2),
    '.pb.gz bytes': size,
  });
}

(async () => {
  const rows = [];
  const id = profiling.start({ name: 'bench-pprof', samplingIntervalMicroseconds: 1000 });
  const contexts = Array.from({ length: 8 }, () => ({}));
  const traces = contexts.map((_, i) => (i + 1).toString(16).padStart(32, 'a'));
  await time(rows, 'cpu, 1 s at 1 ms', () => {
    for (let i = 0; i < 100; i++) {
      const c = i % contexts.length;
      profiling.enterContext(contexts[c], traces[c], '00f067aa0ba902b7');
      work(10);
      profiling.exitContext(contexts[c]);
    }
    const t0 = process.hrtime.bigint();
    const p = profiling.collect(id);
    return [p, ms(t0)];
  }, []);
  profiling.stop(id);

  profiling.startMemoryProfiling({ sampleIntervalBytes: 32768 });
  await time(rows, 'heap, 32 KiB', () => {
    for (let d = 0; d < 40; d++) allocate(d, 5000);
    const t0 = process.hrtime.bigint();
    const p = profiling.collectHeapProfile();
    return [p, ms(t0)];
  }, []);
  profiling.stopMemoryProfiling();

  console.log(`medians of ${ROUNDS} rounds`);
  console.table(rows);
})();
