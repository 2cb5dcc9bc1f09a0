'use strict';

// What a collect costs against the rate of context switches, next to
// @datadog/pprof's time.stop(true) on the same work, and the resident bytes
// each ended activation holds until its profile is collected.
//
//   node bench/collect_switches.js [other.node ...] [--rounds N] [--long SECONDS] [--long-rounds N] [--only-long]
//
// Every further add-on build given (for instance the add-on of another
// checkout) gets its own columns next to this checkout's build.
//
// The work is a loop of small units (a few hundred ns each) for 1 s,
// profiled at 1 ms and at 10 ms.  A switch leaves the current span and
// enters the next one (100 spans in turn): at every unit, every 10th, every
// 100th, or never (one span over the whole profile).  spanprof announces a
// switch with exitContext + enterContext, pprof with time.setContext; both
// profile the whole second, and the figure is the main-thread time of the
// one call that hands over that second's profile: spanprof's collect (the
// next profile starts inside it), pprof's time.stop(true) (likewise).
// Each set-up runs in its own process; rounds alternate the switch rates.
//
// Resident bytes per ended activation: RSS growth of a process with a
// running profiler over 2,000,000 short activations (100 spans in turn),
// divided by 2,000,000; and the same for the next profile, which reuses the
// memory.  Deep nesting: the collect after N activations nested on one
// context and left again.

const path = require('node:path');
const { execFileSync } = require('node:child_process');

const { spanMaker, work, median } = require('./fixtures.js');

const PROFILE_MS = 1000;
const INTERVALS_US = [1000, 10000];
const EVERY = [0, 100, 10, 1]; // 0: never
const SPANS = 100;
const UNIT_STEPS = 60;
const ACTIVATIONS = 2000000;

function rssBytes() {
  const status = require('node:fs').readFileSync('/proc/self/status', 'utf8');
  const m = /VmRSS:\s+(\d+) kB/.exec(status);
  return m ? Number(m[1]) * 1024 : process.memoryUsage().rss;
}

// The profiled second: units of work with a switch every `every` units;
// returns the number of switches.
function runUnits(announce, every, spans) {
  return runUnitsFor(announce, every, spans, PROFILE_MS);
}
function runUnitsFor(announce, every, spans, ms) {
  const end = Date.now() + ms;
  let switches = 0;
  let k = 0;
  let n = 0;
  announce(spans[0]);
  while (Date.now() < end) {
    for (let i = 0; i < 100; i++) {
      if (every !== 0 && ++n === every) {
        n = 0;
        k = k + 1 === SPANS ? 0 : k + 1;
        announce(spans[k]);
        switches++;
      }
      work(UNIT_STEPS);
    }
  }
  return switches;
}

function childCollect(kind, addon, intervalUs, rounds) {
  const newSpan = spanMaker({ labels: true });
  const spans = Array.from({ length: SPANS }, () => newSpan());
  let round;
  if (kind === 'pprof') {
    const pprof = require('@datadog/pprof');
    pprof.time.start({ intervalMicros: intervalUs, durationMillis: 3600000, withContexts: true });
    const announce = (span) => pprof.time.setContext(span.labels);
    round = (every) => {
      pprof.time.stop(true); // the measured second starts here
      const switches = runUnits(announce, every, spans);
      const t0 = process.hrtime.bigint();
      const profile = pprof.time.stop(true);
      const ns = Number(process.hrtime.bigint() - t0);
      return { ns, switches, samples: profile.sample.length };
    };
  } else {
    const { profiling } = require(addon);
    const id = profiling.start({ name: 'collect-switches', samplingIntervalMicroseconds: intervalUs });
    let current = null;
    const announce = (span) => {
      if (current !== null) profiling.exitContext(current);
      profiling.enterContext(span, span.traceId, span.spanId);
      current = span;
    };
    round = (every) => {
      profiling.collect(id); // the measured second starts here
      const switches = runUnits(announce, every, spans);
      // The span open now ends before the collect, so every sample of the
      // second may carry ids.
      profiling.exitContext(current);
      current = null;
      const t0 = process.hrtime.bigint();
      const profile = profiling.collect(id);
      const ns = Number(process.hrtime.bigint() - t0);
      return {
        ns,
        switches,
        samples: profile.stacktraces.length,
        covered: profile.stacktraces.filter((s) => s.traceId !== undefined).length,
      };
    };
  }
  for (const every of EVERY) round(every); // warm-up
  const results = EVERY.map(() => []);
  for (let r = 0; r < rounds; r++) {
    EVERY.forEach((every, i) => results[i].push(round(every)));
  }
  return results.map((rs) => ({
    ms: median(rs.map((x) => x.ns)) / 1e6,
    switches: median(rs.map((x) => x.switches)),
    samples: median(rs.map((x) => x.samples)),
    covered: rs[0].covered === undefined ? undefined : median(rs.map((x) => x.covered)),
  }));
}

function childMemory(addon) {
  const { profiling } = require(addon);
  const id = profiling.start({ name: 'activation-bytes', samplingIntervalMicroseconds: 100000 });
  const newSpan = spanMaker();
  const spans = Array.from({ length: SPANS }, () => newSpan());
  const pass = () => {
    for (let i = 0; i < ACTIVATIONS; i++) {
      const s = spans[i % SPANS];
      profiling.enterContext(s, s.traceId, s.spanId);
      profiling.exitContext(s);
    }
  };
  // The first profile takes the memory; a collect rewinds it; the second
  // profile refills the same memory, and the third one is measured.
  pass();
  profiling.collect(id);
  global.gc();
  const before = rssBytes();
  pass();
  const after = rssBytes();
  profiling.stop(id);
  // The memory taken once (what the first pass grew), against what a
  // fresh profile holds: RSS of a fresh process doing one pass.
  return { bytesPerActivation: (after - before) / ACTIVATIONS };
}

function childFirstMemory(addon) {
  const { profiling } = require(addon);
  const id = profiling.start({ name: 'activation-bytes', samplingIntervalMicroseconds: 100000 });
  const newSpan = spanMaker();
  const spans = Array.from({ length: SPANS }, () => newSpan());
  // A first small pass, so that code and tables are in place.
  for (let i = 0; i < 1000; i++) {
    const s = spans[i % SPANS];
    profiling.enterContext(s, s.traceId, s.spanId);
    profiling.exitContext(s);
  }
  global.gc();
  const before = rssBytes();
  for (let i = 0; i < ACTIVATIONS; i++) {
    const s = spans[i % SPANS];
    profiling.enterContext(s, s.traceId, s.spanId);
    profiling.exitContext(s);
  }
  const after = rssBytes();
  profiling.stop(id);
  return { bytesPerActivation: (after - before) / ACTIVATIONS };
}

// N activations nested on one context, left again one by one, then the
// collect: ms of main thread.
function childDeep(addon, n) {
  const { profiling } = require(addon);
  const id = profiling.start({ name: 'deep', samplingIntervalMicroseconds: 1000 });
  const ctx = {};
  const span = spanMaker()();
  const spin = (ms) => {
    const end = Date.now() + ms;
    while (Date.now() < end) work(UNIT_STEPS);
  };
  profiling.collect(id);
  for (let i = 0; i < n; i++) profiling.enterContext(ctx, span.traceId, span.spanId);
  spin(300);
  for (let i = 0; i < n; i++) profiling.exitContext(ctx);
  spin(100);
  const t0 = process.hrtime.bigint();
  profiling.collect(id);
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  profiling.stop(id);
  return { ms };
}

function childLong(addon, seconds) {
  const { profiling } = require(addon);
  const id = profiling.start({ name: 'long', samplingIntervalMicroseconds: 1000 });
  const spans = Array.from({ length: SPANS }, spanMaker());
  let current = null;
  const announce = (span) => {
    if (current !== null) profiling.exitContext(current);
    profiling.enterContext(span, span.traceId, span.spanId);
    current = span;
  };
  profiling.collect(id);
  const switches = runUnitsFor(announce, 100, spans, seconds * 1000);
  profiling.exitContext(current);
  global.gc();
  const heap0 = process.memoryUsage();
  const t0 = process.hrtime.bigint();
  let profile = profiling.collect(id);
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  const heap1 = process.memoryUsage();
  global.gc();
  const heap2 = process.memoryUsage();
  const out = {
    ms,
    samples: profile.stacktraces.length,
    switches,
    allocatedMB: (heap1.heapUsed - heap0.heapUsed) / 1e6,
    keptMB: (heap2.heapUsed - heap0.heapUsed) / 1e6,
    externalMB: (heap2.external + heap2.arrayBuffers - heap0.external - heap0.arrayBuffers) / 1e6,
  };
  profile = null;
  profiling.stop(id);
  return out;
}

const argv = process.argv.slice(2);
if (argv[0] === '--child') {
  const [, what, kind, addon, intervalUs, rounds] = argv;
  let out;
  if (what === 'collect') out = childCollect(kind, addon, Number(intervalUs), Number(rounds));
  else if (what === 'memory') out = childFirstMemory(addon);
  else if (what === 'deep') out = childDeep(addon, Number(intervalUs));
  else if (what === 'long') out = childLong(addon, Number(intervalUs));
  else out = childMemory(addon);
  process.stdout.write(JSON.stringify(out));
  return;
}

let rounds = 5;
let longSeconds = 60;
let longRounds = 1;
let onlyLong = false;
const others = [];
for (let i = 0; i < argv.length; i++) {
  if (argv[i] === '--rounds') rounds = Number(argv[++i]) || rounds;
  else if (argv[i] === '--long') longSeconds = Number(argv[++i]) || longSeconds;
  else if (argv[i] === '--long-rounds') longRounds = Number(argv[++i]) || longRounds;
  else if (argv[i] === '--only-long') onlyLong = true;
  else others.push(path.resolve(argv[i]));
}
const builds = [
  { label: 'spanprof', addon: path.resolve(__dirname, '..') },
  ...others.map((file, k) => ({ label: others.length === 1 ? 'given build' : `build ${k + 1}`, addon: file })),
];
let havePprof = true;
try {
  require.resolve('@datadog/pprof');
} catch {
  havePprof = false;
  console.log('@datadog/pprof not installed: its column is left out');
}

const run = (args) =>
  JSON.parse(execFileSync(process.execPath, ['--expose-gc', __filename, '--child', ...args], { encoding: 'utf8', maxBuffer: 1 << 26 }));

const col = (s) => String(s).padStart(20);
console.log(`node ${process.version}; ${PROFILE_MS} ms profiles of ${UNIT_STEPS}-step units; medians of ${rounds} rounds`);
builds.forEach((b, k) => console.log(`  ${b.label}: ${k === 0 ? 'this checkout' : b.addon}`));
const kinds = [...builds.map((b) => ({ ...b, kind: 'spanprof' })), ...(havePprof ? [{ label: 'pprof stop(true)', kind: 'pprof', addon: '-' }] : [])];
if (!onlyLong) {
for (const intervalUs of INTERVALS_US) {
  const results = kinds.map((k) => run(['collect', k.kind, k.addon, String(intervalUs), String(rounds)]));
  console.log('');
  console.log(`sampling ${intervalUs / 1000} ms: ms of main thread to hand over the profile`);
  console.log('switch'.padEnd(14) + col('switches/s') + kinds.map((k) => col(k.label)).join('') +
    builds.map((b) => col(`${b.label} / pprof`)).join(''));
  EVERY.forEach((every, i) => {
    const label = every === 0 ? 'none' : every === 1 ? 'every unit' : `every ${every}th`;
    const ratios = havePprof ? builds.map((_, b) => col(`${(results[b][i].ms / results[kinds.length - 1][i].ms).toFixed(2)}x`)).join('') : '';
    console.log(label.padEnd(14) + col(results[0][i].switches) + results.map((r) => col(r[i].ms.toFixed(3))).join('') + ratios);
  });
  console.log('samples'.padEnd(14) + col('') + results.map((r) => col(r[EVERY.length - 1].samples)).join(''));
  console.log('  with ids'.padEnd(14) + col('') + results.map((r) => col(r[EVERY.length - 1].covered === undefined ? '-' : r[EVERY.length - 1].covered)).join(''));
}

console.log('');
console.log(`resident bytes per ended activation (${ACTIVATIONS.toLocaleString('en-US')} short activations in one profile)`);
console.log(''.padEnd(30) + builds.map((b) => col(b.label)).join(''));
const first = builds.map((b) => run(['memory', 'spanprof', b.addon, '0', '0']));
const again = builds.map((b) => run(['memory-again', 'spanprof', b.addon, '0', '0']));
console.log('first profile'.padEnd(30) + first.map((r) => col(r.bytesPerActivation.toFixed(1))).join(''));
console.log('next profile (memory reused)'.padEnd(30) + again.map((r) => col(r.bytesPerActivation.toFixed(1))).join(''));

console.log('');
console.log('deep nesting: N activations nested on one context, then all left; ms of the collect at 1 ms sampling');
console.log('N'.padEnd(30) + builds.map((b) => col(b.label)).join(''));
for (const n of [100000, 1000000]) {
  console.log(n.toLocaleString('en-US').padEnd(30) + builds.map((b) => col(run(['deep', 'spanprof', b.addon, String(n), '0']).ms.toFixed(1))).join(''));
}
}

console.log('');
console.log(`a long profile: ${longSeconds} s at 1 ms, a switch every 100th unit; one collect (each build in its own process)` +
            (longRounds > 1 ? `; medians of ${longRounds} rounds` : ''));
console.log(''.padEnd(30) + builds.map((b) => col(b.label)).join(''));
const longRuns = builds.map(() => []);
for (let r = 0; r < longRounds; r++) {
  for (let j = 0; j < builds.length; j++) {
    const k = (j + r) % builds.length;
    longRuns[k].push(run(['long', 'spanprof', builds[k].addon, String(longSeconds), '0']));
  }
}
const longs = longRuns.map((rs) => Object.fromEntries(Object.keys(rs[0]).map((key) => [key, median(rs.map((x) => x[key]))])));
if (longRounds > 1) console.log('collect ms, round by round'.padEnd(30) + longRuns.map((rs) => col(rs.map((x) => x.ms.toFixed(0)).join(' '))).join(''));
const row = (label, f) => console.log(label.padEnd(30) + longs.map((r) => col(f(r))).join(''));
row('samples', (r) => r.samples);
row('switches/s', (r) => Math.round(r.switches / longSeconds));
row('collect ms', (r) => r.ms.toFixed(1));
if (builds.length > 1) row('  against this checkout', (r) => `${(r.ms / longs[0].ms).toFixed(2)}x`);
row('heap kept by the profile MB', (r) => r.keptMB.toFixed(1));
row('external bytes MB', (r) => r.externalMB.toFixed(2));
row('heap allocated by collect MB', (r) => r.allocatedMB.toFixed(1));
