'use strict';

// The event-loop busy time against the work actually done, with a CPU
// profiler at 1 ms, at 10 ms and none, and with the host's own profiler
// started through the inspector: per case, the busy ms per second of
// metrics.collect().eventLoopLag.sum, of perf_hooks' event-loop utilization
// (the same loop's idle time) and of the work the case did (timed around
// it), the loop iterations per second, and what spanprof's profiler sampled
// per second: the samples of anything but the waiting loop, and the (idle)
// ones.
//
// Each case is a child process of its own (metrics.start is for the life of
// the thread): it starts the metrics and the profiler, warms up for 200 ms,
// then measures a window of the given seconds.  With another build of the
// add-on (for instance a copy of build/Release/metrics.node from before a
// change), every case also runs against it, side by side.  Prints figures;
// never fails on them.
//
//   node bench/loop_truth.js [other.node] [seconds per case]
//   require('./bench/loop_truth.js').run({ other, seconds })

const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.resolve(__dirname, '..');

// What the loop does; `setUp(ctx)` starts it, and it runs until the window
// closes.  ctx.work(ms) blocks the thread and counts the time as work.
const CASES = [
  { name: 'idle (a timer a second)', setUp: (ctx) => ctx.every(1000, () => {}) },
  { name: '100 ms of work a second (timer)', setUp: (ctx) => ctx.every(1000, () => ctx.work(100)) },
  { name: '100 ms of work a second (socket)', setUp: (ctx) => ctx.socketEvery(1000, () => ctx.work(100)) },
  { name: 'blocked: 400 ms of work, 100 ms waiting', setUp: (ctx) => ctx.every(500, () => ctx.work(400)) },
  {
    name: 'many short callbacks: 10 x 0.3 ms every 20 ms',
    setUp: (ctx) => ctx.every(20, () => {
      // Alternately immediates (check phase) and fs callbacks (poll phase).
      let left = 10;
      const step = () => {
        ctx.work(0.3);
        if (--left > 0) left % 2 ? setImmediate(step) : require('node:fs').stat(__filename, step);
      };
      step();
    }),
  },
];

const PROFILERS = [
  { name: 'none', intervalUs: 0 },
  { name: '10 ms', intervalUs: 10000 },
  { name: '1 ms', intervalUs: 1000 },
  // The host's own profiler, started through the inspector: not spanprof's.
  { name: 'insp 1 ms', intervalUs: 1000, inspector: true },
];

function child({ addon, caseIndex, intervalUs, inspector, seconds }) {
  const { metrics, profiling } = require(addon);
  const { performance } = require('node:perf_hooks');
  const now = () => process.hrtime.bigint();
  let measuring = false;
  let workNs = 0;
  const stops = [];
  const ctx = {
    work(ms) {
      const t = now();
      const end = t + BigInt(Math.round(ms * 1e6));
      while (now() < end);
      if (measuring) workNs += Number(now() - t);
    },
    every(ms, fn) {
      const timer = setInterval(fn, ms);
      stops.push(() => clearInterval(timer));
    },
    // fn runs in the data callback of a loopback socket that another
    // process writes a byte to every ms: the loop is woken by I/O.
    socketEvery(ms, fn) {
      const net = require('node:net');
      const server = net.createServer((socket) => {
        socket.on('data', fn);
        socket.on('error', () => {});
        stops.push(() => socket.destroy());
      });
      server.listen(0, '127.0.0.1', () => {
        const writer = require('node:child_process').spawn(process.execPath, ['-e', `
          const s = require('node:net').connect(${server.address().port}, '127.0.0.1');
          setInterval(() => s.write('x'), ${ms});
          s.on('error', () => process.exit());
          s.on('close', () => process.exit());`], { stdio: 'ignore' });
        stops.push(() => writer.kill());
      });
      stops.push(() => server.close());
    },
  };
  metrics.start();
  let id = null;
  if (inspector) {
    const session = new (require('node:inspector').Session)();
    session.connect();
    session.post('Profiler.enable');
    session.post('Profiler.setSamplingInterval', { interval: intervalUs });
    session.post('Profiler.start');
  } else if (intervalUs) {
    id = profiling.start({ name: 'loop-truth', samplingIntervalMicroseconds: intervalUs });
  }
  CASES[caseIndex].setUp(ctx);
  // The window opens and closes in the check phase (an immediate after a
  // timer): the prepare hook before it has taken the sample of the
  // iteration before, so that work done there is counted on the side of the
  // window it was done on.
  const inCheckPhase = (fn) => () => setImmediate(fn);
  setTimeout(inCheckPhase(() => {
    metrics.reset();
    if (id !== null) profiling.collect(id);
    workNs = 0;
    measuring = true;
    const t0 = now();
    const elu0 = performance.eventLoopUtilization();
    setTimeout(inCheckPhase(() => {
      measuring = false;
      const lag = metrics.collect().eventLoopLag;
      const elu = performance.eventLoopUtilization(elu0);
      const wallS = Number(now() - t0) / 1e9;
      let samples = null;
      let idle = null;
      if (id !== null) {
        const stacktraces = profiling.stop(id).stacktraces;
        const idleCount = stacktraces.filter((s) => s.stacktrace.length === 1 && s.stacktrace[0][1] === '(idle)').length;
        samples = (stacktraces.length - idleCount) / wallS;
        idle = idleCount / wallS;
      }
      for (const stop of stops) stop();
      process.stdout.write(JSON.stringify({
        work: workNs / 1e6 / wallS,
        busy: lag.sum / 1e6 / wallS,
        elu: elu.active / wallS,
        iterations: lag.count / wallS,
        samples,
        idle,
      }) + '\n');
      process.exit(0);
    }), seconds * 1000);
  }), 200);
}

function measure(addon, caseIndex, { intervalUs, inspector = false }, seconds) {
  const config = JSON.stringify({ addon, caseIndex, intervalUs, inspector, seconds });
  const res = spawnSync(process.execPath, [__filename, '--child', config], { encoding: 'utf8', timeout: (seconds + 30) * 1000 });
  if (res.status !== 0) throw new Error(`child (${config}) failed (${res.signal || res.status}):\n${res.stderr}`);
  return JSON.parse(res.stdout.trim());
}

function run({ other = null, seconds = 3 } = {}) {
  const builds = [{ name: 'this build', addon: root }];
  if (other) builds.unshift({ name: 'other', addon: path.resolve(other) });
  const cpu = (os.cpus()[0] || { model: '?' }).model.trim();
  console.log(`event-loop busy time against the work done, ${seconds} s per case, node ${process.version}, ` +
              `${os.availableParallelism()} x ${cpu}`);
  if (other) console.log(`  before: ${path.resolve(other)}; after: this build (${root})`);
  const f = (x, w = 7) => (x === null ? '-' : x.toFixed(1)).padStart(w);
  const pair = (rows, key, w) => rows.map((r) => f(r[key], w)).join('');
  const sub = builds.length > 1 ? '  before   after' : '    this';
  console.log(`${'case'.padEnd(46)}${'profiler'.padEnd(9)}${'work'.padStart(7)}` +
              `  ${'spanprof busy'.padEnd(16)}  ${'perf_hooks ELU'.padEnd(16)}  ${'iterations/s'.padEnd(16)}` +
              `  ${'other samples/s'.padEnd(16)}  (idle) samples/s`);
  console.log(`${''.padEnd(55)}${'ms/s'.padStart(7)}  ${sub}  ${sub}  ${sub}  ${sub}  ${sub}`);
  let turn = 0;
  CASES.forEach((c, caseIndex) => {
    for (const p of PROFILERS) {
      // The builds in turn, so that neither always runs first.
      const order = builds.map((_, i) => (i + turn) % builds.length);
      turn++;
      const rows = [];
      for (const i of order) rows[i] = measure(builds[i].addon, caseIndex, p, seconds);
      const work = rows[rows.length - 1].work;
      console.log(`${c.name.padEnd(46)}${p.name.padEnd(9)}${f(work)}  ${pair(rows, 'busy', 8)}  ${pair(rows, 'elu', 8)}` +
                  `  ${pair(rows, 'iterations', 8)}  ${pair(rows, 'samples', 8)}  ${pair(rows, 'idle', 8)}`);
    }
  });
}

if (process.argv[2] === '--child') {
  child(JSON.parse(process.argv[3]));
} else if (require.main === module) {
  run({ other: process.argv[2] || null, seconds: Number(process.argv[3]) || 3 });
}

module.exports = { run };
