'use strict';

// Two builds of the add-on side by side in one process, for comparing a
// change to the context hot path: each round times build A and build B in
// turn (order alternating), so both see the same machine state, which on a
// shared machine drifts by up to a factor of two between minutes.
//
//   node bench/ab_context.js <a.node> <b.node> [rounds] [pairsPerRound]
//
// For instance the add-on of another checkout against this one:
//   node bench/ab_context.js ../old/build/Release/metrics.node build/Release/metrics.node
//
// Figures, per build (medians over rounds), and B - A:
//   pair, 1 running     tight loop of enterContext + exitContext, one profiler running
//   pair, 4 running     the same with four
//   per further         (4 running - 1 running) / 3, per round
//   empty, 1 running    two exitContext(1) calls with that profiler running
//   async switch        100 concurrent requests, exit + enter at every `await null`
//                       resumption, profiler running, less the same workload without
//                       announcements
// Only one build's profiler runs at a time.  Prints figures; never fails on them.

const path = require('node:path');

const { spanMaker, runRequests, timeNs, upperMedian: median } = require('./fixtures.js');

const [fileA, fileB] = process.argv.slice(2, 4);
if (!fileA || !fileB) {
  console.error('usage: node bench/ab_context.js <a.node> <b.node> [rounds] [pairsPerRound]');
  process.exit(2);
}
const ROUNDS = Number(process.argv[4]) || 15;
const PAIRS = Number(process.argv[5]) || 200000;
const REQUESTS = 5000;
const AWAITS = 10;
const TRACE = '0123456789abcdef0123456789abcdef';
const SPAN = 'fedcba9876543210';

const builds = [fileA, fileB].map((file, k) => {
  const { profiling } = require(path.resolve(file));
  const id = profiling.getOrCreateCpuProfiler({ name: `ab${k}`, samplingIntervalMicroseconds: 10000 });
  const more = [1, 2, 3].map((j) =>
    profiling.getOrCreateCpuProfiler({ name: `ab${k}-${j}`, samplingIntervalMicroseconds: 10000 }));
  return { label: k === 0 ? 'A' : 'B', file, profiling, id, more };
});

async function timeAsync(fn) {
  const t0 = process.hrtime.bigint();
  await fn();
  return Number(process.hrtime.bigint() - t0);
}

function pairs(profiling, n) {
  const ctx = {};
  for (let i = 0; i < n; i++) {
    profiling.enterContext(ctx, TRACE, SPAN);
    profiling.exitContext(ctx);
  }
}

function empties(profiling, n) {
  for (let i = 0; i < n; i++) {
    profiling.exitContext(1);
    profiling.exitContext(1);
  }
}

const newSpan = spanMaker();
let current = null;
async function workload(profiling, announceCalls) {
  const announce = announceCalls
    ? (span) => {
        if (current !== null) profiling.exitContext(current);
        profiling.enterContext(span, span.traceId, span.spanId);
        current = span;
      }
    : (span) => {
        current = span;
      };
  const request = async () => {
    const span = newSpan();
    announce(span);
    for (let i = 0; i < AWAITS; i++) {
      await null;
      announce(span);
    }
  };
  await runRequests(REQUESTS, 100, request);
  if (announceCalls && current !== null) profiling.exitContext(current);
  current = null;
}

async function round(build, out) {
  const { profiling, id, more } = build;
  profiling.startCpuProfiler(id);
  const one = timeNs(() => pairs(profiling, PAIRS)) / PAIRS;
  profiling.collect(id);
  for (const m of more) profiling.startCpuProfiler(m);
  const four = timeNs(() => pairs(profiling, PAIRS)) / PAIRS;
  for (const m of more) profiling.stop(m);
  profiling.collect(id);
  out.pair.push(one);
  out.pair4.push(four);
  out.further.push((four - one) / 3);
  out.empty.push(timeNs(() => empties(profiling, PAIRS)) / PAIRS);
  const switches = REQUESTS * (AWAITS + 1);
  const withCalls = await timeAsync(() => workload(profiling, true));
  const without = await timeAsync(() => workload(profiling, false));
  out.async.push((withCalls - without) / switches);
  profiling.stop(id);
}

async function main() {
  const fresh = () => ({ pair: [], pair4: [], further: [], empty: [], async: [] });
  const results = builds.map(fresh);
  for (let k = 0; k < builds.length; k++) await round(builds[k], fresh()); // warm up
  for (let r = 0; r < ROUNDS; r++) {
    const order = r % 2 === 0 ? [0, 1] : [1, 0];
    for (const k of order) await round(builds[k], results[k]);
  }
  console.log(`node ${process.version}, ${ROUNDS} alternating rounds (medians), ${PAIRS} pairs per round`);
  builds.forEach((b) => console.log(`  ${b.label}: ${b.file}`));
  const rows = [['pair, 1 running', 'pair'], ['pair, 4 running', 'pair4'], ['per further', 'further'],
    ['empty, 1 running', 'empty'], ['async switch', 'async']];
  const cell = (x) => x.toFixed(1).padStart(10);
  console.log('ns'.padEnd(22) + ['A', 'B', 'B - A'].map((h) => h.padStart(10)).join(''));
  for (const [label, key] of rows) {
    const a = median(results[0][key]);
    const b = median(results[1][key]);
    // The median of the per-round differences: both builds of a round
    // share its machine state.
    const d = median(results[0][key].map((x, i) => results[1][key][i] - x));
    console.log(label.padEnd(22) + cell(a) + cell(b) + cell(d));
  }
}

main();
