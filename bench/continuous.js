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
// Each tool runs alone in a child process. A period is the service's work
// for the period's length, then the work pauses and the period is ended the
// tool's way (spanprof: flush(), which is what its timer does; pyroscope:
// profile() and the upload body of each profiler, what its timers do); the
// main thread's CPU time across it (Linux: /proc/self/task/<pid>/schedstat,
// the main thread alone: gzip in the thread pool is not counted) is the
// period's cost, and perf_hooks' event-loop delay monitor (1 ms
// resolution) gives its longest stall; the longest garbage collection in
// that time is printed beside it (the service's cache makes scavenges of
// 10-20 ms on their own: a stall that long is the heap's, not the work's;
// the GC figure is of the longer measured period, not extrapolated). The first period is a warm-up and
// not counted. Real periods of 2 s and 10 s are measured; the cost of a
// 60 s period is extrapolated from them, linear in the samples it holds
// (the distinct stacks level off over a period, so this overestimates):
// pass --real60 to measure 60 s periods instead (a few minutes).
//
// Options: --real60, --periods=N (counted periods per run, default 2 for
// 10 s, 3 for 2 s), --only=spanprof|pyroscope, --smoke (1 s and 2 s periods:
// checks that the benchmark runs, its figures mean little).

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

async function child({ tool, intervalUs, periodSeconds, periods, file }) {
  const { monitorEventLoopDelay } = require('node:perf_hooks');
  const crypto = require('node:crypto');
  const service = require(file);
  const hex = (bytes) => crypto.randomBytes(bytes).toString('hex');

  let endPeriod;
  let runTraced;
  if (tool === 'spanprof') {
    const { profiling } = require('..');
    const { startContinuousProfiling } = require('../lib/continuous.js');
    // The endpoint of a span: written into its id's first byte here, as a
    // label processor would look it up.
    const spanLabels = { labelsFor: (traceId, spanId) => ({ trace_endpoint: `GET /api/h${parseInt(spanId.slice(0, 2), 16) % HANDLERS}` }) };
    const handle = startContinuousProfiling({
      periodSeconds: 86400,
      cpu: { samplingIntervalMicroseconds: intervalUs },
      heap: { sampleIntervalBytes: 524288 },
      spanLabels,
      onProfile: () => {},
    });
    endPeriod = async () => {
      const set = await handle.flush();
      return { bytes: set.cpu.length + set.heap.length };
    };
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
  } else {
    const dist = path.dirname(require.resolve('@pyroscope/nodejs'));
    const { WallProfiler } = require(path.join(dist, 'profilers', 'wall-profiler.js'));
    const { HeapProfiler } = require(path.join(dist, 'profilers', 'heap-profiler.js'));
    const { PyroscopeApiExporter } = require(path.join(dist, 'pyroscope-api-exporter.js'));
    const wall = new WallProfiler();
    const heap = new HeapProfiler();
    wall.start({ samplingDurationMs: periodSeconds * 1000, samplingIntervalMicros: intervalUs, collectCpuTime: false });
    heap.start({ samplingIntervalBytes: 524288, stackDepth: 64 });
    const exporter = new PyroscopeApiExporter('bench', undefined, 'http://127.0.0.1:9', {});
    endPeriod = async () => {
      const w = wall.profile();
      const wallBody = await exporter.buildUploadProfileBody(w.profile);
      const h = heap.profile();
      const heapBody = await exporter.buildUploadProfileBody(h.profile);
      return { bytes: wallBody.length + heapBody.length };
    };
    runTraced = (h, fn) => wall.wrapWithLabels({ trace_id: hex(16), span_id: h.toString(16).padStart(2, '0') + hex(7) }, fn);
  }

  // One request: about half a millisecond of work in its handler; half of
  // them traced; every eighth keeps a cache entry.
  let requests = 0;
  const request = () => {
    const r = crypto.randomInt(2 ** 30);
    const h = r % service.handlers;
    const work = () => service.handle(h, 400, r >>> 5, (r & 7) === 0);
    if (r & 16) runTraced(h, work);
    else work();
    requests += 1;
  };
  const runFor = (ms) => new Promise((resolve) => {
    const until = Date.now() + ms;
    const step = () => {
      for (let i = 0; i < 4; i++) request();
      if (Date.now() < until) setImmediate(step);
      else resolve();
    };
    step();
  });

  const delay = monitorEventLoopDelay({ resolution: 1 });
  delay.enable();
  // The longest garbage collection within the end of a period: part of the
  // stall, paid for the service's heap as much as for the profiler's work.
  const { PerformanceObserver } = require('node:perf_hooks');
  let longestGc = 0;
  const gcs = new PerformanceObserver((list) => {
    for (const e of list.getEntries()) longestGc = Math.max(longestGc, e.duration);
  });
  gcs.observe({ entryTypes: ['gc'] });
  const rows = [];
  for (let p = 0; p <= periods; p++) {
    await runFor(periodSeconds * 1000);
    await new Promise((resolve) => setImmediate(resolve));
    delay.reset();
    longestGc = 0;
    const cpu0 = mainThreadNs();
    const t0 = process.hrtime.bigint();
    const { bytes } = await endPeriod();
    const wallMs = Number(process.hrtime.bigint() - t0) / 1e6;
    const cpu1 = mainThreadNs();
    const stallMs = delay.max / 1e6;
    await new Promise((resolve) => setImmediate(resolve)); // the observer's entries
    if (p > 0) rows.push({ cpuMs: cpu0 === undefined ? wallMs : (cpu1 - cpu0) / 1e6, stallMs, gcMs: longestGc, wallMs, bytes });
  }
  delay.disable();
  gcs.disconnect();
  return { rows, requests, measuredCpu: mainThreadNs() !== undefined };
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
    'cost = main-thread CPU across the end of a period, stall = longest event-loop delay meanwhile (median of the counted periods, stall: max)');
  const results = [];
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
          gcMs: Math.max(...r.rows.map((x) => x.gcMs)),
          kb: median(r.rows.map((x) => x.bytes)) / 1024,
          measuredCpu: r.measuredCpu,
        };
      }
      for (const seconds of [10, 60]) {
        let row = byPeriod[seconds];
        let how = 'measured';
        if (row === undefined) {
          // linear in the period's samples (proportional to its length)
          const [a, b] = measured;
          const fit = (key) => byPeriod[a][key] + ((byPeriod[b][key] - byPeriod[a][key]) / (b - a)) * (seconds - a);
          // never below what the longer measured period took
          const floor = (key) => Math.max(fit(key), byPeriod[b][key]);
          row = { cpuMs: floor('cpuMs'), stallMs: floor('stallMs'), gcMs: byPeriod[b].gcMs, kb: floor('kb') };
          how = 'extrapolated';
        }
        results.push({ tool, intervalUs, seconds, how, ...row });
      }
    }
  }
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
