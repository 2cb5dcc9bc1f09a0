'use strict';

// Pieces several benchmarks share.

const path = require('node:path');

const root = path.join(__dirname, '..');

// A maker of spans: each call gives the next span of a counter, with the
// 32- and 16-character lowercase hex ids tracers hand in; `labels` adds the
// object @datadog/pprof's setContext takes for it.
function spanMaker({ labels = false } = {}) {
  let counter = 0;
  return () => {
    counter++;
    const span = {
      traceId: counter.toString(16).padStart(32, '0'),
      spanId: counter.toString(16).padStart(16, '0'),
    };
    if (labels) span.labels = { span: counter };
    return span;
  };
}

// A little CPU work: `steps` multiply-adds on a value kept across calls, so
// that it is not optimised away.
let sink = 0;
function work(steps) {
  let x = sink;
  for (let i = 0; i < steps; i++) x = (x * 31 + i) | 0;
  sink = x;
}

// What perf_hooks offers for the measurements the metrics take: the
// event-loop delay monitor (at 10 ms) and a GC PerformanceObserver.
function enablePerfHooksPair() {
  const { monitorEventLoopDelay, PerformanceObserver } = require('node:perf_hooks');
  monitorEventLoopDelay({ resolution: 10 }).enable();
  new PerformanceObserver(() => {}).observe({ entryTypes: ['gc'] });
}

// CPU-bound leaves for stacks of a few distinct shapes: arithmetic, and a
// JSON round trip.
function leafMath(n) {
  let x = 0;
  for (let i = 0; i < n; i++) x += Math.sqrt(i) * Math.sin(i);
  return x;
}
function leafJson(n) {
  const o = { a: [1, 2, 3], b: 'text'.repeat(n % 7), c: { d: n } };
  return JSON.parse(JSON.stringify(o)).c.d;
}

// n event-loop iterations, a chain of setImmediate calls; then done(ns per
// iteration).
function immediateChain(n, done) {
  let left = n;
  const t0 = process.hrtime.bigint();
  const step = () => {
    if (--left > 0) {
      setImmediate(step);
      return;
    }
    done(Number(process.hrtime.bigint() - t0) / n);
  };
  setImmediate(step);
}

const immediate = () => new Promise((resolve) => setImmediate(resolve));

// `count` requests, `concurrency` of them at a time: each worker starts its
// next request (an async function) when its last one has ended.
async function runRequests(count, concurrency, request) {
  const queue = { left: count };
  const worker = async () => {
    while (queue.left-- > 0) await request();
  };
  const workers = [];
  for (let i = 0; i < concurrency; i++) workers.push(worker());
  await Promise.all(workers);
}

// ns of one call of fn.
function timeNs(fn) {
  const t0 = process.hrtime.bigint();
  fn();
  return Number(process.hrtime.bigint() - t0);
}

// The median (of an even count, the mean of the two middle values), and the
// upper median: the middle value itself (of an even count, the upper one).
function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}
const upperMedian = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

// The exports of `source` compiled as lib/<name> of this checkout, so that
// its own relative requires find this checkout's modules; `source` from
// sourceAt(rev, 'lib/x.js') compares another revision's module in one run.
function libModule(source, name) {
  const Module = require('node:module');
  const filename = path.join(root, 'lib', name);
  const m = new Module(filename, module);
  m.filename = filename;
  m.paths = Module._nodeModulePaths(path.dirname(filename));
  m._compile(source, filename);
  return m.exports;
}
function sourceAt(rev, file) {
  const { execFileSync } = require('node:child_process');
  return execFileSync('git', ['show', `${rev}:${file}`], { cwd: root, encoding: 'utf8' });
}

module.exports = {
  spanMaker,
  work,
  enablePerfHooksPair,
  leafMath,
  leafJson,
  immediateChain,
  immediate,
  runRequests,
  timeNs,
  median,
  upperMedian,
  libModule,
  sourceAt,
};
