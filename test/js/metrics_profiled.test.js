'use strict';

// The event-loop busy time (metrics.collect().eventLoopLag) while CPU
// profilers run.  A sampling profiler signals the thread every interval; the
// loop's busy time must still be the work it did, not the waits that the
// signals cut short, on the main thread and in Workers; the waiting must
// still show in the profile's sample times; and the loop's waits change only
// once a profiler runs.  Every case runs in a fresh child process
// (metrics.start is for the life of the thread).

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { timeScale } = require('./time_scale');

const root = path.resolve(__dirname, '..', '..');
const MS = 1e6;

// Runs `body` on the chosen thread of a fresh node, with `work(ms)` (blocks
// the thread for ms of monotonic time and adds that to `workNs`),
// `report(value)` (ends the case and its thread with value) and the add-on
// in scope.
function runCase(body, { thread = 'main' } = {}) {
  const code = `
    'use strict';
    const ROOT = ${JSON.stringify(root)};
    const SCALE = ${timeScale};
    const { metrics, profiling } = require(ROOT);
    const { performance } = require('node:perf_hooks');
    const fs = require('node:fs');
    const now = () => process.hrtime.bigint();
    let workNs = 0;
    const work = (ms) => {
      const t = now();
      const end = t + BigInt(Math.round(ms * 1e6));
      while (now() < end);
      workNs += Number(now() - t);
    };
    ${body}
  `;
  const source = thread === 'main'
    ? `const report = (v) => { process.stdout.write(JSON.stringify(v) + '\\n'); process.exit(0); };\n${code}`
    : `const { Worker } = require('node:worker_threads');
       const w = new Worker(${JSON.stringify(`const report = (v) => { require('node:worker_threads').parentPort.postMessage(v); process.exit(0); };\n${code}`)},
                            { eval: true });
       w.on('message', (v) => process.stdout.write(JSON.stringify(v) + '\\n'));`;
  const res = spawnSync(process.execPath, ['-e', source], { encoding: 'utf8', timeout: 60000 * timeScale });
  assert.equal(res.status, 0, `child failed (${res.signal || res.status}):\n${res.stderr}`);
  const lines = res.stdout.trim().split('\n');
  return JSON.parse(lines[lines.length - 1]);
}

// What the loop does in the measured window; each calls done() when its
// work is over.  `maxIterations` bounds the loop iterations of the window
// where a profiler must not add any (the signals used to end every wait).
const LOOPS = [
  { name: 'idle', maxIterations: 10, body: 'setTimeout(done, 1000);' },
  {
    name: '100 ms of work a second (25 ms every 250 ms)',
    maxIterations: 20,
    body: `
      let n = 0;
      const tick = () => { work(25); if (++n < 4) setTimeout(tick, 225); else done(); };
      tick();`,
  },
  {
    name: 'a blocked loop (two callbacks of 300 ms)',
    maxIterations: 10,
    blockMs: 300,
    body: 'work(300); setTimeout(() => { work(300); setTimeout(done, 100); }, 100);',
  },
  {
    // The poll-phase callbacks are a socket's, written to by this same
    // thread: no other thread (the fs thread pool) has to run for them, so
    // that a loaded machine delays them no more than the rest.
    name: 'many short callbacks (bursts of 10 immediates and socket callbacks of 0.3 ms, every 20 ms)',
    setUp: `
      const net = require('node:net');
      const server = net.createServer((socket) => socket.on('data', () => onData()));
      let onData = () => {};
      server.listen(0, '127.0.0.1');
      await new Promise((resolve) => server.once('listening', resolve));
      const client = net.connect(server.address().port, '127.0.0.1');
      client.setNoDelay(true);
      await new Promise((resolve) => client.once('connect', resolve));`,
    body: `
      let bursts = 0;
      const burst = () => {
        let left = 10;
        const step = () => {
          work(0.3);
          if (--left > 0) return left % 2 ? setImmediate(step) : (onData = step, client.write('x'));
          if (++bursts < 40) setTimeout(burst, 17); else done();
        };
        step();
      };
      burst();`,
  },
];

// Sets the case up, starts the metrics (and the profiler), lets 100 ms
// pass, then measures the window: the busy time and iterations the metric
// counted, the busy time perf_hooks' event-loop utilization saw, the wall
// time and the work.  The read-out comes from a timer of its own, so that
// the iteration of the last work has been counted.
const measured = (intervalUs, loop) => `
  (async () => {
    ${loop.setUp || ''}
    metrics.start();
    const id = ${intervalUs} ? profiling.start({ name: 'loop', samplingIntervalMicroseconds: ${intervalUs} }) : null;
    setTimeout(() => {
      metrics.reset();
      workNs = 0;
      const t0 = now();
      const elu0 = performance.eventLoopUtilization();
      const done = () => setTimeout(() => {
        const lag = metrics.collect().eventLoopLag;
        const wallNs = Number(now() - t0);
        const elu = performance.eventLoopUtilization(elu0);
        const samples = id === null ? null : profiling.stop(id).stacktraces.length;
        report({ wallNs, workNs, busyNs: lag.sum, maxNs: lag.max, iterations: lag.count, eluBusyNs: elu.active * 1e6, samples });
      }, 20);
      ${loop.body}
    }, 100 * SCALE);
  })();
`;

const PROFILERS = [
  { name: 'no profiler', intervalUs: 0 },
  { name: 'a profiler at 10 ms', intervalUs: 10000 },
  { name: 'a profiler at 1 ms', intervalUs: 1000 },
];

// Busy time holds all the work, and of the time the loop waited at most a
// fifth (plus 10 ms) reads as busy: the loop's own work between callbacks,
// a loaded machine's delays, a sanitized build.  With the profiler's
// signals ending the waits, 58 to 95 % of the waiting in these cases read
// as busy.
function assertBusy(label, busyNs, r) {
  const waitedNs = r.wallNs - r.workNs;
  const allowedNs = 0.2 * waitedNs + 10 * MS * timeScale;
  const ms = (ns) => (ns / MS).toFixed(1);
  const summary = `${label} ${ms(busyNs)} ms, work ${ms(r.workNs)} ms of ${ms(r.wallNs)} ms, ${r.iterations} iterations`;
  assert.ok(busyNs >= r.workNs - 2 * MS, `less busy than the work done: ${summary}`);
  assert.ok(busyNs <= r.workNs + allowedNs, `busy beyond work + ${ms(allowedNs)} ms: ${summary}`);
}

test('loop busy time is the work done, with and without a CPU profiler', async (t) => {
  for (const loop of LOOPS) {
    for (const profiler of PROFILERS) {
      await t.test(`${loop.name}, ${profiler.name}`, () => {
        const r = runCase(measured(profiler.intervalUs, loop));
        assertBusy('eventLoopLag.sum', r.busyNs, r);
        // perf_hooks reads the same loop's idle time.
        assertBusy('perf_hooks ELU active', r.eluBusyNs, r);
        if (loop.maxIterations) assert.ok(r.iterations <= loop.maxIterations, `${r.iterations} iterations`);
        if (loop.blockMs) assert.ok(r.maxNs >= loop.blockMs * MS, `longest iteration ${r.maxNs} ns`);
        if (profiler.intervalUs) assert.ok(r.samples > 0, 'the profiler recorded nothing');
      });
    }
  }
});

test('in a Worker, its own loop: busy time is the work done under a profiler at 1 ms', async (t) => {
  for (const loop of LOOPS.slice(0, 2)) {
    await t.test(loop.name, () => {
      const r = runCase(measured(1000, loop), { thread: 'worker' });
      assertBusy('eventLoopLag.sum', r.busyNs, r);
      assertBusy('perf_hooks ELU active', r.eluBusyNs, r);
      assert.ok(r.iterations <= loop.maxIterations, `${r.iterations} iterations`);
      assert.ok(r.samples > 0, 'the profiler recorded nothing');
    });
  }
});

test('the first wait after the start counts as idle, whichever of metrics and profiler starts first', async (t) => {
  // A service that starts both and then waits 400 ms: the loop must block
  // the profiler's signal from that first wait on.
  const cases = [
    { name: 'metrics, then a profiler at 1 ms', setUp: "metrics.start(); profiling.start({ name: 'p', samplingIntervalMicroseconds: 1000 });" },
    { name: 'a profiler at 1 ms, then metrics', setUp: "profiling.start({ name: 'p', samplingIntervalMicroseconds: 1000 }); metrics.start();" },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const r = runCase(`
        ${c.setUp}
        const t0 = now();
        setTimeout(() => setTimeout(() => {
          const lag = metrics.collect().eventLoopLag;
          report({ wallNs: Number(now() - t0), workNs, busyNs: lag.sum, iterations: lag.count });
        }, 20), 400);
      `);
      assertBusy('eventLoopLag.sum', r.busyNs, r);
    });
  }
});

test('the profile of a waiting loop still covers the wait with its sample times', async (t) => {
  // 50 ms of work, 300 ms of waiting for a timer, 50 ms of work.  Taking
  // each sample to stand for the time since the sample before (the first
  // since the profile's start), the (idle) samples stand for the wait:
  // whether the host samples the waiting loop every interval (no metrics
  // started) or, with the metrics' loop, once when the wait ends.
  const cases = [];
  for (const metrics of [false, true]) {
    for (const intervalUs of [10000, 1000]) cases.push({ metrics, intervalUs });
  }
  for (const c of cases) {
    await t.test(`${c.metrics ? 'metrics started' : 'no metrics'}, a profiler at ${c.intervalUs / 1000} ms`, () => {
      const r = runCase(`
        if (${c.metrics}) metrics.start();
        const t0 = now();
        const id = profiling.start({ name: 'wait', samplingIntervalMicroseconds: ${c.intervalUs} });
        work(50);
        const waitFrom = now();
        setTimeout(() => {
          const waitTo = now();
          work(50);
          const profile = profiling.stop(id);
          const start = BigInt(profile.startTimeNanos);
          report({
            waitFromNs: Number(waitFrom - t0),
            waitToNs: Number(waitTo - t0),
            samples: profile.stacktraces.map((s) => [Number(BigInt(s.timestamp) - start),
              s.stacktrace.length === 1 && s.stacktrace[0][1] === '(idle)']),
          });
        }, 300);
      `);
      const waitNs = r.waitToNs - r.waitFromNs;
      let idleNs = 0;
      let previous = 0;
      for (const [at, idle] of r.samples) {
        assert.ok(at >= previous, 'samples in time order');
        if (idle) idleNs += at - previous;
        previous = at;
      }
      const slackNs = 2 * c.intervalUs * 1000 + 10 * MS * timeScale;
      const ms = (ns) => (ns / MS).toFixed(1);
      const summary = `(idle) stands for ${ms(idleNs)} ms of a ${ms(waitNs)} ms wait, ${r.samples.length} samples`;
      assert.ok(r.samples[0][0] <= r.waitFromNs && previous >= r.waitToNs, `samples around the wait: ${summary}`);
      assert.ok(idleNs >= waitNs - slackNs, summary);
      assert.ok(idleNs <= waitNs + slackNs, summary);
    });
  }
});

test('the loop blocks the profilers\' signal in its waits once a profiler runs, and only then', {
  skip: process.platform !== 'linux' && 'reads the waiting thread\'s signal mask from /proc',
}, async (t) => {
  // The waiting thread's mask, read from /proc by another thread while the
  // loop waits (the wait's mask is the one the loop asked for).  Each case
  // sets up, lets 50 ms pass (a loop iteration or more), then waits.
  const SIGPROF_BIT = 1n << 26n;  // signal 27
  const interval = 'samplingIntervalMicroseconds: 1000';
  const inspectorProfiler = `
    const session = new (require('node:inspector').Session)();
    session.connect();
    session.post('Profiler.enable');
    session.post('Profiler.setSamplingInterval', { interval: 1000 });
    session.post('Profiler.start');`;
  const cases = [
    { name: 'metrics only', blocked: false, setUp: 'metrics.start();' },
    { name: 'a profiler, no metrics', blocked: false, setUp: `profiling.start({ name: 'p', ${interval} });` },
    { name: 'metrics, then a profiler', blocked: true, setUp: `metrics.start(); profiling.start({ name: 'p', ${interval} });` },
    { name: 'a profiler, then metrics', blocked: true, setUp: `profiling.start({ name: 'p', ${interval} }); metrics.start();` },
    { name: 'metrics, then the inspector\'s profiler', blocked: true, setUp: `metrics.start(); ${inspectorProfiler}` },
    { name: 'metrics and a profiler in a Worker', blocked: true, setUp: `metrics.start(); profiling.start({ name: 'p', ${interval} });`, worker: true },
  ];
  // Reads the mask of thread `tid` once it sleeps (in the loop's wait).
  const readMask = `
    const readMask = (tid) => {
      const pause = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
      pause(100 * SCALE);
      for (let i = 0; i < 400; i++) {
        const status = fs.readFileSync('/proc/self/task/' + tid + '/status', 'utf8');
        if (/^State:\\s+S/m.test(status)) return /^SigBlk:\\s+([0-9a-f]+)/m.exec(status)[1];
        pause(5);
      }
      return null;
    };`;
  for (const c of cases) {
    await t.test(c.name, () => {
      const waiter = `
        ${c.setUp}
        const tid = fs.readlinkSync('/proc/thread-self').split('/').pop();`;
      const r = runCase(c.worker ? `
        ${readMask}
        const { Worker } = require('node:worker_threads');
        const w = new Worker(${JSON.stringify(`
          const ROOT = ${JSON.stringify(root)};
          const { metrics, profiling } = require(ROOT);
          const fs = require('node:fs');
          const { parentPort } = require('node:worker_threads');`)} + ${JSON.stringify(waiter)} + \`
          setTimeout(() => { parentPort.postMessage(tid); parentPort.once('message', () => process.exit(0)); }, 50);\`,
          { eval: true });
        w.once('message', (tid) => { const mask = readMask(tid); w.postMessage('done'); report({ mask }); });
      ` : `
        ${readMask}
        ${waiter}
        setTimeout(() => {
          const { Worker } = require('node:worker_threads');
          const source = 'const fs = require("node:fs"); const SCALE = ' + SCALE + ';' + ${JSON.stringify(readMask)} +
            'require("node:worker_threads").parentPort.postMessage(readMask(' + tid + '));';
          new Worker(source, { eval: true }).once('message', (mask) => report({ mask }));
        }, 50);
      `);
      assert.notEqual(r.mask, null, 'the thread never waited');
      assert.equal((BigInt('0x' + r.mask) & SIGPROF_BIT) !== 0n, c.blocked, `mask ${r.mask}`);
    });
  }
});
