'use strict';

// Cost per context switch of spanprof/otel, next to the way @datadog/pprof's
// wall profiler gets the same attribution (an async_hooks `before` hook that
// reads the active OpenTelemetry span and hands it to time.setContext), on
// one workload: CONCURRENCY concurrent "requests", each inside its own active
// span (real SDK tracer, AsyncLocalStorageContextManager), each alternating a
// little CPU work with an `await null` or an await of a setImmediate, so that
// nearly every resumption runs in another span than the one before.
//
//   node bench/otel_switch.js [requests] [rounds] [samplingIntervalMicroseconds] [--against <rev|file>]
//
// Rounds default to 11; every ratio to pprof's hook is printed from the
// medians, with the quartiles of the same ratio round by round.
//
// --against adds the bridge of another revision (`git show <rev>:lib/otel.js`)
// or file, loaded as if it stood in lib/, as two more set-ups ("... <rev>" and
// "... <rev> idle"), so that a change to the bridge is seen next to the bridge
// before it in one run.
//
// Set-ups, run in rotated order round by round (medians are printed):
//   baseline            neither: the context manager and the workload alone
//   spanprof/otel       trackOpenTelemetry(), a spanprof profiler running
//   spanprof/otel idle  trackOpenTelemetry(), no spanprof profiler running
//   pprof before hook   the hook calling time.setContext(span), pprof's wall
//                       profiler running (withContexts)
// Profilers are started before and stopped after each round, outside the
// timing. A switch is a resumption whose active span differs from the one
// before; they are counted once, in an untimed run.
//
// Then the time per resumption on its own (synchronous runInAsyncScope
// resumptions of two spans, alternating or the same span twice in a row).
//
// With --expose-gc (npm run bench:otel), it also prints the JavaScript heap
// bytes per switch in the steady state: two AsyncResources made in two
// spans' contexts, entered in turn with runInAsyncScope (each entry is one
// `before` hook and one switch), after a warm-up, with an empty hook as the
// floor.

const { AsyncResource, createHook } = require('node:async_hooks');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const api = require('@opentelemetry/api');
const { AsyncLocalStorageContextManager } = require('@opentelemetry/context-async-hooks');
const { BasicTracerProvider } = require('@opentelemetry/sdk-trace-base');
const pprof = require('@datadog/pprof');

const { profiling } = require('..');
const { trackOpenTelemetry } = require('../lib/otel.js');
const { work, immediate, runRequests, upperMedian: median, libModule, sourceAt } = require('./fixtures.js');

const argv = process.argv.slice(2);
const againstAt = argv.indexOf('--against');
const AGAINST = againstAt >= 0 ? argv.splice(againstAt, 2)[1] : undefined;
const REQUESTS = Number(argv[0]) || 20000;
const ROUNDS = Number(argv[1]) || 11;
const INTERVAL = Number(argv[2]) || 10000;
const AWAITS = 10;
const CONCURRENCY = 100;

api.context.setGlobalContextManager(new AsyncLocalStorageContextManager().enable());
const tracer = new BasicTracerProvider().getTracer('bench');

async function request(span) {
  for (let i = 0; i < AWAITS; i++) {
    work(200);
    if (i & 1) await immediate();
    else await null;
  }
  span.end();
}

function workload() {
  return runRequests(REQUESTS, CONCURRENCY, () => tracer.startActiveSpan('request', request));
}

// The peer's way: on every resumption, the active span goes to the wall
// profiler as its context.
const pprofHook = createHook({
  before() {
    pprof.time.setContext(api.trace.getSpan(api.context.active()));
  },
});

const id = profiling.getOrCreateCpuProfiler({ name: 'otel-bench', samplingIntervalMicroseconds: INTERVAL });

// The bridge of another revision or file, compiled as a module of lib/ (its
// own require('../index.js') then finds this add-on).
function otherBridge(which) {
  const source = fs.existsSync(which) ? fs.readFileSync(which, 'utf8') : sourceAt(which, 'lib/otel.js');
  return libModule(source, 'otel.other.js').trackOpenTelemetry;
}
const trackOther = AGAINST === undefined ? undefined : otherBridge(AGAINST);
const otherLabel = AGAINST === undefined ? '' : path.basename(AGAINST).slice(0, 10);

const setups = [
  { label: 'baseline' },
  {
    label: 'spanprof/otel',
    begin() { profiling.startCpuProfiler(id); this.stop = trackOpenTelemetry(); },
    end() { this.stop(); profiling.stop(id); },
  },
  {
    label: 'spanprof/otel idle',
    begin() { this.stop = trackOpenTelemetry(); },
    end() { this.stop(); },
  },
  {
    label: 'pprof before hook',
    begin() { pprof.time.start({ intervalMicros: INTERVAL, withContexts: true }); pprofHook.enable(); },
    end() { pprofHook.disable(); pprof.time.setContext(undefined); pprof.time.stop(); },
  },
];
if (trackOther) {
  setups.push({
    label: `spanprof/otel ${otherLabel}`,
    begin() { profiling.startCpuProfiler(id); this.stop = trackOther(); },
    end() { this.stop(); profiling.stop(id); },
  }, {
    label: `spanprof/otel ${otherLabel} idle`,
    begin() { this.stop = trackOther(); },
    end() { this.stop(); },
  });
}

async function countSwitches() {
  let last;
  let befores = 0;
  let switches = 0;
  const hook = createHook({
    before() {
      befores++;
      const span = api.trace.getSpan(api.context.active());
      if (span !== last) {
        last = span;
        switches++;
      }
    },
  }).enable();
  await workload();
  hook.disable();
  return { befores, switches };
}

// Wall-clock time and the process's CPU time of one round (the CPU time is
// less disturbed by other work on a shared machine).
async function timeRound(setup) {
  if (setup.begin) setup.begin();
  const c0 = process.cpuUsage();
  const t0 = process.hrtime.bigint();
  await workload();
  const ns = Number(process.hrtime.bigint() - t0);
  const cpu = process.cpuUsage(c0);
  if (setup.end) setup.end();
  return { ns, cpuNs: (cpu.user + cpu.system) * 1000 };
}

async function main() {
  for (const setup of setups) await timeRound(setup); // warm up
  const { befores, switches } = await countSwitches();
  const times = setups.map(() => []);
  for (let r = 0; r < ROUNDS; r++) {
    for (let j = 0; j < setups.length; j++) {
      const k = (j + r) % setups.length;
      times[k].push(await timeRound(setups[k]));
    }
  }
  const wall = times.map((t) => median(t.map((x) => x.ns)));
  const cpu = times.map((t) => median(t.map((x) => x.cpuNs)));
  console.log(`node ${process.version}, ${os.cpus()[0].model}, ${REQUESTS} requests x ${AWAITS} awaits, ` +
              `${CONCURRENCY} concurrent, ${ROUNDS} rounds (median), sampling ${INTERVAL} us`);
  console.log(`${switches} span switches per round (${befores} before-hook calls)`);
  console.log('set-up'.padEnd(22) + 'ms/round'.padStart(10) + 'ns/switch'.padStart(11) + 'added'.padStart(8) +
              'cpu ms/round'.padStart(14) + 'cpu ns/switch'.padStart(15) + 'added'.padStart(8));
  setups.forEach((setup, k) => {
    const added = (v) => (k === 0 ? '' : ((v[k] - v[0]) / switches).toFixed(0));
    console.log(setup.label.padEnd(22) +
                (wall[k] / 1e6).toFixed(1).padStart(10) + (wall[k] / switches).toFixed(0).padStart(11) + added(wall).padStart(8) +
                (cpu[k] / 1e6).toFixed(1).padStart(14) + (cpu[k] / switches).toFixed(0).padStart(15) + added(cpu).padStart(8));
  });
  // The ratio of what a set-up adds to what pprof's hook adds, from the
  // medians, and its spread: the same ratio round by round (each round's
  // set-ups ran back to back), first and third quartile (a round whose
  // pprof set-up happened to run as fast as the baseline makes its own ratio
  // unbounded, so the extremes say little).
  const PPROF = 3;
  const spread = (k, key) => {
    const r = times[0].map((_, i) => (times[k][i][key] - times[0][i][key]) / (times[PPROF][i][key] - times[0][i][key]));
    r.sort((a, b) => a - b);
    const q = (f) => r[Math.min(r.length - 1, Math.floor(f * r.length))];
    return `quartiles ${q(0.25).toFixed(2)}-${q(0.75).toFixed(2)}`;
  };
  const ratio = (k) => {
    const at = (v) => ((v[k] - v[0]) / (v[PPROF] - v[0])).toFixed(2);
    return `${at(wall)} (wall clock, rounds ${spread(k, 'ns')}), ${at(cpu)} (CPU time, rounds ${spread(k, 'cpuNs')})`;
  };
  const range = (k, key) => {
    const a = times[0].map((_, i) => (times[k][i][key] - times[0][i][key]) / switches).sort((x, y) => x - y);
    return `${a[0].toFixed(0)}..${a[a.length - 1].toFixed(0)}`;
  };
  console.log('added ns per switch, smallest..largest round: ' +
              setups.slice(1).map((setup, k) => `${setup.label} ${range(k + 1, 'ns')}`).join(', '));
  console.log(`added per switch, spanprof/otel / pprof before hook: ${ratio(1)}`);
  if (trackOther) console.log(`added per switch, spanprof/otel ${otherLabel} / pprof before hook: ${ratio(4)}`);
}

function heapPerSwitch() {
  const a = tracer.startSpan('a');
  const b = tracer.startSpan('b');
  const ra = api.context.with(api.trace.setSpan(api.ROOT_CONTEXT, a), () => new AsyncResource('A'));
  const rb = api.context.with(api.trace.setSpan(api.ROOT_CONTEXT, b), () => new AsyncResource('B'));
  const noop = () => {};
  const loop = (n) => {
    for (let i = 0; i < n; i++) {
      ra.runInAsyncScope(noop);
      rb.runInAsyncScope(noop);
    }
  };
  const bytes = (begin, end) => {
    begin();
    loop(100000); // warm up
    global.gc();
    const h0 = process.memoryUsage().heapUsed;
    loop(300000);
    const h1 = process.memoryUsage().heapUsed;
    end();
    return (h1 - h0) / 600000;
  };
  const empty = createHook({ before() {} });
  let stop;
  const rows = [
    ['empty before hook', () => empty.enable(), () => empty.disable()],
    ['empty hook, profiler running', () => { profiling.startCpuProfiler(id); empty.enable(); },
      () => { empty.disable(); profiling.stop(id); }],
    ['spanprof/otel idle', () => { stop = trackOpenTelemetry(); }, () => stop()],
    ['spanprof/otel', () => { profiling.startCpuProfiler(id); stop = trackOpenTelemetry(); },
      () => { stop(); profiling.stop(id); }],
  ];
  if (trackOther) {
    rows.push([`spanprof/otel ${otherLabel} idle`, () => { stop = trackOther(); }, () => stop()],
      [`spanprof/otel ${otherLabel}`, () => { profiling.startCpuProfiler(id); stop = trackOther(); },
        () => { stop(); profiling.stop(id); }]);
  }
  console.log('JS heap bytes per switch, steady state (600000 switches; one object per switch would be 12 or more):');
  for (const [label, begin, end] of rows) console.log(`  ${label.padEnd(30)}${bytes(begin, end).toFixed(3).padStart(10)}`);
}

// Time per resumption on its own: two AsyncResources made in two spans'
// contexts, entered with runInAsyncScope (one `before` and one `after` each),
// in turn ("alternating": every resumption switches) or one of them twice in
// a row ("same span": every other resumption resumes the span that ran
// last). Medians of rounds in rotated order; the figure is what each set-up
// adds to the same loop with no hook.
function perResumption() {
  const a = tracer.startSpan('a');
  const b = tracer.startSpan('b');
  const ra = api.context.with(api.trace.setSpan(api.ROOT_CONTEXT, a), () => new AsyncResource('A'));
  const rb = api.context.with(api.trace.setSpan(api.ROOT_CONTEXT, b), () => new AsyncResource('B'));
  const noop = () => {};
  const N = 100000;
  const patterns = [
    ['alternating', () => { for (let i = 0; i < N; i++) { ra.runInAsyncScope(noop); rb.runInAsyncScope(noop); } }],
    ['same span', () => { for (let i = 0; i < N; i++) { ra.runInAsyncScope(noop); ra.runInAsyncScope(noop); } }],
  ];
  let stop;
  const rows = [
    ['none', () => {}, () => {}],
    ['spanprof/otel', () => { profiling.startCpuProfiler(id); stop = trackOpenTelemetry(); }, () => { stop(); profiling.stop(id); }],
    ['pprof before hook', setups[3].begin.bind(setups[3]), setups[3].end.bind(setups[3])],
  ];
  if (trackOther) {
    rows.push([`spanprof/otel ${otherLabel}`, () => { profiling.startCpuProfiler(id); stop = trackOther(); },
      () => { stop(); profiling.stop(id); }]);
  }
  console.log('ns added per resumption (runInAsyncScope, profiler running):');
  console.log('  ' + 'set-up'.padEnd(30) + patterns.map(([name]) => name.padStart(13)).join(''));
  const times = rows.map(() => patterns.map(() => []));
  for (let r = 0; r < ROUNDS; r++) {
    for (let j = 0; j < rows.length; j++) {
      const k = (j + r) % rows.length;
      const [, begin, end] = rows[k];
      begin();
      patterns.forEach(([, loop], p) => {
        const t0 = process.hrtime.bigint();
        loop();
        times[k][p].push(Number(process.hrtime.bigint() - t0) / (2 * N));
      });
      end();
    }
  }
  const med = times.map((perPattern) => perPattern.map((v) => median(v)));
  for (let k = 1; k < rows.length; k++) {
    console.log('  ' + rows[k][0].padEnd(30) + med[k].map((v, p) => (v - med[0][p]).toFixed(0).padStart(13)).join(''));
  }
  // What a set-up adds over what pprof's hook adds, per pattern, from the
  // medians, with the smallest and largest of the same ratio round by round.
  const PPROF = 2;
  for (const k of [1, ...(trackOther ? [3] : [])]) {
    const cells = patterns.map((_, p) => {
      const r = times[0][p].map((base, i) => (times[k][p][i] - base) / (times[PPROF][p][i] - base)).sort((a, b) => a - b);
      const m = (med[k][p] - med[0][p]) / (med[PPROF][p] - med[0][p]);
      return `${m.toFixed(2)} (${r[0].toFixed(2)}-${r[r.length - 1].toFixed(2)})`;
    });
    console.log('  ' + `${rows[k][0]} / pprof`.padEnd(30) + cells.map((c) => c.padStart(18)).join(''));
  }
}

main().then(() => {
  perResumption();
  if (typeof global.gc === 'function') heapPerSwitch();
});
