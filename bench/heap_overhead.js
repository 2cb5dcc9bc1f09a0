'use strict';

// Allocation throughput with the sampling heap profiler running at 512 KiB,
// at the default 128 KiB, and not at all, printed side by side with the
// ratios to the unsampled run.  The modes take turns round by round, so a
// drift of the machine's speed hits all of them alike; figures are medians.
// Nothing here fails on a number.
//
//   node --expose-gc bench/heap_overhead.js [rounds]

const path = require('node:path');
const { profiling } = require(path.resolve(__dirname, '..'));
const { upperMedian: median } = require('./fixtures.js');

if (typeof gc !== 'function') {
  console.error('run with: node --expose-gc bench/heap_overhead.js');
  process.exit(1);
}

const ROUNDS = Number(process.argv[2]) || 15;
const MODES = [
  ['none', 0],
  ['512 KiB', 512 * 1024],
  ['128 KiB', 128 * 1024],
];

// A mix of short-lived objects, arrays and strings with some survivors,
// through a few frames, as request handling would allocate: a million
// records per round.
let sink = null;
function makeRecord(i) {
  return { id: i, name: `item-${i}`, tags: [i & 7, i & 15], nested: { a: i, b: i * 2 } };
}
function batch(n, survivors) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const r = makeRecord(i);
    if ((i & 63) === 0) survivors.push(r);
    out.push(r);
  }
  return out.length;
}
function workload() {
  const survivors = [];
  let total = 0;
  for (let k = 0; k < 200; k++) total += batch(5000, survivors);
  sink = survivors;
  return total;
}

function runOnce(interval) {
  gc();
  if (interval) profiling.startMemoryProfiling({ sampleIntervalBytes: interval });
  const t = process.hrtime.bigint();
  const records = workload();
  const elapsed = Number(process.hrtime.bigint() - t) / 1e6;
  if (interval) profiling.stopMemoryProfiling();
  sink = null;
  return { elapsed, records };
}

// Warm up the code paths before anything is measured.
for (const [, interval] of MODES) runOnce(interval);

const times = MODES.map(() => []);
let records = 0;
for (let round = 0; round < ROUNDS; round++) {
  MODES.forEach(([, interval], m) => {
    const r = runOnce(interval);
    times[m].push(r.elapsed);
    records = r.records;
  });
}

const base = median(times[0]);
console.log(`allocation throughput, ${records} records per round (node ${process.version}, medians of ${ROUNDS} rounds)`);
console.log('sampling    ms/round   Mrecords/s   time vs none   throughput vs none');
for (let m = 0; m < MODES.length; m++) {
  const t = median(times[m]);
  console.log(
    `${MODES[m][0].padEnd(8)} ${t.toFixed(2).padStart(11)} ${(records / t / 1000).toFixed(3).padStart(12)}` +
      ` ${(t / base).toFixed(3).padStart(14)} ${(base / t).toFixed(3).padStart(20)}`,
  );
}
