'use strict';

// Pieces several benchmarks share.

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

module.exports = { spanMaker, work, enablePerfHooksPair };
