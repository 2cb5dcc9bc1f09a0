'use strict';

// Instructions per enterContext + exitContext pair and per event-loop
// iteration, counted with valgrind's callgrind: repeatable where timings on
// a busy machine are not.  Each figure is the difference between a run of N
// and one of 2N operations divided by N (start-up cancels out), the median
// of three such differences; the six runs of one figure go in parallel.
//
//   node bench/instructions.js [N] [a.node b.node]
//
// With two builds of the add-on, every figure is counted for each (A, B and
// B - A side by side), as bench/ab_context.js times them.
//
// Needs valgrind (Debian: apt-get install valgrind).  Profiler creation
// reserves address space that valgrind limits, so the stopped-profiler
// case uses 1,000 here (bench/context_pair.js times 10,000).

const { spawn, spawnSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');

const { enablePerfHooksPair, immediateChain } = require('./fixtures.js');

const root = path.resolve(__dirname, '..');
const N = Number(process.argv[2]) || 100000;
const builds = process.argv.slice(3, 5).map((file) => path.resolve(file));

function child() {
  const [, , , kind, n, running, stopped, addon] = process.argv;
  const count = Number(n);
  const { profiling, metrics } = require(addon || root);
  for (let i = 0; i < Number(stopped); i++) {
    profiling.getOrCreateCpuProfiler({ name: `stopped${i}`, samplingIntervalMicroseconds: 10000 });
  }
  for (let i = 0; i < Number(running); i++) {
    profiling.start({ name: `running${i}`, samplingIntervalMicroseconds: 100000 });
  }
  const TRACE = '0123456789abcdef0123456789abcdef';
  const SPAN = 'fedcba9876543210';
  const ctx = {};
  if (kind === 'pair') {
    for (let i = 0; i < count; i++) {
      profiling.enterContext(ctx, TRACE, SPAN);
      profiling.exitContext(ctx);
    }
  } else if (kind === 'empty') {
    for (let i = 0; i < count; i++) {
      profiling.exitContext(1);
      profiling.exitContext(1);
    }
  } else {
    if (kind === 'loop-metrics') metrics.start();
    if (kind === 'loop-perf_hooks') enablePerfHooksPair();
    immediateChain(count, () => {});
  }
}

function collected(args) {
  return new Promise((resolve) => {
    const p = spawn('valgrind', ['--tool=callgrind', '--callgrind-out-file=/dev/null',
      process.execPath, '--single-threaded', __filename, '--child', ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    p.stderr.on('data', (d) => { err += d; });
    p.on('close', () => {
      const m = /Collected : (\d+)/.exec(err);
      resolve(m ? Number(m[1]) : NaN);
    });
  });
}

async function perOp(addon, kind, running = 0, stopped = 0) {
  const diffs = await Promise.all([0, 1, 2].map(async () => {
    const [a, b] = await Promise.all([
      collected([kind, String(N), String(running), String(stopped), addon]),
      collected([kind, String(2 * N), String(running), String(stopped), addon]),
    ]);
    return (b - a) / N;
  }));
  return diffs.sort((x, y) => x - y)[1];
}

async function main() {
  if (spawnSync('valgrind', ['--version']).status !== 0) {
    console.log('valgrind not found: nothing measured');
    return;
  }
  const rows = [
    ['two empty native calls (exitContext(1) twice)', ['empty']],
    ['pair, 0 running (1 stopped)', ['pair', 0, 1]],
    ['pair, 0 running (1,000 stopped)', ['pair', 0, 1000]],
    ['pair, 1 running', ['pair', 1]],
    ['pair, 4 running', ['pair', 4]],
    ['loop iteration, nothing started', ['loop']],
    ['loop iteration, metrics.start()', ['loop-metrics']],
    ['loop iteration, perf_hooks pair', ['loop-perf_hooks']],
  ];
  // One row at a time: six valgrind processes at once are enough.
  const addons = builds.length === 2 ? builds : [''];
  const values = [];
  for (const [, args] of rows) {
    const row = [];
    for (const addon of addons) row.push(await perOp(addon, ...args));
    values.push(row);
  }
  console.log(`node ${process.version}, ${os.cpus()[0].model}, callgrind, N = ${N}, median of 3 (2N - N) / N`);
  if (addons.length === 2) {
    console.log(`  A: ${path.relative(process.cwd(), builds[0])}\n  B: ${path.relative(process.cwd(), builds[1])}`);
    console.log(`${'instructions'.padEnd(48)} ${'A'.padStart(7)} ${'B'.padStart(7)} ${'B - A'.padStart(7)}`);
    rows.forEach(([label], i) => {
      const [a, b] = values[i];
      console.log(`${label.padEnd(48)} ${a.toFixed(0).padStart(7)} ${b.toFixed(0).padStart(7)} ${(b - a).toFixed(0).padStart(7)}`);
    });
  } else {
    rows.forEach(([label], i) => console.log(`${label.padEnd(48)} ${values[i][0].toFixed(0).padStart(7)} instructions`));
  }
}

if (process.argv[2] === '--child') child();
else main();
