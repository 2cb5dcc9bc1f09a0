'use strict';

// Extra ns per context switch in an async workload, spanprof against
// @datadog/pprof, both with their profilers running.
//
// 100 requests run concurrently; each one awaits ten times, and at every
// resumption the work announces its context the way a tracer's context hook
// does: spanprof leaves the context announced last (exitContext) and enters
// the request's one (enterContext); pprof's time profiler, started with its
// context support, gets the request's context object (time.setContext).
// Two kinds of await: `await null` (a microtask per resumption) and a
// setImmediate promise (a loop iteration per resumption).
//
//   node bench/context_switch.js [requests] [rounds] [samplingIntervalMicroseconds]
//
// Set-ups, run in rotated order round by round (medians are printed):
//   none                no profiler, the announcement only stores the context
//   spanprof idle       spanprof's profiler runs, nothing is announced to it
//   spanprof            spanprof's profiler runs, exit + enter per switch
//   pprof idle          pprof's time profiler runs, nothing announced to it
//   pprof               pprof's time profiler runs, setContext per switch
// Extra ns per switch = (with announcements - idle) / switches, so the
// profilers' own sampling cost is taken out.  Profilers are started before
// and stopped after each round, outside the timing.

const os = require('node:os');

const { profiling } = require('..');
const { spanMaker, work, immediate, runRequests, upperMedian: median } = require('./fixtures.js');

let pprof = null;
try {
  pprof = require('@datadog/pprof');
} catch (e) {
  console.log(`@datadog/pprof not loadable (${e.message}): its set-ups are skipped`);
}

const REQUESTS = Number(process.argv[2]) || 20000;
const ROUNDS = Number(process.argv[3]) || 11;
const INTERVAL = Number(process.argv[4]) || 10000;
const AWAITS = 10;
const CONCURRENCY = 100;
const SWITCHES = REQUESTS * (AWAITS + 1);

const newSpan = spanMaker({ labels: true });

let current = null;
const announcers = {
  store(span) {
    current = span;
  },
  spanprof(span) {
    if (current !== null) profiling.exitContext(current);
    profiling.enterContext(span, span.traceId, span.spanId);
    current = span;
  },
  pprof(span) {
    pprof.time.setContext(span.labels);
    current = span;
  },
};

const waits = {
  'await null': null,
  setImmediate: immediate,
};

async function request(announce, wait) {
  const span = newSpan();
  announce(span);
  for (let i = 0; i < AWAITS; i++) {
    work(50);
    await (wait === null ? null : wait());
    announce(span);
  }
}

function workload(announce, wait) {
  return runRequests(REQUESTS, CONCURRENCY, () => request(announce, wait));
}

const spanprofId = profiling.getOrCreateCpuProfiler({ name: 'switch', samplingIntervalMicroseconds: INTERVAL });

const profilers = {
  none: { start() {}, stop() {} },
  spanprof: {
    start: () => profiling.startCpuProfiler(spanprofId),
    stop: () => profiling.stop(spanprofId),
  },
  pprof: {
    start: () => pprof.time.start({ intervalMicros: INTERVAL, durationMillis: 3600000, withContexts: true }),
    stop: () => pprof.time.stop(false),
  },
};

const setups = [
  { label: 'none', profiler: 'none', announce: 'store' },
  { label: 'spanprof idle', profiler: 'spanprof', announce: 'store' },
  { label: 'spanprof', profiler: 'spanprof', announce: 'spanprof' },
  ...(pprof ? [
    { label: 'pprof idle', profiler: 'pprof', announce: 'store' },
    { label: 'pprof', profiler: 'pprof', announce: 'pprof' },
  ] : []),
];

async function timeRound(setup, wait) {
  const profiler = profilers[setup.profiler];
  profiler.start();
  current = null;
  const t0 = process.hrtime.bigint();
  await workload(announcers[setup.announce], wait);
  const ns = Number(process.hrtime.bigint() - t0);
  if (current !== null && setup.announce === 'spanprof') profiling.exitContext(current);
  profiler.stop();
  return ns / SWITCHES;
}

async function measure(wait) {
  for (const setup of setups) await timeRound(setup, wait); // warm up
  const perSwitch = setups.map(() => []);
  for (let r = 0; r < ROUNDS; r++) {
    for (let k = 0; k < setups.length; k++) {
      const at = (k + r) % setups.length;
      perSwitch[at].push(await timeRound(setups[at], wait));
    }
  }
  return perSwitch.map(median);
}

async function main() {
  const results = {};
  for (const [name, wait] of Object.entries(waits)) results[name] = await measure(wait);
  console.log(`node ${process.version}, ${os.cpus()[0].model}, ${REQUESTS} requests x ${AWAITS + 1} switches, ` +
              `${CONCURRENCY} concurrent, ${ROUNDS} rotated rounds (median), sampling ${INTERVAL} us` +
              (pprof ? `, @datadog/pprof ${require('@datadog/pprof/package.json').version}` : ''));
  const names = Object.keys(waits);
  const cell = (text) => String(text).padStart(14);
  console.log('ns per switch'.padEnd(32) + names.map(cell).join(''));
  setups.forEach((setup, k) => {
    console.log(setup.label.padEnd(32) + names.map((n) => cell(results[n][k].toFixed(1))).join(''));
  });
  const index = (label) => setups.findIndex((s) => s.label === label);
  const extra = (withCalls, idle) => names.map((n) => results[n][index(withCalls)] - results[n][index(idle)]);
  const sp = extra('spanprof', 'spanprof idle');
  console.log('extra: spanprof exit + enter'.padEnd(32) + sp.map((x) => cell(`+${x.toFixed(1)}`)).join(''));
  if (pprof) {
    const pp = extra('pprof', 'pprof idle');
    console.log('extra: pprof setContext'.padEnd(32) + pp.map((x) => cell(`+${x.toFixed(1)}`)).join(''));
    console.log('spanprof / pprof'.padEnd(32) + names.map((n, i) => cell((sp[i] / pp[i]).toFixed(2))).join(''));
  }
}

main();
