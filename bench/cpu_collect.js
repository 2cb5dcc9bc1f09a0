'use strict';

// Main-thread cost of collecting a 1 s CPU profile sampled every 1 ms:
// spanprof's collect against Node's inspector, whose periodic collection is
// Profiler.stop (the profile handed to JavaScript) followed by the
// Profiler.start of the next period.  The inspector logs every compiled
// function when it starts, so its cost grows with the application's code:
// each figure is taken in a bare process and in one that has compiled
// 20,000 small functions.  The workload runs inside enterContext/exitContext,
// so every spanprof sample carries its two identifier buffers.
//
//   node bench/cpu_collect.js [rounds]

const inspector = require('node:inspector');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { leafMath, leafJson, median } = require('./fixtures.js');

const CHILD = process.argv[2] === '--child';
const ROUNDS = Number((CHILD ? process.argv[4] : process.argv[2]) || 7);
const PROFILE_MS = 1000;
const INTERVAL_US = 1000;
const SCENARIOS = [
  ['bare process', 0],
  ['20,000 compiled functions', 20000],
];

// CPU-bound work with a few distinct stacks.
function leafSort(n) {
  const a = [];
  for (let i = 0; i < 200; i++) a.push((i * 7919 + n) % 1000);
  return a.sort((p, q) => p - q)[0];
}
function recurse(depth, n) {
  if (depth === 0) return n % 3 === 0 ? leafMath(2000) : n % 3 === 1 ? leafJson(n) : leafSort(n);
  return recurse(depth - 1, n) + 1;
}
function workload(ms) {
  const end = Date.now() + ms;
  let n = 0;
  let sink = 0;
  while (Date.now() < end) sink += recurse(n % 12, n++);
  return sink;
}

function post(session, method, params) {
  let result;
  let error;
  session.post(method, params, (err, res) => {
    error = err;
    result = res;
  });
  if (error) throw error;
  if (result === undefined) throw new Error(`${method}: no synchronous reply`);
  return result;
}

function measure(functions) {
  const { profiling } = require(path.resolve(__dirname, '..'));
  const keep = [];
  for (let i = 0; i < functions; i++) {
    const f = new Function('a', `return a * ${i} + ${i % 7};`);
    f(i);
    keep.push(f);
  }

  const ctx = {};
  const TRACE = '0123456789abcdef0123456789abcdef';
  const SPAN = '0123456789abcdef';
  function spanprofRound(id) {
    profiling.startCpuProfiler(id);
    workload(100);
    profiling.collect(id); // the measured profile starts here
    profiling.enterContext(ctx, TRACE, SPAN);
    workload(PROFILE_MS);
    profiling.exitContext(ctx);
    const t0 = process.hrtime.bigint();
    const profile = profiling.collect(id);
    const t1 = process.hrtime.bigint();
    profiling.stop(id);
    return {
      mainNs: Number(t1 - t0),
      buildNs: profile.profilerProcessingStepDuration,
      samples: profile.stacktraces.length,
      covered: profile.stacktraces.filter((s) => s.traceId !== undefined).length,
    };
  }

  const session = new inspector.Session();
  session.connect();
  post(session, 'Profiler.enable');
  post(session, 'Profiler.setSamplingInterval', { interval: INTERVAL_US });
  function inspectorRound() {
    post(session, 'Profiler.start');
    workload(PROFILE_MS);
    const t0 = process.hrtime.bigint();
    const { profile } = post(session, 'Profiler.stop');
    const t1 = process.hrtime.bigint();
    post(session, 'Profiler.start');
    const t2 = process.hrtime.bigint();
    post(session, 'Profiler.stop'); // ends the round, not measured
    return { stopNs: Number(t1 - t0), startNs: Number(t2 - t1), mainNs: Number(t2 - t0), samples: profile.samples.length };
  }

  const id = profiling.getOrCreateCpuProfiler({ name: 'bench-collect', samplingIntervalMicroseconds: INTERVAL_US });
  spanprofRound(id); // warm-up
  inspectorRound();
  const ours = [];
  const theirs = [];
  // Alternating rounds share whatever else the machine is doing.
  for (let r = 0; r < ROUNDS; r++) {
    ours.push(spanprofRound(id));
    theirs.push(inspectorRound());
  }
  session.disconnect();
  return { ours, theirs, keep: keep.length };
}

if (CHILD) {
  process.stdout.write(JSON.stringify(measure(Number(process.argv[3]))));
  return;
}

const results = SCENARIOS.map(([, functions]) =>
  JSON.parse(execFileSync(process.execPath, [__filename, '--child', String(functions), String(ROUNDS)], { encoding: 'utf8' })),
);

const col = (s) => String(s).padStart(28);
const row = (label, f) => console.log(label.padEnd(40) + results.map((r) => col(f(r))).join(''));
const ms = (ns) => (ns / 1e6).toFixed(3);

console.log(`node ${process.version}; ${PROFILE_MS} ms profile at ${INTERVAL_US} us; medians of ${ROUNDS} rounds`);
console.log(''.padEnd(40) + SCENARIOS.map(([name]) => col(name)).join(''));
row('inspector Profiler.stop (ms)', (r) => ms(median(r.theirs.map((x) => x.stopNs))));
row('inspector Profiler.start (ms)', (r) => ms(median(r.theirs.map((x) => x.startNs))));
row('inspector stop + start (ms)', (r) => ms(median(r.theirs.map((x) => x.mainNs))));
row('inspector samples', (r) => median(r.theirs.map((x) => x.samples)));
row('spanprof collect (ms)', (r) => ms(median(r.ours.map((x) => x.mainNs))));
row('  of which building the output (ms)', (r) => ms(median(r.ours.map((x) => x.buildNs))));
row('spanprof samples kept', (r) => median(r.ours.map((x) => x.samples)));
row('  with traceId and spanId', (r) => median(r.ours.map((x) => x.covered)));
row('ratio inspector / spanprof (>= 25x)', (r) => `${(median(r.theirs.map((x) => x.mainNs)) / median(r.ours.map((x) => x.mainNs))).toFixed(1)}x`);
row('us per kept sample, collect (<= 1.5)', (r) => median(r.ours.map((x) => x.mainNs / x.samples / 1e3)).toFixed(3));
row('us per kept sample, building output', (r) => median(r.ours.map((x) => x.buildNs / x.samples / 1e3)).toFixed(3));
