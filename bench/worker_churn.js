'use strict';

// Resident memory of one process over hundreds of Workers that each load
// the add-on, record with everything (metrics, two CPU profilers, 20,000
// open contexts, heap sampling) and end with all of it still running, next
// to a process whose Workers do the same work without the add-on.  Each
// kind runs in a child process of its own; RSS is read after a full GC
// every `step` Workers.  The add-on's run is repeated with glibc's malloc
// held to two arenas (MALLOC_ARENA_MAX=2): by default every new thread may
// get an arena of its own, and what a Worker freed there stays resident
// for the next thread that takes that arena, which shows as growth that is
// not the add-on's.  Prints figures; never fails on them.
//
//   node bench/worker_churn.js [workers] [step] [at a time]

const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.resolve(__dirname, '..');
const inChild = process.argv[2] === '--child';
const args = process.argv.slice(inChild ? 4 : 2);
const WORKERS = Number(args[0]) || 500;
const STEP = Number(args[1]) || 100;
const PARALLEL = Number(args[2]) || 4;

function child(withAddon) {
  const { Worker } = require('node:worker_threads');
  const source = `
    const { parentPort } = require('node:worker_threads');
    const TRACE = '0123456789abcdef0123456789abcdef';
    const SPAN = '0123456789abcdef';
    const WITH = ${withAddon};
    const m = WITH ? require(${JSON.stringify(root)}) : null;
    let a = 0;
    if (WITH) {
      m.metrics.start();
      m.profiling.startMemoryProfiling({ sampleIntervalBytes: 1024 });
      a = m.profiling.start({ name: 'a', samplingIntervalMicroseconds: 200 });
      m.profiling.start({ name: 'b', samplingIntervalMicroseconds: 1000, onlyFilteredStacktraces: true });
    }
    const keep = [];
    for (let i = 0; i < 20000; i++) {
      const o = { i };
      keep.push(o);
      if (WITH) m.profiling.enterContext(o, TRACE, SPAN);
    }
    if (WITH) {
      m.profiling.collect(a);
      m.profiling.collectHeapProfile();
    }
    parentPort.postMessage(keep.length);
  `;
  const run = () => new Promise((resolve) => {
    const w = new Worker(source, { eval: true });
    w.on('error', (e) => { console.error(e); process.exit(1); });
    w.on('exit', resolve);
  });
  (async () => {
    const rss = [];
    const sample = () => {
      global.gc();
      rss.push(process.memoryUsage().rss);
    };
    sample();
    for (let done = 0; done < WORKERS;) {
      await Promise.all(Array.from({ length: PARALLEL }, run));
      done += PARALLEL;
      if (done % STEP === 0) sample();
    }
    process.stdout.write(`${JSON.stringify(rss)}\n`);
  })();
}

if (inChild) {
  child(process.argv[3] === 'with');
} else {
  const measure = (kind, env = {}) => {
    const res = spawnSync(process.execPath,
      ['--expose-gc', __filename, '--child', kind, String(WORKERS), String(STEP), String(PARALLEL)],
      { encoding: 'utf8', maxBuffer: 1 << 20, env: { ...process.env, ...env } });
    if (res.status !== 0) throw new Error(`${kind} child failed: ${res.stderr}`);
    return JSON.parse(res.stdout.trim().split('\n').pop());
  };
  const columns = [
    ['add-on, all left running', measure('with')],
    ['same, MALLOC_ARENA_MAX=2', measure('with', { MALLOC_ARENA_MAX: '2' })],
    ['no add-on', measure('without')],
  ];
  const mib = (b) => (b / 1048576).toFixed(1);
  console.log(`node ${process.version}, ${WORKERS} Workers, ${PARALLEL} at a time; RSS in MiB after a full GC`);
  console.log(['workers', ...columns.map(([name]) => name)].join('   '));
  columns[0][1].forEach((_, i) => {
    console.log([String(i * STEP).padStart(7), ...columns.map(([name, rss]) => mib(rss[i]).padStart(name.length))].join('   '));
  });
  const last = columns[0][1].length - 1;
  console.log(`growth from ${STEP} to ${last * STEP} Workers: ` +
              columns.map(([name, rss]) => `${name} ${mib(rss[last] - rss[1])} MiB`).join(', '));
}
