'use strict';

// Cost of the metrics hooks per event-loop iteration, timed on a tight
// setImmediate chain (one loop iteration per immediate).
//
// Starting is permanent, so each measurement is a child process that times
// rounds of the chain, then either calls metrics.start() ("start" child),
// enables the perf_hooks pair that measures the same things (the event-loop
// delay monitor and a GC PerformanceObserver: "perf_hooks" child) or does
// nothing ("control" child), and times the same rounds again.  Comparing
// the two halves inside one process keeps out the large differences between
// processes (CPU placement, frequency); the control children take out what
// the second half gains or loses by itself.  Children of the three kinds
// run in rotated order, and on Linux all of them are pinned to one CPU (taskset) so that
// no child migrates between CPUs halfway.  Prints figures; never fails on
// them.
//
//   node bench/metrics_loop.js [iterations per round] [children per kind] [rounds per half] [other.node]
//
// With another build of the add-on (for instance a copy of build/Release/metrics.node
// from before a change), its metrics.start() runs as a fourth kind of child,
// "start (other build)", so that the hooks of two builds are compared in one run.

const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { enablePerfHooksPair, immediateChain, median } = require('./fixtures.js');

const root = path.resolve(__dirname, '..');

function child(kind, iterations, rounds, other) {
  const { metrics } = require(kind === 'start-other' ? path.resolve(other) : root);
  const halves = [[], []];
  let half = 0;
  let round = -3;  // warm-up rounds before the first half
  const runRound = () => {
    immediateChain(iterations, (ns) => {
      if (round >= 0) halves[half].push(ns);
      if (++round === rounds) {
        if (half === 1) {
          process.stdout.write(JSON.stringify(halves.map((h) => Math.min(...h))) + '\n');
          return;
        }
        half = 1;
        round = 0;
        if (kind === 'start' || kind === 'start-other') metrics.start();
        if (kind === 'perf_hooks') enablePerfHooksPair();
      }
      setImmediate(runRound);
    });
  };
  setImmediate(runRound);
}

// A command prefix that pins a process to one CPU, or none where that is
// not available.
function pinning() {
  if (process.platform !== 'linux') return [];
  const cpu = String(os.availableParallelism() - 1);
  const probe = spawnSync('taskset', ['-c', cpu, process.execPath, '-e', '0']);
  return probe.status === 0 ? ['taskset', '-c', cpu] : [];
}

function main() {
  const iterations = Number(process.argv[2]) || 20000;
  const children = Number(process.argv[3]) || 10;
  const rounds = Number(process.argv[4]) || 30;
  const other = process.argv[5];
  const pin = pinning();
  const kinds = ['control', 'start', 'perf_hooks', ...(other ? ['start-other'] : [])];
  const runs = { start: [], control: [], perf_hooks: [], 'start-other': [] };
  for (let r = 0; r < children; r++) {
    const order = kinds.map((_, k) => kinds[(k + r) % kinds.length]);
    for (const kind of order) {
      const args = [process.execPath, __filename, '--child', kind, String(iterations), String(rounds), other || ''];
      const cmd = [...pin, ...args];
      const res = spawnSync(cmd[0], cmd.slice(1), { encoding: 'utf8' });
      if (res.status !== 0) {
        console.error(`child (${kind}) failed:\n${res.stderr}`);
        process.exit(1);
      }
      runs[kind].push(JSON.parse(res.stdout.trim()));  // [best first half, best second half]
    }
  }
  const without = median(kinds.flatMap((kind) => runs[kind]).map(([first]) => first));
  const withHooks = median(runs.start.map(([, second]) => second));
  const withPerfHooks = median(runs.perf_hooks.map(([, second]) => second));
  const delta = (kind) => median(runs[kind].map(([first, second]) => second - first));
  const startDelta = delta('start');
  const controlDelta = delta('control');
  const perfHooksDelta = delta('perf_hooks');
  const added = startDelta - controlDelta;
  const addedPerfHooks = perfHooksDelta - controlDelta;
  const fmt = (x) => x.toFixed(1).padStart(8);
  const list = (kind) => runs[kind].map(([a, b]) => (b - a).toFixed(1)).join(' ');
  console.log(`event-loop iteration, setImmediate chain of ${iterations}, best of ${rounds} rounds per half, ` +
              `${children} children per kind (medians), ` +
              (pin.length ? `pinned to CPU ${pin[2]}` : 'not pinned'));
  console.log(`  without metrics.start():  ${fmt(without)} ns/iteration`);
  console.log(`  with metrics.start():     ${fmt(withHooks)} ns/iteration`);
  console.log(`  with the perf_hooks pair: ${fmt(withPerfHooks)} ns/iteration`);
  console.log(`  second half - first half: start ${fmt(startDelta)}   perf_hooks ${fmt(perfHooksDelta)}   ` +
              `control ${fmt(controlDelta)} ns/iteration`);
  console.log(`    per child, start:      ${list('start')}`);
  console.log(`    per child, perf_hooks: ${list('perf_hooks')}`);
  console.log(`    per child, control:    ${list('control')}`);
  console.log(`  added by metrics.start(): ${fmt(added)} ns/iteration`);
  console.log(`  added by the perf_hooks pair (monitorEventLoopDelay + GC observer): ${fmt(addedPerfHooks)} ns/iteration`);
  if (other) {
    console.log(`    per child, start (other build): ${list('start-other')}`);
    console.log(`  added by metrics.start() of ${other}: ${fmt(delta('start-other') - controlDelta)} ns/iteration ` +
                `(this build: ${added.toFixed(1)})`);
  }
}

if (process.argv[2] === '--child') {
  child(process.argv[3], Number(process.argv[4]), Number(process.argv[5]), process.argv[6]);
} else {
  main();
}
