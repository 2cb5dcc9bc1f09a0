'use strict';

// ns per enterContext + exitContext pair with one profiler running, on the
// main thread and inside a Worker, the same loop in both.  Each round is a
// process of its own per add-on (so that no call site sees two add-ons),
// which times its main thread and then a new Worker, or the other way round
// in every other round; each thread first runs the loop untimed for longer
// than its clock takes to measure its rate.
//
//   node bench/context_worker.js [other add-on dir ...] [--rounds N] [--pairs N]
//
// Every further add-on given (for instance another checkout) is timed the
// same way in the same run, next to this checkout's.

const path = require('node:path');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');

const TRACE = '0123456789abcdef0123456789abcdef';
const SPAN = 'fedcba9876543210';

// ns per pair, median of `reps` timed loops of `pairs` pairs.
function timePairs(addon, pairs, reps) {
  const { profiling } = require(addon);
  const id = profiling.start({ name: 'pair', samplingIntervalMicroseconds: 10000 });
  const ctx = {};
  const loop = () => {
    for (let i = 0; i < pairs; i++) {
      profiling.enterContext(ctx, TRACE, SPAN);
      profiling.exitContext(ctx);
    }
  };
  // Warm-up past the clock's first rate measurement (50 ms).
  const warmEnd = Date.now() + 120;
  while (Date.now() < warmEnd) loop();
  profiling.collect(id);
  const times = [];
  for (let r = 0; r < reps; r++) {
    const t0 = process.hrtime.bigint();
    loop();
    times.push(Number(process.hrtime.bigint() - t0) / pairs);
    profiling.collect(id);
  }
  profiling.stop(id);
  times.sort((a, b) => a - b);
  return times[times.length >> 1];
}

if (!isMainThread) {
  parentPort.postMessage(timePairs(workerData.addon, workerData.pairs, workerData.reps));
  return;
}

const argv = process.argv.slice(2);
let rounds = 11;
let pairs = 200000;
const addons = [path.resolve(__dirname, '..')];
for (let i = argv[0] === '--child' ? 3 : 0; i < argv.length; i++) {
  if (argv[i] === '--rounds') rounds = Number(argv[++i]) || rounds;
  else if (argv[i] === '--pairs') pairs = Number(argv[++i]) || pairs;
  else addons.push(path.resolve(argv[i]));
}

const { execFileSync } = require('node:child_process');

const inWorker = (addon) => new Promise((resolve, reject) => {
  const w = new Worker(__filename, { workerData: { addon, pairs, reps: 3 } });
  w.once('message', resolve);
  w.once('error', reject);
});

const median = (v) => [...v].sort((a, b) => a - b)[v.length >> 1];

async function child(addon, workerFirst) {
  const out = {};
  if (workerFirst) out.worker = await inWorker(addon);
  out.main = timePairs(addon, pairs, 3);
  if (!workerFirst) out.worker = await inWorker(addon);
  process.stdout.write(JSON.stringify(out));
}

async function main() {
  const results = addons.map(() => ({ main: [], worker: [] }));
  for (let r = 0; r < rounds; r++) {
    for (let k = 0; k < addons.length; k++) {
      const a = (k + r) % addons.length;
      const out = JSON.parse(execFileSync(process.execPath,
        [__filename, '--child', addons[a], String(r % 2), '--pairs', String(pairs)], { encoding: 'utf8' }));
      results[a].main.push(out.main);
      results[a].worker.push(out.worker);
    }
  }
  console.log(`node ${process.version}; ns per enterContext + exitContext pair, 1 profiler running; ` +
              `medians of ${rounds} rounds (spread: smallest-largest of the Worker/main ratio per round)`);
  console.log('add-on'.padEnd(40) + 'main'.padStart(8) + 'Worker'.padStart(8) + 'Worker/main'.padStart(13) + 'spread'.padStart(14));
  addons.forEach((addon, k) => {
    const { main: m, worker: w } = results[k];
    const ratios = m.map((x, i) => w[i] / x).sort((a, b) => a - b);
    const label = k === 0 ? 'this checkout' : addon;
    console.log(label.padEnd(40) + median(m).toFixed(1).padStart(8) + median(w).toFixed(1).padStart(8) +
                (median(w) / median(m)).toFixed(2).padStart(13) +
                `${ratios[0].toFixed(2)}-${ratios[ratios.length - 1].toFixed(2)}`.padStart(14));
  });
}

if (argv[0] === '--child') child(argv[1], argv[2] === '1');
else main();
