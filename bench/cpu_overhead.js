'use strict';

// Throughput of a CPU-bound workload under a CPU profiler sampling every
// 10 ms and read out every second: none, spanprof (collect), spanprof with
// enterContext/exitContext around every unit of work, and the inspector
// (Profiler.stop + Profiler.start).  All configurations run in one process,
// in slices that take turns (the order rotates every round), so that they
// share the JIT state and whatever else the machine is doing; the median
// slice of each is reported, with the spread of the slices and the
// main-thread time of one read-out (collect, or stop + start).
//
//   node bench/cpu_overhead.js [seconds per slice] [rounds]

const path = require('node:path');
const { leafMath, leafJson, median } = require('./fixtures.js');

const CONFIGS = ['none', 'spanprof', 'spanprof + contexts', 'inspector'];
const INTERVAL_US = 10000;

function recurse(depth, n) {
  if (depth === 0) return n % 2 === 0 ? leafMath(500) : leafJson(n);
  return recurse(depth - 1, n) + 1;
}
// One unit of work, about as much as a small request.
function unit(n) {
  let s = 0;
  for (let i = 0; i < 20; i++) s += recurse((n + i) % 10, n + i);
  return s;
}

const { profiling } = require(path.resolve(__dirname, '..'));
const inspector = require('node:inspector');
const session = new inspector.Session();
session.connect();
const post = (method, params) => {
  let result;
  session.post(method, params, (err, res) => {
    if (err) throw err;
    result = res;
  });
  return result;
};
post('Profiler.enable');
post('Profiler.setSamplingInterval', { interval: INTERVAL_US });
const id = profiling.getOrCreateCpuProfiler({ name: 'overhead', samplingIntervalMicroseconds: INTERVAL_US });

const profilers = {
  none: { start() {}, collect: () => 0, stop: () => 0 },
  spanprof: {
    start: () => profiling.startCpuProfiler(id),
    collect: () => profiling.collect(id).stacktraces.length,
    stop: () => profiling.stop(id).stacktraces.length,
  },
  inspector: {
    start: () => post('Profiler.start'),
    collect() {
      const { profile } = post('Profiler.stop');
      post('Profiler.start');
      return profile.samples.length;
    },
    stop: () => post('Profiler.stop').profile.samples.length,
  },
};

const ctx = {};
const trace = '0123456789abcdef0123456789abcdef';
const span = '0123456789abcdef';

// One slice: the profiler runs for `seconds`, read out every second and
// stopped at the end.
function slice(config, seconds) {
  const profiler = profilers[config.startsWith('spanprof') ? 'spanprof' : config];
  const contexts = config === 'spanprof + contexts';
  profiler.start();
  const start = Date.now();
  const end = start + seconds * 1000;
  let nextCollect = start + 1000;
  let units = 0;
  let samples = 0;
  let sink = 0;
  let readOutNs = 0;
  let readOuts = 0;
  for (let now = start; now < end; now = Date.now()) {
    if (contexts) profiling.enterContext(ctx, trace, span);
    sink += unit(units++);
    if (contexts) profiling.exitContext(ctx);
    if (now >= nextCollect && now + 500 < end) {
      const t0 = process.hrtime.bigint();
      samples += profiler.collect();
      readOutNs += Number(process.hrtime.bigint() - t0);
      readOuts++;
      nextCollect += 1000;
    }
  }
  samples += profiler.stop();
  const elapsed = (Date.now() - start) / 1000;
  return {
    unitsPerSecond: units / elapsed,
    samples: sink > 0 ? samples : -1,
    readOutMs: readOuts > 0 ? readOutNs / readOuts / 1e6 : 0,
  };
}

const seconds = Number(process.argv[2] || 2);
const rounds = Number(process.argv[3] || 8);
slice('spanprof + contexts', 1); // warm-up
slice('inspector', 1);
const runs = new Map(CONFIGS.map((c) => [c, []]));
for (let r = 0; r < rounds; r++) {
  for (let k = 0; k < CONFIGS.length; k++) {
    const config = CONFIGS[(k + r) % CONFIGS.length];
    runs.get(config).push(slice(config, seconds));
  }
}
session.disconnect();
if (process.env.SPANPROF_BENCH_VERBOSE) for (const [c, xs] of runs) console.log(c.padEnd(24), xs.map((x) => x.unitsPerSecond.toFixed(0)).join(' '));

const quartile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.round(q * (xs.length - 1))];
const best = new Map(
  CONFIGS.map((c) => {
    const rates = runs.get(c).map((x) => x.unitsPerSecond);
    return [
      c,
      {
        unitsPerSecond: median(rates),
        spread: (quartile(rates, 0.75) - quartile(rates, 0.25)) / median(rates),
        samples: median(runs.get(c).map((x) => x.samples)),
        readOutMs: median(runs.get(c).map((x) => x.readOutMs)),
      },
    ];
  }),
);
const base = best.get('none').unitsPerSecond;
console.log(`node ${process.version}; ${INTERVAL_US / 1000} ms sampling, read out every 1 s; median of ${rounds} slices of ${seconds} s`);
console.log('configuration'.padEnd(24) + 'units/s'.padStart(12) + 'IQR'.padStart(8) + 'vs none'.padStart(10) + 'samples/slice'.padStart(15) + 'read-out ms'.padStart(13));
for (const config of CONFIGS) {
  const r = best.get(config);
  console.log(
    config.padEnd(24) +
      r.unitsPerSecond.toFixed(0).padStart(12) +
      `${(r.spread * 100).toFixed(1)}%`.padStart(8) +
      (r.unitsPerSecond / base).toFixed(3).padStart(10) +
      String(config === 'none' ? '-' : r.samples).padStart(15) +
      (config === 'none' ? '-' : r.readOutMs.toFixed(3)).padStart(13),
  );
}
const s = best.get('spanprof').unitsPerSecond;
const sc = best.get('spanprof + contexts').unitsPerSecond;
const i = best.get('inspector').unitsPerSecond;
console.log(`spanprof / inspector throughput: ${(s / i).toFixed(3)} (with contexts ${(sc / i).toFixed(3)})`);
