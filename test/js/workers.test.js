'use strict';

// The add-on in worker_threads: every JavaScript thread that loads it has
// its own metrics, profilers (ids from 0), trace context and filters, and
// heap-profiling state, and a Worker's state goes with its environment
// however the Worker ends.  Every case runs in a fresh child process.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { lastJson, nodeResult, runNode, runSync, spin } = require('./support');

const root = path.resolve(__dirname, '..', '..');
const POOL_APP = path.join(__dirname, 'fixtures', 'worker-pool');

const PRELUDE = `
  'use strict';
  const { Worker } = require('node:worker_threads');
  const fs = require('node:fs');
  const ROOT = ${JSON.stringify(root)};
  const TRACE = '0123456789abcdef0123456789abcdef';
  const SPAN = '0123456789abcdef';
  ${spin}
  const out = (v) => process.stdout.write(JSON.stringify(v) + '\\n');
  const hex = (b) => Buffer.from(b).toString('hex');
  // Threads of this process (Linux), or null.
  const threads = () => {
    try { return Number(/Threads:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]); } catch { return null; }
  };
  // Runs a Worker from source; resolves once it has exited with what it
  // posted and the error it ended with.  onMessage(w, m) may act on it.
  const runWorker = (source, onMessage) => new Promise((resolve) => {
    const w = new Worker('const ROOT = ' + JSON.stringify(ROOT) + ';' + source, { eval: true });
    const messages = [];
    let error = null;
    w.on('message', (m) => { messages.push(m); if (onMessage) onMessage(w, m); });
    w.on('error', (e) => { error = e.message; });
    w.on('exit', (code) => resolve({ messages, error, code }));
  });
  // Uses every part of the module on the main thread.
  const useMain = () => {
    const { metrics, profiling } = require(ROOT);
    metrics.start();
    const id = profiling.start({ name: 'main', samplingIntervalMicroseconds: 1000 });
    const ctx = {};
    profiling.enterContext(ctx, TRACE, SPAN);
    profiling.startMemoryProfiling({ sampleIntervalBytes: 1024 });
    const keep = [];
    for (let i = 0; i < 20000; i++) keep.push({ i });
    spin(30);
    profiling.exitContext(ctx);
    const cpu = profiling.collect(id);
    const heap = profiling.collectHeapProfile();
    return { cpu: cpu !== null, heap: heap !== null, metrics: typeof metrics.collect().gc.all.duration.count };
  };
`;

function runChild(body, { args = [], cwd = root, timeout = 120000 } = {}) {
  return nodeResult(PRELUDE + body, { flags: ['--expose-gc', ...args], timeout, cwd });
}

test('a preloaded service: each Worker of its pool profiles its own traced work and reads its own heap and metrics figures', () => {
  const res = runSync(process.execPath, ['--require', './tracing.js', 'app.js', '4'], { cwd: POOL_APP, timeout: 120000 });
  const { main, workers } = lastJson(res, 'the service');
  assert.equal(workers.length, 4);
  const all = [['main', main, 'mainThreadWork'], ...workers.map((w, i) => [`worker ${i}`, w, 'workerThreadWork'])];
  for (const [who, r, work] of all) {
    // The preload made the first profiler of every thread.
    assert.equal(r.profilerId, 0, who);
    // Samples carry the thread's own spans, and only those.
    assert.ok(r.profileTraces.length > 0, `${who}: no sample carries a trace`);
    for (const t of r.profileTraces) assert.ok(r.ownTraces.includes(t), `${who}: trace ${t} is another thread's`);
    // Stacks and allocations of its own code only.
    assert.deepEqual(r.frames, [work], who);
    assert.deepEqual(r.heapFrames, [work], who);
    assert.ok(r.heapSamples > 0, who);
    assert.ok(r.loopIterations > 0, who);
    assert.ok(r.collections > 0, who);
    assert.ok(r.pprofBytes > 0, who);
    // The tracker is the thread's: tracked once in each, refused a second time.
    assert.match(r.trackedAgain, /already tracked/, who);
  }
  const traces = all.flatMap(([, r]) => r.ownTraces);
  assert.equal(new Set(traces).size, traces.length, 'every request its own trace');
});

test('main thread and Worker are apart: registry and ids, filters, trace context, heap sampling, metrics', () => {
  const r = runChild(`
    const M = 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa';
    const W = 'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb';
    const { metrics, profiling } = require(ROOT);
    metrics.start();
    const a = profiling.start({ name: 'a', samplingIntervalMicroseconds: 200 });
    const b = profiling.getOrCreateCpuProfiler({ name: 'b', samplingIntervalMicroseconds: 200 });
    profiling.startMemoryProfiling({ sampleIntervalBytes: 1024 });
    const ctx = {};
    function mainSide() { spin(5); }
    (async () => {
      profiling.enterContext(ctx, M, SPAN);
      const worker = runWorker(\`
        const { parentPort } = require('node:worker_threads');
        const { metrics, profiling } = require(ROOT);
        metrics.start();
        metrics.reset();
        // Named as the main thread's second profiler, yet the first here.
        const b = profiling.start({ name: 'b', samplingIntervalMicroseconds: 200, onlyFilteredStacktraces: true });
        profiling.addTraceIdFilter(b, '\${W}');
        const heapBefore = profiling.collectHeapProfile();
        const ctx = {};
        function workerSide() { const end = Date.now() + 5; while (Date.now() < end); }
        profiling.enterContext(ctx, '\${W}', '\${SPAN}');
        for (let i = 0; i < 60; i++) workerSide();
        profiling.exitContext(ctx);
        profiling.enterContext(ctx, '\${M}', '\${SPAN}');
        for (let i = 0; i < 20; i++) workerSide();
        profiling.exitContext(ctx);
        global.gc();
        global.gc();
        const p = profiling.collect(b);
        const names = new Set();
        for (const s of p.stacktraces) for (const f of s.stacktrace) names.add(f[1]);
        const m = metrics.collect();
        // A second load in the Worker: same state, ids go on.
        for (const key of Object.keys(require.cache)) delete require.cache[key];
        const again = require(ROOT).profiling.getOrCreateCpuProfiler({ name: 'c', samplingIntervalMicroseconds: 200 });
        parentPort.postMessage({
          b, again, heapBefore,
          traces: [...new Set(p.stacktraces.map((s) => s.traceId && Buffer.from(s.traceId).toString('hex')))],
          names: ['mainSide', 'workerSide'].filter((n) => names.has(n)),
          markSweeps: m.gc.mark_sweep_compact.duration.count,
          loop: m.eventLoopLag.count,
        });
      \`);
      // The main thread meanwhile: its own loop turns, collections, work.
      for (let i = 0; i < 2000; i++) await new Promise((r) => setImmediate(r));
      for (let i = 0; i < 8; i++) global.gc();
      while (!(await Promise.race([worker.then(() => true), new Promise((r) => setTimeout(() => r(false), 1))]))) {
        for (let i = 0; i < 10; i++) mainSide();
      }
      const w = await worker;
      profiling.exitContext(ctx);
      const p = profiling.collect(a);
      const names = new Set();
      for (const s of p.stacktraces) for (const f of s.stacktrace) names.add(f[1]);
      const m = metrics.collect();
      out({
        worker: w.messages[0], workerError: w.error, a, b,
        traces: [...new Set(p.stacktraces.map((s) => s.traceId && hex(s.traceId)))],
        names: ['mainSide', 'workerSide'].filter((n) => names.has(n)),
        heap: profiling.collectHeapProfile() !== null,
        markSweeps: m.gc.mark_sweep_compact.duration.count,
        loop: m.eventLoopLag.count,
        cOnMain: profiling.getOrCreateCpuProfiler({ name: 'c', samplingIntervalMicroseconds: 200 }),
      });
    })();
  `);
  const w = r.worker;
  assert.equal(r.workerError, null);
  assert.deepEqual([r.a, r.b, w.b, w.again, r.cOnMain], [0, 1, 0, 1, 2], 'ids from 0 in each thread');
  // The Worker's filtered profiler kept only its filtered trace; the main
  // thread's unfiltered one only the main thread's context.
  assert.deepEqual(w.traces, ['b'.repeat(32)]);
  assert.deepEqual(r.traces.filter(Boolean), ['a'.repeat(32)]);
  assert.deepEqual(w.names, ['workerSide']);
  assert.deepEqual(r.names, ['mainSide']);
  // Heap sampling runs on the main thread only.
  assert.equal(w.heapBefore, null);
  assert.equal(r.heap, true);
  // Each thread counts its own loop turns and collections.
  assert.ok(r.loop >= 2000, `main loop ${r.loop}`);
  assert.ok(w.loop < 1000, `worker loop ${w.loop}`);
  assert.ok(r.markSweeps >= 8, `main ${r.markSweeps}`);
  assert.ok(w.markSweeps >= 2 && w.markSweeps < r.markSweeps, `worker ${w.markSweeps}, main ${r.markSweeps}`);
});

// How a Worker that records everything ends.  'collect' and 'heap' are
// terminated while they collect without pause; 'spin' while JavaScript runs.
const ENDS = [
  ['returns', 'return', null],
  ['calls process.exit()', 'exit', null],
  ['throws', 'throw', 'thrown at the end'],
  ['is terminated while running JavaScript', 'spin', null],
  ['is terminated during collect', 'collect', null],
  ['is terminated during collectHeapProfile', 'heap', null],
];

test('Workers ended every way while recording: nothing left running or kept, the main thread goes on', () => {
  const r = runChild(`
    const ENDS = ${JSON.stringify(ENDS)};
    const source = (end) => \`
      const { parentPort } = require('node:worker_threads');
      const { metrics, profiling } = require(ROOT);
      metrics.start();
      const a = profiling.start({ name: 'a', samplingIntervalMicroseconds: 100 });
      const b = profiling.start({ name: 'b', samplingIntervalMicroseconds: 50, onlyFilteredStacktraces: true });
      profiling.addTraceIdFilter(b, '\${TRACE}');
      profiling.startMemoryProfiling({ sampleIntervalBytes: 256 });
      const keep = [];
      const ctx = {};
      profiling.enterContext(ctx, '\${TRACE}', '\${SPAN}');
      for (let i = 0; i < 3000; i++) profiling.enterContext({}, '\${TRACE}', '\${SPAN}');
      for (let i = 0; i < 20000; i++) keep.push({ i });
      parentPort.postMessage('recording');
      switch ('\${end}') {
        case 'exit': process.exit(3);
        case 'throw': throw new Error('thrown at the end');
        case 'spin': for (;;) keep.push({});
        case 'collect': for (;;) { profiling.collect(a); profiling.collect(b); }
        case 'heap': for (;;) { for (let i = 0; i < 2000; i++) keep.push({ i }); profiling.collectHeapProfile(); if (keep.length > 200000) keep.length = 0; }
      }
    \`;
    (async () => {
      const results = {};
      let baseline = null;
      for (const [, end, thrown] of ENDS) {
        const seen = [];
        for (let round = 0; round < 6; round++) {
          // Terminated from 0 to 30 ms after the Worker said it records.
          const w = await runWorker(source(end), (worker, m) => {
            if (m === 'recording' && ['spin', 'collect', 'heap'].includes(end)) {
              setTimeout(() => worker.terminate(), (round * 7) % 31);
            }
          });
          seen.push(w.error === thrown && w.messages[0] === 'recording');
          if (baseline === null) baseline = threads();
        }
        // A host profiler or sampler left behind keeps its thread.
        let count = threads();
        for (let i = 0; i < 100 && count !== null && count > baseline; i++) {
          await new Promise((r) => setTimeout(r, 10));
          count = threads();
        }
        results[end] = { ended: seen.every(Boolean), threadsLeft: count === null ? 0 : Math.max(0, count - baseline) };
      }
      global.gc();
      out({ results, main: useMain() });
    })();
  `);
  for (const [what, end] of ENDS) {
    assert.deepEqual(r.results[end], { ended: true, threadsLeft: 0 }, `a Worker that ${what}`);
  }
  assert.deepEqual(r.main, { cpu: true, heap: true, metrics: 'number' });
});

test('the process ends while its Workers record: process.exit() and an uncaught exception on the main thread', () => {
  for (const [end, status] of [['process.exit(0)', 0], ["(() => { throw new Error('main throws'); })()", 1]]) {
    for (let run = 0; run < 3; run++) {
      const res = runNode(PRELUDE + `
        const { metrics, profiling } = require(ROOT);
        metrics.start();
        profiling.start({ name: 'main', samplingIntervalMicroseconds: 100 });
        let going = 0;
        for (let i = 0; i < 4; i++) {
          runWorker(\`
            const { parentPort } = require('node:worker_threads');
            const { metrics, profiling } = require(ROOT);
            metrics.start();
            const id = profiling.start({ name: 'a', samplingIntervalMicroseconds: 50 });
            profiling.startMemoryProfiling({ sampleIntervalBytes: 256 });
            profiling.enterContext({}, '\${TRACE}', '\${SPAN}');
            parentPort.postMessage('recording');
            const keep = [];
            for (;;) { keep.push({}); if (keep.length > 100000) keep.length = 0; profiling.collect(id); profiling.collectHeapProfile(); }
          \`, () => { if (++going === 4) setTimeout(() => ${end}, ${run * 10}); });
        }
      `, { timeout: 60000 });
      assert.equal(res.signal, null, `${end}: ${res.stderr}`);
      assert.equal(res.status, status, `${end}: ${res.stderr}`);
    }
  }
});

test('many Workers at once each profile their own trace while the main thread profiles its own', () => {
  const r = runChild(`
    const COUNT = 12;
    const { profiling } = require(ROOT);
    const id = profiling.start({ name: 'main', samplingIntervalMicroseconds: 500 });
    const ctx = {};
    profiling.enterContext(ctx, TRACE, SPAN);
    (async () => {
      const workers = Array.from({ length: COUNT }, (_, k) => {
        const trace = (k + 1).toString(16).padStart(2, '0').repeat(16);
        return runWorker(\`
          const { parentPort } = require('node:worker_threads');
          const { profiling, metrics } = require(ROOT);
          metrics.start();
          profiling.startMemoryProfiling({ sampleIntervalBytes: 2048 });
          const id = profiling.start({ name: 'w', samplingIntervalMicroseconds: 500 });
          const ctx = {};
          const keep = [];
          profiling.enterContext(ctx, '\${trace}', '\${SPAN}');
          const end = Date.now() + 300;
          while (Date.now() < end) keep.push({});
          profiling.exitContext(ctx);
          const p = profiling.collect(id);
          parentPort.postMessage({
            id, want: '\${trace}', samples: p.stacktraces.length,
            traces: [...new Set(p.stacktraces.filter((s) => s.traceId).map((s) => Buffer.from(s.traceId).toString('hex')))],
            heap: profiling.collectHeapProfile().samples.length > 0,
          });
          // ends with everything running
        \`);
      });
      while (!(await Promise.race([Promise.all(workers).then(() => true), new Promise((r) => setTimeout(() => r(false), 1))]))) spin(5);
      const results = (await Promise.all(workers)).map((w) => w.messages[0] || w.error);
      profiling.exitContext(ctx);
      const p = profiling.collect(id);
      out({ results, main: [...new Set(p.stacktraces.filter((s) => s.traceId).map((s) => hex(s.traceId)))] });
    })();
  `);
  assert.equal(r.results.length, 12);
  for (const w of r.results) {
    assert.equal(w.id, 0);
    assert.ok(w.samples > 0);
    assert.deepEqual(w.traces, [w.want]);
    assert.equal(w.heap, true);
  }
  assert.deepEqual(r.main, ['0123456789abcdef0123456789abcdef']);
});

test('a Worker\'s clock agrees with its samples\' times: short activations tag exactly their samples', () => {
  // The Worker reads a counter clock of its own, measured against the
  // system clock like the main thread's.  Past its first rate measurement,
  // activations of 6 ms with 4 ms between them, judged 1 ms away from their
  // edges on the hrtime clock.
  const r = runChild(`
    (async () => {
      const w = await runWorker(\`
        const { parentPort } = require('node:worker_threads');
        const { profiling } = require(ROOT);
        const TRACE = '0123456789abcdef0123456789abcdef';
        const now = () => process.hrtime.bigint();
        const spinUntil = (t) => { while (now() < t); };
        const ctx = {};
        // The first profiler of a process does one-time work before its
        // profile starts; the profile below must start when origin is read.
        profiling.stop(profiling.start({ name: 'first', samplingIntervalMicroseconds: 1000 }));
        const origin = now();
        const id = profiling.start({ name: 'w', samplingIntervalMicroseconds: 1000 });
        // 120 ms of calls first: the clock has measured its rate by then
        const warm = now() + 120000000n;
        while (now() < warm) { profiling.enterContext(ctx, TRACE, '0123456789abcdef'); profiling.exitContext(ctx); }
        const windows = [];
        for (let i = 0; i < 40; i++) {
          const from = now();
          profiling.enterContext(ctx, TRACE, '0123456789abcdef');
          spinUntil(from + 6000000n);
          const to = now();
          profiling.exitContext(ctx);
          windows.push([from, to]);
          spinUntil(now() + 4000000n);
        }
        const p = profiling.stop(id);
        const start = BigInt(p.startTimeNanos);
        let inside = 0, insideTagged = 0, between = 0, betweenTagged = 0;
        const M = 1000000n;
        for (const s of p.stacktraces) {
          const t = BigInt(s.timestamp) - start + origin;
          if (t < windows[0][0] + M) continue;
          // The host's own samples ((program), (garbage collector)) keep ids
          // only right after JavaScript of the span, which a preempted
          // thread may not have had: the clock is judged on JavaScript.
          const leaf = s.stacktrace.length > 0 ? s.stacktrace[0][1] : '';
          if (s.stacktrace.length === 1 && leaf.startsWith('(')) continue;
          const inWindow = windows.some(([a, b]) => t >= a + M && t <= b - M);
          const inGap = windows.some(([, b], k) => k + 1 < windows.length && t >= b + M && t <= windows[k + 1][0] - M);
          if (inWindow) { inside++; if (s.traceId) insideTagged++; }
          if (inGap) { between++; if (s.traceId) betweenTagged++; }
        }
        parentPort.postMessage({ inside, insideTagged, between, betweenTagged });
      \`);
      out(w.messages[0] || { error: w.error });
    })();
  `);
  assert.ok(r.inside >= 100 && r.between >= 40, JSON.stringify(r));
  assert.equal(r.insideTagged, r.inside, JSON.stringify(r));
  assert.equal(r.betweenTagged, 0, JSON.stringify(r));
});

test('hundreds of Workers that leave everything running: resident memory stays flat', () => {
  // Each Worker leaves some 5 MB of its own native state behind (20,000
  // open contexts, heap bookkeeping, a recorded profile): kept, 256 of them
  // would add far more than the bound.
  const r = runChild(`
    const source = \`
      const { parentPort } = require('node:worker_threads');
      const { metrics, profiling } = require(ROOT);
      metrics.start();
      profiling.startMemoryProfiling({ sampleIntervalBytes: 1024 });
      const id = profiling.start({ name: 'left', samplingIntervalMicroseconds: 200 });
      const keep = [];
      for (let i = 0; i < 20000; i++) { const o = {}; keep.push(o); profiling.enterContext(o, '\${TRACE}', '\${SPAN}'); }
      profiling.collectHeapProfile();
      profiling.collect(id);
      parentPort.postMessage(keep.length);
    \`;
    (async () => {
      const rss = [];
      let done = 0;
      const batch = async () => {
        for (let i = 0; i < 8; i++) await Promise.all(Array.from({ length: 4 }, () => runWorker(source)));
        done += 32;
      };
      await batch(); await batch();
      global.gc();
      rss.push(process.memoryUsage().rss);
      for (let k = 0; k < 8; k++) await batch();
      global.gc();
      rss.push(process.memoryUsage().rss);
      out({ done, rss });
    })();
  `);
  assert.equal(r.done, 320);
  const growth = r.rss[1] - r.rss[0];
  assert.ok(growth < 160 * 1024 * 1024, `RSS grew by ${(growth / 1048576).toFixed(1)} MiB over 256 Workers`);
});

const LOAD_ORDERS = [
  ['a Worker loads first and ends, then the main thread', `
    (async () => {
      const first = await worker();
      const main = useMain();
      global.gc();
      await new Promise((r) => setTimeout(r, 50));
      out({ workers: [first], main });
    })();
  `, 1],
  ['the main thread loads first, then a Worker', `
    (async () => {
      const main = useMain();
      const later = await worker();
      spin(20);
      out({ workers: [later], main });
    })();
  `, 1],
  ['Workers end while the main thread profiles and samples', `
    (async () => {
      const { profiling } = require(ROOT);
      const main = useMain();
      const ws = await Promise.all([worker(), worker(), worker(), worker()]);
      spin(20);
      const again = profiling.collectHeapProfile() !== null;
      out({ workers: ws, main: again ? main : 'heap lost' });
    })();
  `, 4],
  ['several Workers load first, together, then the main thread', `
    (async () => {
      const ws = await Promise.all([worker(), worker(), worker()]);
      out({ workers: ws.concat(await worker()), main: useMain() });
    })();
  `, 4],
];

test('every load order: every thread gets a working module, the process no crash', () => {
  // A Worker that uses all of the module and leaves everything running.
  const worker = `
    const worker = () => runWorker(\`
      const { parentPort } = require('node:worker_threads');
      const { metrics, profiling } = require(ROOT);
      metrics.start();
      const id = profiling.start({ name: 'worker', samplingIntervalMicroseconds: 100 });
      profiling.enterContext({}, '\${TRACE}', '\${SPAN}');
      profiling.startMemoryProfiling({ sampleIntervalBytes: 64 });
      \${spin}
      spin(20);
      parentPort.postMessage({ id, cpu: profiling.collect(id) !== null, heap: profiling.collectHeapProfile() !== null });
    \`).then((w) => w.error || w.messages[0]);
  `;
  for (const [what, body, workers] of LOAD_ORDERS) {
    const r = runChild(worker + body);
    assert.deepEqual(r.workers, Array(workers).fill({ id: 0, cpu: true, heap: true }), what);
    assert.deepEqual(r.main, { cpu: true, heap: true, metrics: 'number' }, what);
  }
});

test('loading again on the main thread keeps the state and goes on with the ids', () => {
  const r = runChild(`
    const first = require(ROOT);
    const a = first.profiling.getOrCreateCpuProfiler({ name: 'a', samplingIntervalMicroseconds: 1000 });
    for (const key of Object.keys(require.cache)) delete require.cache[key];
    const second = require(ROOT);
    const b = second.profiling.getOrCreateCpuProfiler({ name: 'b', samplingIntervalMicroseconds: 1000 });
    const a2 = second.profiling.getOrCreateCpuProfiler({ name: 'a', samplingIntervalMicroseconds: 1000 });
    out({ fresh: first !== second, keys: Object.keys(second), a, b, a2 });
  `);
  assert.deepEqual(r, { fresh: true, keys: ['metrics', 'profiling'], a: 0, b: 1, a2: 0 });
});
