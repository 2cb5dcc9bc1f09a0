'use strict';

// The add-on serves the main thread only.  Whatever the order in which the
// main thread and Workers load it, and whatever they call and however they
// end, a Worker gets an Error, the main thread keeps a working module, and
// the process ends normally.  Every case runs in a fresh child process.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.resolve(__dirname, '..', '..');
const MESSAGE = "spanprof: the add-on runs on the main thread only; it can't be loaded in a Worker.";

const PRELUDE = `
  'use strict';
  const { Worker } = require('node:worker_threads');
  const ROOT = ${JSON.stringify(root)};
  const TRACE = '0123456789abcdef0123456789abcdef';
  const SPAN = '0123456789abcdef';
  const spin = (ms) => { const end = Date.now() + ms; while (Date.now() < end); };
  // A Worker that loads the module and, if that works, uses all of it and
  // leaves everything running as it ends.  Resolves with what it reported
  // once it has exited.
  const worker = () => new Promise((resolve) => {
    const w = new Worker(\`
      const { parentPort } = require('node:worker_threads');
      let report;
      try {
        const { metrics, profiling } = require(\${JSON.stringify(ROOT)});
        metrics.start();
        const id = profiling.start({ name: 'worker', samplingIntervalMicroseconds: 100 });
        profiling.enterContext({}, '\${TRACE}', '\${SPAN}');
        profiling.startMemoryProfiling({ sampleIntervalBytes: 64 });
        report = { loaded: true };
      } catch (e) {
        report = { loaded: false, isError: e instanceof Error, message: e.message };
      }
      parentPort.postMessage(report);
    \`, { eval: true });
    let report;
    w.on('message', (m) => { report = m; });
    w.on('error', (e) => { report = { loaded: false, uncaught: String(e) }; });
    w.on('exit', () => resolve(report));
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
  const out = (v) => process.stdout.write(JSON.stringify(v) + '\\n');
`;

function runChild(body) {
  const res = spawnSync(process.execPath, ['--expose-gc', '-e', PRELUDE + body], { encoding: 'utf8', timeout: 60000 });
  assert.equal(res.signal, null, `child died by ${res.signal}:\n${res.stderr}`);
  assert.equal(res.status, 0, `child failed:\n${res.stderr}`);
  const lines = res.stdout.trim().split('\n');
  return JSON.parse(lines[lines.length - 1]);
}

const REFUSED = { loaded: false, isError: true, message: MESSAGE };
const MAIN_OK = { cpu: true, heap: true, metrics: 'number' };

const cases = [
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

test('every load order: Workers get an Error, the main thread a working module, the process no crash', () => {
  for (const [what, body, workers] of cases) {
    const r = runChild(body);
    assert.deepEqual(r.workers, Array(workers).fill(REFUSED), what);
    assert.deepEqual(r.main, MAIN_OK, what);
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
