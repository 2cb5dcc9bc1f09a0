'use strict';

// Memory of CPU profilers: RSS after 1,000 collect cycles against RSS after
// 10, and the resident cost of idle profilers, whose 64 MiB arena chunk must
// stay untouched virtual memory until activations fill it.  Each figure is
// taken in a fresh process started with --expose-gc.
//
//   node bench/cpu_memory.js

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const MiB = 1024 * 1024;
const root = path.resolve(__dirname, '..');

// Virtual size of the process (VmSize of /proc/self/status), or null.
function virtualSize() {
  try {
    const m = /^VmSize:\s+(\d+) kB/m.exec(fs.readFileSync('/proc/self/status', 'utf8'));
    return m ? Number(m[1]) * 1024 : null;
  } catch {
    return null;
  }
}

function rss() {
  global.gc();
  global.gc();
  return process.memoryUsage().rss;
}

function work(n) {
  let x = 0;
  for (let i = 0; i < n; i++) x += Math.sqrt(i + x);
  return x;
}

const children = {
  cycles() {
    const { profiling } = require(root);
    const id = profiling.start({ name: 'memory', samplingIntervalMicroseconds: 1000 });
    const ctxs = Array.from({ length: 8 }, () => ({}));
    let samples = 0;
    const cycle = () => {
      // A few nested and parallel activations per period, some left open.
      for (let i = 0; i < 40; i++) {
        const ctx = ctxs[i % ctxs.length];
        profiling.enterContext(ctx, '0123456789abcdef0123456789abcdef', (1e15 + i).toString(16).padStart(16, '0'));
        work(20000);
        if (i % 5 !== 4) profiling.exitContext(ctx);
      }
      work(400000);
      samples += profiling.collect(id).stacktraces.length;
    };
    const at = {};
    for (let c = 1; c <= 1000; c++) {
      cycle();
      if (c === 10 || c === 100 || c === 1000) at[c] = { rss: rss(), heapUsed: process.memoryUsage().heapUsed };
    }
    profiling.stop(id);
    return { at, samples };
  },
  idle() {
    const sizes = () => ({ rss: rss(), vm: virtualSize() });
    const before = sizes();
    const { profiling } = require(root);
    const loaded = sizes();
    profiling.getOrCreateCpuProfiler({ name: 'idle-0', samplingIntervalMicroseconds: 1000 });
    const one = sizes();
    for (let i = 1; i < 10; i++) profiling.getOrCreateCpuProfiler({ name: `idle-${i}`, samplingIntervalMicroseconds: 1000 });
    const ten = sizes();
    // One of them recording and collected once with activations.
    const id = profiling.start({ name: 'idle-0', samplingIntervalMicroseconds: 1000 });
    const ctx = {};
    for (let i = 0; i < 100; i++) {
      profiling.enterContext(ctx, '0123456789abcdef0123456789abcdef', '0123456789abcdef');
      work(100000);
      profiling.exitContext(ctx);
    }
    profiling.collect(id);
    profiling.stop(id);
    const used = sizes();
    return { before, loaded, one, ten, used };
  },
};

if (process.argv[2] === '--child') {
  process.stdout.write(JSON.stringify(children[process.argv[3]]()));
  return;
}

const run = (name) =>
  JSON.parse(execFileSync(process.execPath, ['--expose-gc', __filename, '--child', name], { encoding: 'utf8' }));
const mib = (bytes) => (bytes / MiB).toFixed(2).padStart(8);
const both = (a, b) =>
  `RSS ${mib(b.rss - a.rss)} MiB   virtual ${b.vm === null ? '     n/a' : mib(b.vm - a.vm)} MiB`;

console.log(`node ${process.version}`);
const c = run('cycles');
console.log('collect cycles (40 activations and a few ms of samples each)');
console.log(`  RSS after   10 cycles  ${mib(c.at[10].rss)} MiB   heap used ${mib(c.at[10].heapUsed)} MiB`);
console.log(`  RSS after  100 cycles  ${mib(c.at[100].rss)} MiB   heap used ${mib(c.at[100].heapUsed)} MiB`);
console.log(`  RSS after 1000 cycles  ${mib(c.at[1000].rss)} MiB   heap used ${mib(c.at[1000].heapUsed)} MiB`);
console.log(`  growth 10 -> 1000      ${mib(c.at[1000].rss - c.at[10].rss)} MiB   (${c.samples} samples collected)`);

const i = run('idle');
console.log('idle profilers (getOrCreateCpuProfiler, never started), growth over the loaded add-on');
console.log(`  add-on loaded          ${both(i.before, i.loaded)}`);
console.log(`  first profiler         ${both(i.loaded, i.one)}`);
console.log(`  ten profilers          ${both(i.loaded, i.ten)}`);
console.log(`  after one ran          ${both(i.loaded, i.used)}   (100 activations, one collect)`);
