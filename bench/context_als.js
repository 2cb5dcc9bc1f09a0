'use strict';

// Throughput of an async workload whose spans live in an AsyncLocalStorage,
// with the context switches driven the way a tracing library drives them:
// an async hook enters the span's context when a task resumes (before) and
// exits it when the task suspends (after), so every await costs one
// enterContext + exitContext pair.
//
//   node bench/context_als.js [requests] [rounds] [samplingIntervalMicroseconds]
//
// Each task does a little CPU work before every await; two weights are run,
// a light one (about 2 us per await here, a worst case) and one about five
// times heavier; the heavier one runs proportionally fewer requests.
//
// Set-ups, run interleaved round by round (medians are printed):
//   hooks only      the hooks run but call nothing (the cost of the glue)
//   idle profiler   enter/exit called, the profiler exists but is stopped
//   running         enter/exit called, the profiler runs (started before
//                   and stopped after each round, outside the timing: the
//                   cost of a collection is the profile's, not the calls')
//   running, no calls  the profiler runs, the hooks call nothing (the
//                   host's sampling alone)
// The ratio asked for is running / idle profiler.

const { AsyncLocalStorage, createHook } = require('node:async_hooks');
const os = require('node:os');

const { profiling } = require('..');
const { spanMaker, work, runRequests, upperMedian: median } = require('./fixtures.js');

const REQUESTS = Number(process.argv[2]) || 20000;
const ROUNDS = Number(process.argv[3]) || 9;
const INTERVAL = Number(process.argv[4]) || 10000;
const AWAITS = 10;
const CONCURRENCY = 100;

const als = new AsyncLocalStorage();
let callProfiler = false;
const entered = [];
createHook({
  before() {
    const span = als.getStore();
    if (span !== undefined && callProfiler) {
      profiling.enterContext(span, span.traceId, span.spanId);
      entered.push(span);
    } else {
      entered.push(undefined);
    }
  },
  after() {
    const span = entered.pop();
    if (span !== undefined) profiling.exitContext(span);
  },
}).enable();

const newSpan = spanMaker();

// A little CPU work per step, so that an await is not the whole task.
const WEIGHTS = [200, 1500];
let weight = WEIGHTS[0];
const requests = () => Math.max(CONCURRENCY, Math.round((REQUESTS * WEIGHTS[0]) / weight));

async function request() {
  for (let i = 0; i < AWAITS; i++) {
    work(weight);
    await null;
  }
}

function workload() {
  return runRequests(requests(), CONCURRENCY, () => als.run(newSpan(), request));
}

const id = profiling.getOrCreateCpuProfiler({ name: 'als', samplingIntervalMicroseconds: INTERVAL });

const setups = [
  { label: 'hooks only', calls: false, running: false },
  { label: 'idle profiler', calls: true, running: false },
  { label: 'running', calls: true, running: true },
  { label: 'running, no calls', calls: false, running: true },
];

async function timeRound(setup) {
  callProfiler = setup.calls;
  if (setup.running) profiling.startCpuProfiler(id);
  const t0 = process.hrtime.bigint();
  await workload();
  const ns = Number(process.hrtime.bigint() - t0);
  if (setup.running) profiling.stop(id);
  callProfiler = false;
  return (requests() * AWAITS) / (ns / 1e9);
}

async function measure() {
  for (const setup of setups) await timeRound(setup); // warm up
  const rates = setups.map(() => []);
  for (let r = 0; r < ROUNDS; r++) {
    for (let k = 0; k < setups.length; k++) rates[k].push(await timeRound(setups[k]));
  }
  return rates.map(median);
}

async function main() {
  const results = [];
  for (const w of WEIGHTS) {
    weight = w;
    results.push(await measure());
  }
  console.log(`node ${process.version}, ${os.cpus()[0].model}, ${REQUESTS} requests (light) x ${AWAITS} awaits, ` +
              `${CONCURRENCY} concurrent, ${ROUNDS} rounds (median), sampling ${INTERVAL} us`);
  const cell = (text) => String(text).padStart(16);
  console.log('M awaits/s'.padEnd(34) + WEIGHTS.map((w) => cell(`work ${w}`)).join(''));
  setups.forEach((setup, k) => {
    console.log(setup.label.padEnd(34) + results.map((m) => cell((m[k] / 1e6).toFixed(3))).join(''));
  });
  console.log('us per await, idle profiler'.padEnd(34) + results.map((m) => cell((1e6 / m[1]).toFixed(2))).join(''));
  const ratio = (a, b) => results.map((m) => cell(`${(m[a] / m[b]).toFixed(4)} (${((1 - m[a] / m[b]) * 100).toFixed(1)}%)`)).join('');
  console.log('running / idle profiler (lost)'.padEnd(34) + ratio(2, 1));
  console.log('idle profiler / hooks only'.padEnd(34) + ratio(1, 0));
  console.log('running, no calls / hooks only'.padEnd(34) + ratio(3, 0));
}

main();
