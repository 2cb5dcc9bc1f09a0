'use strict';

// npm run bench:continuous: what a service's main thread pays per period for
// spanprof/continuous (its CPU profile with trace tags, the in-use heap and
// the metrics, collected, converted, encoded and gzipped), and the longest
// the event loop stalls meanwhile, side by side with @pyroscope/nodejs'
// collect-and-encode (its wall profiler with labels and its heap profiler,
// through its own classes and its own encoding of the upload body) on the
// same synthetic service: thousands of distinct stacks (24 handlers under 8
// framework layers, two tiers of helpers and 300 leaves, generated into a
// module), half the requests traced (spanprof: enterContext with a trace
// and span id, and an endpoint label per span; pyroscope: its
// wrapWithLabels with the same ids), and a bounded cache that keeps about
// 20 MB alive at 300 allocation sites.
//
// Each tool runs alone in a child process, on its own timers, as a service
// would run it: spanprof's startContinuousProfiling with the period, and
// pyroscope's ContinuousProfiler rounds (profile(), then the exporter's
// upload body; nothing is sent). The service runs in steps of four requests
// and counts the main thread's CPU time inside them (Linux:
// /proc/self/task/<pid>/schedstat, the main thread alone, so gzip in the
// thread pool is not counted); the main thread's time outside the steps,
// less what it is in a run without a profiler, over the counted periods is
// the tool's cost per period. perf_hooks' event-loop delay monitor (1 ms
// resolution) gives the longest stall over those periods (a step of the
// service itself is about 2 ms), and the longest garbage collection in them
// is printed beside it: the service's cache makes scavenges of 10-20 ms on
// their own, so a stall that long is the heap's as much as the tool's. The
// first period is a warm-up. Periods of 2 s and 10 s are measured for real;
// a 60 s period is extrapolated, linear in the samples it holds (the
// distinct stacks level off over a period, so this overestimates): pass
// --real60 to measure 60 s periods instead (several minutes).
//
// Options: --real60, --periods=N (counted periods per run, default 2 for
// 10 s and more, 3 for 2 s), --only=spanprof|pyroscope, --smoke (1 s and
// 2 s periods: checks that the benchmark runs, its figures mean little).

const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');
const { spawnSync } = require('node:child_process');

const args = process.argv.slice(2);
const flag = (name) => args.includes(`--${name}`);
const value = (name) => {
  const a = args.find((x) => x.startsWith(`--${name}=`));
  return a === undefined ? undefined : a.slice(name.length + 3);
};


// ---- the synthetic service --------------------------------------------

const HANDLERS = 24;
const LAYERS = 8;
const TIER_A = 30;
const TIER_B = 30;
const LEAVES = 300;
const CACHE = 200000;

function generate(file) {
  let seed = 12345;
  const rand = (n) => {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    return seed % n;
  };
  const out = ["'use strict';", 'const cache = new Array(' + CACHE + '); let at = 0;'];
  for (let i = 0; i < LEAVES; i++) {
    out.push(`function leaf${i}(n, keep) {`,
      `  let x = ${i};`,
      '  for (let k = 0; k < n; k++) x = (x * 31 + k) % 1000003;',
      `  if (keep) { cache[at] = { x, site: ${i}, text: 'value ' + x }; at = (at + 1) % ${CACHE}; }`,
      '  return x;',
      '}');
  }
  for (let i = 0; i < TIER_B; i++) {
    const leaves = Array.from({ length: 6 }, () => rand(LEAVES));
    out.push(`function helperB${i}(n, r, keep) {`, '  switch (r % 6) {',
      ...leaves.map((l, k) => `    case ${k}: return leaf${l}(n, keep);`), '  }', '  return 0;', '}');
  }
  for (let i = 0; i < TIER_A; i++) {
    const helpers = Array.from({ length: 6 }, () => rand(TIER_B));
    out.push(`function helperA${i}(n, r, keep) {`, '  switch (r % 6) {',
      ...helpers.map((h, k) => `    case ${k}: return helperB${h}(n, (r / 6) | 0, keep);`), '  }', '  return 0;', '}');
  }
  for (let i = 0; i < HANDLERS; i++) {
    const helpers = Array.from({ length: 8 }, () => rand(TIER_A));
    out.push(`function handler${i}(n, r, keep) {`, '  let x = 0;', '  for (let part = 0; part < 4; part++) {',
      '    const pick = (r >>> (part * 7)) & 127;', '    switch (pick % 8) {',
      ...helpers.map((h, k) => `      case ${k}: x += helperA${h}(n, pick >>> 3, keep && part === 0); break;`),
      '    }', '  }', '  return x;', '}');
  }
  out.push(`const handlers = [${Array.from({ length: HANDLERS }, (_, i) => `handler${i}`).join(', ')}];`);
  for (let j = 0; j < LAYERS; j++) {
    const next = j + 1 < LAYERS ? `layer${j + 1}(h, n, r, keep)` : 'handlers[h](n, r, keep)';
    out.push(`function layer${j}(h, n, r, keep) { return ${next}; }`);
  }
  out.push('module.exports = { handle: (h, n, r, keep) => layer0(h, n, r, keep), handlers: handlers.length };');
  fs.writeFileSync(file, `${out.join('\n')}\n`);
}

// Main-thread CPU time in ns (Linux), or undefined.
function mainThreadNs() {
  try {
    return Number(fs.readFileSync(`/proc/self/task/${process.pid}/schedstat`, 'utf8').split(' ')[0]);
  } catch {
    return undefined;
  }
}

// Promises of the tools' moments, resolved by the hooks below: `count(name)`
// of them so far, `next(name, n)` resolves once there are n.
function signals() {
  const counts = new Map();
  const waiting = [];
  return {
    count: (name) => counts.get(name) || 0,
    bump(name) {
      counts.set(name, (counts.get(name) || 0) + 1);
      for (const w of waiting.splice(0)) {
        if (w.name === name && counts.get(name) >= w.n) w.resolve();
        else waiting.push(w);
      }
    },
    next: (name, n) => new Promise((resolve) => {
      if ((counts.get(name) || 0) >= n) resolve();
      else waiting.push({ name, n, resolve });
    }),
  };
}

async function child({ tool, intervalUs, periodSeconds, periods, file }) {
  const { monitorEventLoopDelay, PerformanceObserver } = require('node:perf_hooks');
  const crypto = require('node:crypto');
  const service = require(file);
  const hex = (bytes) => crypto.randomBytes(bytes).toString('hex');
  const sig = signals();
  const periodMs = periodSeconds * 1000;

  let runTraced = (h, fn) => fn();
  let bytes = 0;
  let parts = 1;
  let started;
  // When the tool does its work for the k-th moment (a part or the end of
  // a period), and a promise of its being done with it.
  let momentAt;
  let doneWith;
  if (tool === 'spanprof') {
    const { profiling } = require('..');
    // Hooks for the benchmark alone: each collect of the profiler, and the
    // end of each fold of a collected part into the period's profile.
    const { createCpuConverter } = require('../lib/profile_set.js');
    const period = Object.getPrototypeOf(createCpuConverter({ samplingIntervalMicroseconds: 1000 }));
    const add = period.add;
    period.add = function (...a) {
      return add.apply(this, a).finally(() => sig.bump('folded'));
    };
    const { startContinuousProfiling } = require('../lib/continuous.js');
    // The endpoint of a span: written into its id's first byte here, as a
    // label processor would look it up.
    const spanLabels = { labelsFor: (traceId, spanId) => ({ trace_endpoint: `GET /api/h${parseInt(spanId.slice(0, 2), 16) % HANDLERS}` }) };
    parts = Math.max(1, Math.ceil(periodMs / (intervalUs / 1000) / 5000));
    started = Date.now();
    startContinuousProfiling({
      periodSeconds,
      cpu: { samplingIntervalMicroseconds: intervalUs },
      heap: { sampleIntervalBytes: 524288 },
      spanLabels,
      onProfile: (set) => {
        bytes = set.cpu.length + set.heap.length;
        sig.bump('set');
      },
    });
    // spanprof's timer is due every part of a period, drift-free
    momentAt = (k) => started + (k * periodMs) / parts;
    doneWith = (k) => (k % parts === 0 ? sig.next('set', k / parts) : sig.next('folded', k - Math.floor(k / parts)));
    runTraced = (h, fn) => {
      const ctx = {};
      const span = h.toString(16).padStart(2, '0') + hex(7);
      profiling.enterContext(ctx, hex(16), span);
      try {
        fn();
      } finally {
        profiling.exitContext(ctx);
      }
    };
  } else if (tool === 'pyroscope') {
    // Its own profilers, each under its own ContinuousProfiler (the timer
    // of a round: profile(), then the exporter); the exporter makes the
    // upload body its own way and sends nothing.
    const dist = path.dirname(require.resolve('@pyroscope/nodejs'));
    const { WallProfiler } = require(path.join(dist, 'profilers', 'wall-profiler.js'));
    const { HeapProfiler } = require(path.join(dist, 'profilers', 'heap-profiler.js'));
    const { ContinuousProfiler } = require(path.join(dist, 'profilers', 'continuous-profiler.js'));
    const { PyroscopeApiExporter } = require(path.join(dist, 'pyroscope-api-exporter.js'));
    const api = new PyroscopeApiExporter('bench', undefined, 'http://127.0.0.1:9', {});
    let lastRound;
    const profile = WallProfiler.prototype.profile;
    WallProfiler.prototype.profile = function (...a) {
      lastRound = Date.now();
      return profile.apply(this, a);
    };
    const sizes = {};
    const exporter = (kind) => ({
      export: async ({ profile: p }) => {
        const body = await api.buildUploadProfileBody(p);
        sizes[kind] = body.length;
        bytes = (sizes.wall || 0) + (sizes.heap || 0);
        sig.bump('exported');
      },
    });
    const wall = new WallProfiler();
    const rounds = [
      new ContinuousProfiler({ profiler: wall, exporter: exporter('wall'), flushIntervalMs: periodMs,
        startArgs: { samplingDurationMs: periodMs, samplingIntervalMicros: intervalUs, collectCpuTime: false } }),
      new ContinuousProfiler({ profiler: new HeapProfiler(), exporter: exporter('heap'), flushIntervalMs: periodMs,
        startArgs: { samplingIntervalBytes: 524288, stackDepth: 64 } }),
    ];
    started = Date.now();
    for (const r of rounds) r.start();
    // (not stopped: a stop racing its round's setImmediate throws; the
    // child exits when it has reported)
    // its rounds are due a period after the last one began
    momentAt = (k) => (k === 1 ? started + periodMs : lastRound + periodMs);
    doneWith = (k) => sig.next('exported', 2 * k);
    runTraced = (h, fn) => wall.wrapWithLabels({ trace_id: hex(16), span_id: h.toString(16).padStart(2, '0') + hex(7) }, fn);
  } else {
    started = Date.now();
    momentAt = (k) => started + k * periodMs;
    doneWith = () => new Promise((resolve) => setTimeout(resolve, 20));
  }

  // One request: about half a millisecond of work in its handler; half of
  // them traced; every eighth keeps a cache entry. The service runs steps
  // of four requests back to back.
  const request = () => {
    const r = crypto.randomInt(2 ** 30);
    const h = r % service.handlers;
    const work = () => service.handle(h, 400, r >>> 5, (r & 7) === 0);
    if (r & 16) runTraced(h, work);
    else work();
  };
  const runUntil = (t) => new Promise((resolve) => {
    const step = () => {
      for (let i = 0; i < 4; i++) request();
      if (Date.now() < t) setImmediate(step);
      else resolve();
    };
    step();
  });

  const delay = monitorEventLoopDelay({ resolution: 1 });
  let longestGc = 0;
  let counting = false;
  const gcs = new PerformanceObserver((list) => {
    if (counting) for (const e of list.getEntries()) longestGc = Math.max(longestGc, e.duration);
  });
  gcs.observe({ entryTypes: ['gc'] });

  // Around each of the tool's moments the service pauses, from just before
  // it until the tool is done with it: the main thread's CPU time in that
  // window is the tool's.
  const rows = [];
  let k = 0;
  // The tools' timers do not hold the process; this does, while it waits.
  const alive = setInterval(() => {}, 60000);
  for (let p = 0; p <= periods; p++) {
    let cpuNs = 0;
    let stallMs = 0;
    for (let part = 0; part < parts; part++) {
      k += 1;
      await runUntil(momentAt(k) - 3);
      if (p > 0) {
        delay.reset();
        delay.enable();
        counting = true;
      }
      const cpu0 = mainThreadNs();
      await doneWith(k);
      cpuNs += mainThreadNs() - cpu0;
      if (p > 0) {
        counting = false;
        delay.disable();
        stallMs = Math.max(stallMs, delay.max / 1e6);
      }
    }
    if (p > 0) rows.push({ cpuMs: cpuNs / 1e6, stallMs });
  }
  gcs.disconnect();
  clearInterval(alive);
  return { rows, gcMs: longestGc, bytes, parts, measuredCpu: mainThreadNs() !== undefined };
}

// ---- the parent: runs, extrapolation, the table ------------------------

function runChild(config) {
  const res = spawnSync(process.execPath, ['--max-old-space-size=2048', __filename, '--child', JSON.stringify(config)], {
    cwd: __dirname,
    encoding: 'utf8',
    timeout: (config.periodSeconds * (config.periods + 1) + 120) * 1000,
  });
  if (res.status !== 0) throw new Error(`${config.tool} child failed (${res.status} ${res.signal}):\n${res.stderr}`);
  return JSON.parse(res.stdout.trim().split('\n').pop());
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length === 0 ? NaN : s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

function main() {
  const real60 = flag('real60');
  const only = value('only');
  const countOf = (seconds) => Number(value('periods')) || (seconds >= 10 ? 2 : 3);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'spanprof-bench-continuous-'));
  const file = path.join(dir, 'service.js');
  generate(file);

  const tools = ['spanprof', 'pyroscope'].filter((t) => only === undefined || t === only);
  const intervals = [10000, 1000];
  const measured = flag('smoke') ? [1, 2] : real60 ? [10, 60] : [2, 10];
  console.log(`node ${process.version}, ${os.cpus()[0].model.trim()}, ${os.cpus().length} cores; @pyroscope/nodejs ${pyroscopeVersion()}`);
  console.log(`synthetic service: ${HANDLERS} handlers x ${LAYERS} layers, helpers ${TIER_A}+${TIER_B}, ${LEAVES} leaves; half the requests traced; cache of ${CACHE} entries`);
  console.log(`periods measured for real: ${measured.join(' s and ')} s (${real60 ? 'nothing extrapolated' : '60 s extrapolated linearly in samples from them'}); ` +
    'cost = main-thread CPU from just before each of the tool\'s moments (spanprof: each collect; pyroscope: each round) until it is done ' +
    '(the service paused meanwhile), per period (median); stall = longest event-loop delay in those windows');
  const results = [];
  // The same pauses without a profiler: what the idle loop costs in them.
  const baseline = {};
  for (const periodSeconds of measured) {
    const periods = countOf(periodSeconds);
    process.stderr.write(`  no profiler, ${periods + 1} periods of ${periodSeconds} s ...\n`);
    const r = runChild({ tool: 'none', intervalUs: 10000, periodSeconds, periods, file });
    if (!r.measuredCpu) throw new Error('this benchmark reads the main thread\'s CPU time from /proc (Linux)');
    baseline[periodSeconds] = { cpuMs: median(r.rows.map((x) => x.cpuMs)), stallMs: Math.max(...r.rows.map((x) => x.stallMs)) };
  }
  for (const tool of tools) {
    for (const intervalUs of intervals) {
      const byPeriod = {};
      for (const periodSeconds of measured) {
        const periods = countOf(periodSeconds);
        process.stderr.write(`  ${tool}, ${intervalUs / 1000} ms sampling, ${periods + 1} periods of ${periodSeconds} s ...\n`);
        const r = runChild({ tool, intervalUs, periodSeconds, periods, file });
        byPeriod[periodSeconds] = {
          cpuMs: median(r.rows.map((x) => x.cpuMs)),
          stallMs: Math.max(...r.rows.map((x) => x.stallMs)),
          gcMs: r.gcMs,
          kb: r.bytes / 1024,
          parts: r.parts,
        };
      }
      for (const seconds of [10, 60]) {
        let row = byPeriod[seconds];
        let how = row ? `measured${row.parts > 1 ? `, in ${row.parts} collects` : ''}` : '';
        if (row === undefined) {
          // linear in the period's samples (proportional to its length)
          const [a, b] = measured;
          const fit = (key) => byPeriod[a][key] + ((byPeriod[b][key] - byPeriod[a][key]) / (b - a)) * (seconds - a);
          // never below what the longer measured period took
          const floor = (key) => Math.max(fit(key), byPeriod[b][key]);
          // The stall: linear in the samples of one collect (spanprof
          // collects a long period in parts of at most 5,000 samples).
          const partsOf = (sec) => (tool === 'spanprof' ? Math.max(1, Math.ceil((sec * 1e6) / intervalUs / 5000)) : 1);
          const perCollect = (sec) => (sec * 1e6) / intervalUs / partsOf(sec);
          const [na, nb, n] = [perCollect(a), perCollect(b), perCollect(seconds)];
          const stallFit = nb === na ? byPeriod[b].stallMs
            : byPeriod[a].stallMs + ((byPeriod[b].stallMs - byPeriod[a].stallMs) / (nb - na)) * (n - na);
          row = { cpuMs: floor('cpuMs'), stallMs: Math.max(stallFit, byPeriod[b].stallMs), gcMs: byPeriod[b].gcMs, kb: floor('kb') };
          how = `extrapolated${partsOf(seconds) > 1 ? `, in ${partsOf(seconds)} collects` : ''}`;
        }
        results.push({ tool, intervalUs, seconds, how, ...row });
      }
    }
  }
  console.log(`no profiler, a pause of 20 ms: ${measured.map((p) => `${baseline[p].cpuMs.toFixed(2)} ms of CPU, longest stall ${baseline[p].stallMs.toFixed(1)} ms`).join('; ')}`);
  fs.rmSync(dir, { recursive: true, force: true });

  console.log('');
  console.log('tool        sampling  period  main-thread ms/period  % of one core  longest stall ms  longest GC ms  files KiB');
  for (const r of results) {
    console.log(`${r.tool.padEnd(11)} ${`${r.intervalUs / 1000} ms`.padStart(8)} ${`${r.seconds} s`.padStart(7)} ` +
      `${r.cpuMs.toFixed(1).padStart(22)} ${((r.cpuMs / (r.seconds * 1000)) * 100).toFixed(3).padStart(14)} ` +
      `${r.stallMs.toFixed(1).padStart(17)} ${r.gcMs.toFixed(1).padStart(14)} ${r.kb.toFixed(0).padStart(10)}   ${r.how}`);
  }
}

function pyroscopeVersion() {
  try {
    const dist = path.dirname(require.resolve('@pyroscope/nodejs'));
    return require(path.join(dist, 'version.js')).default || 'installed';
  } catch {
    return 'not installed';
  }
}

if (args[0] === '--child') {
  child(JSON.parse(args[1])).then((result) => {
    process.stdout.write(`${JSON.stringify(result)}\n`);
    process.exit(0);
  }, (error) => {
    console.error(error);
    process.exit(1);
  });
} else {
  main();
}
