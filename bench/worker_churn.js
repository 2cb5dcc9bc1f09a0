'use strict';

// Resident memory of one process over many Workers that load the add-on,
// next to a process whose Workers do the same work without it.  Each column
// runs in a child process of its own, and RSS is read after a full GC.
// Prints figures; never fails on them.
//
// Churn (the default): hundreds of Workers, a few at a time, that each
// record with everything (metrics, two CPU profilers, 20,000 open contexts,
// heap sampling) and end with all of it still running; RSS every `step`
// Workers.
//
//   node bench/worker_churn.js [workers] [step] [at a time]
//
// Bursts: `at once` Workers start together, each with three CPU profilers
// sampling every 100 us and heap sampling, run JavaScript and are
// terminated after 300 ms; RSS after every burst.  A host CPU profiler takes
// about a megabyte from the C heap, much of it on its own sampler thread,
// and gives it back to malloc when it is disposed at the Worker's end; the
// add-on then has glibc return the free pages (util/mem_trim.h).  Other
// builds of the add-on (an older revision's build/Release/metrics.node)
// add a column each, so that before and after print side by side.
//
//   node bench/worker_churn.js --bursts [bursts] [at once] [other.node...]
//
// Both runs repeat the add-on's column with glibc's malloc held to two
// arenas (MALLOC_ARENA_MAX=2): by default every new thread may get an arena
// of its own (up to eight per core), and what a thread freed there stays
// with that arena.

const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.resolve(__dirname, '..');
const mib = (b) => (b / 1048576).toFixed(1);

function churnWorker(addon) {
  return `
    const { parentPort } = require('node:worker_threads');
    const TRACE = '0123456789abcdef0123456789abcdef';
    const SPAN = '0123456789abcdef';
    const m = ${addon ? `require(${JSON.stringify(addon)})` : 'null'};
    let a = 0;
    if (m) {
      m.metrics.start();
      m.profiling.startMemoryProfiling({ sampleIntervalBytes: 1024 });
      a = m.profiling.start({ name: 'a', samplingIntervalMicroseconds: 200 });
      m.profiling.start({ name: 'b', samplingIntervalMicroseconds: 1000, onlyFilteredStacktraces: true });
    }
    const keep = [];
    for (let i = 0; i < 20000; i++) {
      const o = { i };
      keep.push(o);
      if (m) m.profiling.enterContext(o, TRACE, SPAN);
    }
    if (m) {
      m.profiling.collect(a);
      m.profiling.collectHeapProfile();
    }
    parentPort.postMessage(keep.length);
  `;
}

// Runs until terminated; tells the parent when its profilers run.
function burstWorker(addon) {
  return `
    const { parentPort } = require('node:worker_threads');
    const m = ${addon ? `require(${JSON.stringify(addon)})` : 'null'};
    if (m) {
      m.profiling.startMemoryProfiling({ sampleIntervalBytes: 1024 });
      for (const name of ['a', 'b', 'c']) m.profiling.start({ name, samplingIntervalMicroseconds: 100 });
    }
    parentPort.postMessage('running');
    const keep = [];
    let x = 0;
    (function work() {
      for (let i = 0; i < 100000; i++) x += Math.sqrt(i);
      keep.push({ x, s: String(x) });
      if (keep.length > 1000) keep.length = 0;
      setImmediate(work);
    })();
  `;
}

function runChild(mode, addon, counts) {
  const { Worker } = require('node:worker_threads');
  const rss = [];
  const ms = [];
  const sample = () => {
    global.gc();
    rss.push(process.memoryUsage().rss);
  };
  const start = (source, onRunning) => new Promise((resolve) => {
    const w = new Worker(source, { eval: true });
    w.on('error', (e) => { console.error(e); process.exit(1); });
    if (onRunning) w.once('message', () => onRunning(w));
    w.on('exit', resolve);
  });
  (async () => {
    sample();
    if (mode === 'churn') {
      const [workers, step, parallel] = counts;
      for (let done = 0; done < workers;) {
        await Promise.all(Array.from({ length: parallel }, () => start(churnWorker(addon))));
        done += parallel;
        if (done % step === 0) sample();
      }
    } else {
      const [bursts, atOnce] = counts;
      const terminateLater = (w) => setTimeout(() => w.terminate(), 300);
      for (let b = 0; b < bursts; b++) {
        const t0 = process.hrtime.bigint();
        await Promise.all(Array.from({ length: atOnce }, () => start(burstWorker(addon), terminateLater)));
        ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
        // Let the host free what the Workers' isolates held.
        await new Promise((resolve) => setTimeout(resolve, 200));
        sample();
      }
    }
    process.stdout.write(`${JSON.stringify({ rss, ms })}\n`);
  })();
}

function measure(mode, addon, counts, env = {}) {
  const res = spawnSync(process.execPath,
    ['--expose-gc', __filename, '--child', mode, addon, ...counts.map(String)],
    { encoding: 'utf8', maxBuffer: 1 << 20, env: { ...process.env, ...env } });
  if (res.status !== 0) throw new Error(`${mode} child (${addon || 'no add-on'}) failed: ${res.stderr}`);
  return JSON.parse(res.stdout.trim().split('\n').pop());
}

function printTable(title, rowName, rowValue, columns) {
  console.log(title);
  console.log([rowName, ...columns.map(([name]) => name)].join('   '));
  columns[0][1].rss.forEach((_, i) => {
    console.log([String(rowValue(i)).padStart(rowName.length),
      ...columns.map(([name, r]) => mib(r.rss[i]).padStart(name.length))].join('   '));
  });
}

function churn(args) {
  const counts = [Number(args[0]) || 500, Number(args[1]) || 100, Number(args[2]) || 4];
  const [workers, step, parallel] = counts;
  const columns = [
    ['add-on, all left running', measure('churn', root, counts)],
    ['same, MALLOC_ARENA_MAX=2', measure('churn', root, counts, { MALLOC_ARENA_MAX: '2' })],
    ['no add-on', measure('churn', '', counts)],
  ];
  printTable(`node ${process.version}, ${workers} Workers, ${parallel} at a time; RSS in MiB after a full GC`,
    'workers', (i) => i * step, columns);
  const last = columns[0][1].rss.length - 1;
  console.log(`growth from ${step} to ${last * step} Workers: ` +
              columns.map(([name, r]) => `${name} ${mib(r.rss[last] - r.rss[1])} MiB`).join(', '));
}

function bursts(args) {
  const counts = [Number(args[0]) || 8, Number(args[1]) || 50];
  const columns = [
    ['this build', measure('bursts', root, counts)],
    ...args.slice(2).map((file) => [file, measure('bursts', path.resolve(file), counts)]),
    ['this build, MALLOC_ARENA_MAX=2', measure('bursts', root, counts, { MALLOC_ARENA_MAX: '2' })],
    ['no add-on', measure('bursts', '', counts)],
  ];
  printTable(`node ${process.version}, ${counts[0]} bursts of ${counts[1]} Workers at once (3 CPU profilers at ` +
             '100 us and heap sampling each, terminated after 300 ms); RSS in MiB after a full GC',
  'after burst', (i) => i, columns);
  const plateau = (r) => r.rss.slice(Math.floor(r.rss.length / 2));
  console.log('second half of the bursts, MiB: ' + columns.map(([name, r]) =>
    `${name} ${mib(Math.min(...plateau(r)))}-${mib(Math.max(...plateau(r)))}`).join(', '));
  const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  console.log('median ms from the first start to the last exit of a burst: ' +
              columns.map(([name, r]) => `${name} ${median(r.ms).toFixed(0)}`).join(', '));
}

if (process.argv[2] === '--child') {
  runChild(process.argv[3], process.argv[4], process.argv.slice(5).map(Number));
} else if (process.argv[2] === '--bursts') {
  bursts(process.argv.slice(3));
} else {
  churn(process.argv.slice(2));
}
