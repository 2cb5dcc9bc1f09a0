'use strict';

// ns per event-loop iteration spent in the code of each loop monitor,
// attributed from a CPU profile of the main thread instead of read off the
// difference of two timed runs (which on a shared machine moves by hundreds
// of ns between processes: bench/metrics_loop.js).
//
// One child per monitor runs a tight setImmediate chain under `perf record`
// (software clock, call graphs, JIT frames named by --perf-basic-prof):
//   control      nothing started
//   start        metrics.start(): the prepare hook and the GC callbacks
//   perf_hooks   monitorEventLoopDelay + a GC PerformanceObserver
// A main-thread sample counts for a monitor when any frame of its stack is
// the monitor's code; its share of the samples times the child's ns per
// iteration is what the monitor costs per iteration.  Work a monitor causes
// elsewhere (a collection its allocations bring forward) is not counted.
//
//   node bench/metrics_attribution.js [iterations] [samplesPerSecond]
//
// Needs Linux and perf (Debian: linux-perf) with software events allowed
// (kernel.perf_event_paranoid <= 2).  Prints figures; never fails on them.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { enablePerfHooksPair, immediateChain } = require('./fixtures.js');

const root = path.resolve(__dirname, '..');

// Frames that belong to each monitor: the add-on's own functions and the
// libuv idle-time read only its hook makes here; Node's perf_hooks
// implementation in C++ and in JavaScript.
const monitors = {
  start: [/spanprof::/, /\buv_metrics_idle_time\b/],
  perf_hooks: [/node::performance::/, /node::\w*Histogram/, /node:internal\/perf\//, /node:internal\/histogram/],
};

function child(kind, iterations) {
  const { metrics } = require(root);
  if (kind === 'start') metrics.start();
  if (kind === 'perf_hooks') enablePerfHooksPair();
  immediateChain(iterations, (ns) => process.stdout.write(JSON.stringify({ pid: process.pid, ns })));
}

// Main-thread samples of a `perf script` dump, each as its list of frames.
function mainThreadStacks(text, pid) {
  const stacks = [];
  let current = null;
  for (const line of text.split('\n')) {
    if (line.trim() === '') {
      if (current !== null) stacks.push(current);
      current = null;
      continue;
    }
    if (current === null) {
      // Header: "pid/tid" then the first frame on the lines after it.
      const m = /^\s*(\d+)\/(\d+)/.exec(line);
      current = m && Number(m[2]) === pid ? [] : undefined;
      continue;
    }
    if (current !== undefined) current.push(line.trim().replace(/^[0-9a-f]+\s+/, ''));
  }
  if (current) stacks.push(current);
  return stacks.filter((s) => s !== undefined);
}

function run(kind, iterations, frequency, dir) {
  const data = path.join(dir, `${kind}.data`);
  const res = spawnSync('perf', ['record', '-q', '-e', 'cpu-clock', '-F', String(frequency), '-g', '-o', data,
    process.execPath, '--perf-basic-prof', __filename, '--child', kind, String(iterations)], { encoding: 'utf8' });
  if (res.status !== 0) throw new Error(`perf record (${kind}) failed: ${res.stderr}`);
  const { pid, ns } = JSON.parse(res.stdout.trim());
  const script = spawnSync('perf', ['script', '-i', data, '-F', 'pid,tid,ip,sym'],
    { encoding: 'utf8', maxBuffer: 1 << 30 });
  if (script.status !== 0) throw new Error(`perf script (${kind}) failed: ${script.stderr}`);
  const stacks = mainThreadStacks(script.stdout, pid);
  const share = {};
  for (const [name, patterns] of Object.entries(monitors)) {
    const hits = stacks.filter((frames) => frames.some((f) => patterns.some((p) => p.test(f)))).length;
    share[name] = hits / stacks.length;
  }
  try {
    fs.rmSync(path.join(os.tmpdir(), `perf-${pid}.map`), { force: true });
  } catch {}
  return { ns, samples: stacks.length, share };
}

function main() {
  const iterations = Number(process.argv[2]) || 3000000;
  const frequency = Number(process.argv[3]) || 10000;
  const probe = spawnSync('perf', ['--version'], { encoding: 'utf8' });
  if (probe.status !== 0) {
    console.log('perf not found (Debian: apt-get install linux-perf); nothing measured');
    return;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'spanprof-attrib-'));
  try {
    const kinds = ['control', 'start', 'perf_hooks'];
    const results = Object.fromEntries(kinds.map((k) => [k, run(k, iterations, frequency, dir)]));
    console.log(`node ${process.version}, ${os.cpus()[0].model}, setImmediate chain of ${iterations}, ` +
                `perf cpu-clock at ${frequency} Hz, main thread`);
    console.log('child'.padEnd(12) + 'ns/iteration'.padStart(14) + 'samples'.padStart(10) +
                Object.keys(monitors).map((m) => `in ${m}`.padStart(18)).join(''));
    for (const k of kinds) {
      const r = results[k];
      const cells = Object.keys(monitors).map((m) =>
        `${(100 * r.share[m]).toFixed(2)}% ${(r.share[m] * r.ns).toFixed(1)}ns`.padStart(18));
      console.log(k.padEnd(12) + r.ns.toFixed(1).padStart(14) + String(r.samples).padStart(10) + cells.join(''));
    }
    const own = (k) => results[k].share[k] * results[k].ns;
    console.log(`ns per iteration in the monitor's own code: metrics.start() ${own('start').toFixed(1)}, ` +
                `perf_hooks pair ${own('perf_hooks').toFixed(1)}`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

if (process.argv[2] === '--child') {
  child(process.argv[3], Number(process.argv[4]));
} else {
  main();
}
