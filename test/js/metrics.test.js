'use strict';

// metrics.start/collect/reset.  Starting is permanent for a process, so every
// case runs in a fresh child process and reports its read-outs as JSON.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { nodeResult, runSync, spin } = require('./support');

const root = path.resolve(__dirname, '..', '..');

const STAT_KEYS = ['min', 'max', 'average', 'sum', 'count'];
const GC_KINDS = ['all', 'scavenge', 'mark_sweep_compact', 'incremental_marking', 'process_weak_callbacks'];

// Runs `body` in a fresh node with `metrics` and helpers in scope; the child
// calls out(value) once, and that value is returned.  With `esm`, the body is
// the top level of an ES module file.
function runChild(body, flags = ['--expose-gc'], { esm = false } = {}) {
  const prelude = `
    'use strict';
    const { metrics } = require(${JSON.stringify(root)});
    const out = (v) => process.stdout.write(JSON.stringify(v) + '\\n');
    // Blocks the thread for at least ms milliseconds of monotonic time.
    const busyWait = ${spin};
    // Runs n loop iterations through a chain of immediates, then cb.
    const iterations = (n, cb) => {
      let i = 0;
      const step = () => (++i < n ? setImmediate(step) : cb());
      setImmediate(step);
    };
    // Per-kind collection counts.
    const gcCounts = () => {
      const gc = metrics.collect().gc;
      return Object.fromEntries(Object.entries(gc).map(([k, v]) => [k, v.duration.count]));
    };
  `;
  const source = esm
    ? "import { createRequire } from 'node:module';\n" + 'const require = createRequire(import.meta.url);\n' + prelude + body
    : prelude + body;
  return nodeResult(source, { flags, file: esm ? '.mjs' : undefined, timeout: 60000 });
}

function zeroStat() {
  return { min: 0, max: 0, average: 0, sum: 0, count: 0 };
}

function zeroStats() {
  const gc = {};
  for (const kind of GC_KINDS) gc[kind] = { collected: zeroStat(), duration: zeroStat() };
  return { eventLoopLag: zeroStat(), gc };
}

function assertShape(stats) {
  assert.deepEqual(Object.keys(stats), ['eventLoopLag', 'gc']);
  assert.deepEqual(Object.keys(stats.eventLoopLag), STAT_KEYS);
  assert.deepEqual(Object.keys(stats.gc), GC_KINDS);
  for (const kind of GC_KINDS) {
    assert.deepEqual(Object.keys(stats.gc[kind]), ['collected', 'duration'], kind);
    assert.deepEqual(Object.keys(stats.gc[kind].collected), STAT_KEYS, `${kind}.collected`);
    assert.deepEqual(Object.keys(stats.gc[kind].duration), STAT_KEYS, `${kind}.duration`);
  }
}

// The read-out of one accumulator is self-consistent: integer numbers, the
// average is the sum divided by the count truncated toward zero.
function assertStatConsistent(s, label) {
  for (const key of STAT_KEYS) assert.ok(Number.isSafeInteger(s[key]), `${label}.${key} = ${s[key]}`);
  if (s.count === 0) {
    assert.deepEqual(s, zeroStat(), label);
    return;
  }
  assert.ok(s.min <= s.max, `${label}: min ${s.min} > max ${s.max}`);
  assert.ok(s.min <= s.average && s.average <= s.max, `${label}: average ${s.average} out of range`);
  assert.equal(BigInt(s.average), BigInt(s.sum) / BigInt(s.count), `${label}: average`);
}

function assertAllConsistent(stats) {
  assertStatConsistent(stats.eventLoopLag, 'eventLoopLag');
  for (const kind of GC_KINDS) {
    assertStatConsistent(stats.gc[kind].collected, `${kind}.collected`);
    assertStatConsistent(stats.gc[kind].duration, `${kind}.duration`);
    assert.equal(stats.gc[kind].collected.count, stats.gc[kind].duration.count, kind);
  }
  // Every collection feeds "all" and at most one kind; Node 20 runs no
  // minor mark-sweep (type 2), so "all" is exactly the sum of the kinds.
  const kinds = GC_KINDS.slice(1);
  for (const field of ['count', 'sum']) {
    for (const part of ['collected', 'duration']) {
      const total = kinds.reduce((acc, k) => acc + stats.gc[k][part][field], 0);
      assert.equal(stats.gc.all[part][field], total, `all.${part}.${field}`);
    }
  }
}

test('before start: the full shape in key order, every number 0', () => {
  const r = runChild(`
    const first = metrics.collect();
    // Neither collections nor a blocked loop count before start.
    global.gc();
    global.gc({ type: 'minor' });
    setTimeout(() => {
      busyWait(20);
      iterations(3, () => out({ first, later: metrics.collect(), fresh: metrics.collect() !== metrics.collect() }));
    }, 1);
  `);
  assertShape(r.first);
  assert.deepEqual(r.first, zeroStats());
  assert.deepEqual(r.later, zeroStats());
  assert.equal(r.fresh, true, 'each read-out is a new object');
});

test('a blocked loop shows in eventLoopLag', () => {
  const r = runChild(`
    metrics.start();
    setTimeout(() => {
      busyWait(80);
      iterations(3, () => out(metrics.collect()));
    }, 1);
  `);
  assertShape(r);
  assertAllConsistent(r);
  const lag = r.eventLoopLag;
  assert.ok(lag.count >= 2, `lag count ${lag.count}`);
  assert.ok(lag.max >= 80e6, `lag max ${lag.max} ns below the 80 ms block`);
});

test('lag samples are busy time, whichever loop phase calls start', async (t) => {
  // Each child starts the metrics from a different phase, waits 100 ms in the
  // poll phase (idle: not counted), blocks 60 ms in a timer (counted) and
  // reads out.  The first sample counts from the start: also where the start
  // runs in the poll phase (an I/O callback, or the top level of an ES module,
  // which Node.js 20 evaluates after reading its file), where the first hook
  // to run after it comes after that poll phase.
  const body = (startFrom) => `
    const run = () => {
      metrics.start();
      setTimeout(() => {
        const idle = metrics.collect().eventLoopLag;
        metrics.reset();
        setTimeout(() => {
          busyWait(60);
          iterations(3, () => out({ idle, busy: metrics.collect().eventLoopLag }));
        }, 1);
      }, 100);
    };
    ${startFrom}
  `;
  const cases = [
    { phase: 'main script', startFrom: 'run();' },
    { phase: 'timer', startFrom: 'setTimeout(run, 1);' },
    { phase: 'check (setImmediate)', startFrom: 'setImmediate(run);' },
    { phase: 'poll (I/O callback)', startFrom: `require("node:fs").readFile(${JSON.stringify(path.join(root, 'package.json'))}, run);` },
    { phase: 'top level of an ES module', startFrom: 'run();', esm: true },
  ];
  for (const c of cases) {
    await t.test(c.phase, () => {
      const r = runChild(body(c.startFrom), undefined, { esm: c.esm });
      assert.ok(r.busy.max >= 60e6, `busy max ${r.busy.max} ns below the 60 ms block`);
      assert.ok(r.busy.max < 1e9, `busy max ${r.busy.max} ns`);
      // Neither the 100 ms of waiting nor anything before the start is in a
      // sample.
      assert.ok(r.idle.count >= 1, 'no sample in the first 100 ms');
      assert.ok(r.idle.max < 50e6, `idle max ${r.idle.max} ns: waiting or time before the start was counted`);
    });
  }
});

test('forced and allocation-driven collections land in their kinds and in "all"', () => {
  const r = runChild(`
    metrics.start();
    const delta = (before, after) =>
      Object.fromEntries(Object.keys(after).map((k) => [k, after[k] - before[k]]));

    // An empty young generation first, so that the read-outs themselves
    // cannot set off a scavenge in between.
    global.gc({ type: 'minor' });
    let before = gcCounts();
    global.gc({ type: 'minor' });
    const minor = delta(before, gcCounts());

    global.gc({ type: 'minor' });
    before = gcCounts();
    global.gc();
    const full = delta(before, gcCounts());

    // A full collection that frees a large unreachable array.
    let big = Array.from({ length: 500000 }, (_, i) => ({ i }));
    global.gc();
    global.gc({ type: 'minor' });
    const beforeFree = metrics.collect().gc.mark_sweep_compact;
    big = null;
    global.gc();
    const afterFree = metrics.collect().gc.mark_sweep_compact;

    // Short-lived garbage only: the young generation fills and is scavenged.
    metrics.reset();
    let keep = [];
    for (let i = 0; i < 400000; i++) {
      keep.push({ i, s: 'x' + i });
      if (keep.length > 1000) keep = [];
    }
    const allocated = metrics.collect();
    global.gc();
    const later = metrics.collect();
    out({ minor, full, beforeFree, afterFree, allocated, later });
  `);

  assert.deepEqual(r.minor, {
    all: 1, scavenge: 1, mark_sweep_compact: 0, incremental_marking: 0, process_weak_callbacks: 0,
  });
  assert.equal(r.full.all, 1);
  assert.equal(r.full.mark_sweep_compact, 1);
  assert.equal(r.full.scavenge, 0);

  const freed = r.afterFree.collected.sum - r.beforeFree.collected.sum;
  assert.equal(r.afterFree.collected.count - r.beforeFree.collected.count, 1);
  assert.ok(freed > 4e6, `full collection freed only ${freed} bytes of a dropped 500k-object array`);
  assert.ok(r.afterFree.duration.sum > r.beforeFree.duration.sum, 'a collection takes some time');

  const a = r.allocated.gc;
  assert.ok(a.scavenge.duration.count >= 1, 'allocation caused no scavenge');
  assert.ok(a.scavenge.collected.max > 0, 'scavenges of pure garbage freed nothing');
  assertAllConsistent(r.allocated);

  // A second read-out without reset includes everything of the first.
  assertAllConsistent(r.later);
  for (const kind of GC_KINDS) {
    for (const part of ['collected', 'duration']) {
      const [x, y] = [r.allocated.gc[kind][part], r.later.gc[kind][part]];
      assert.ok(y.count >= x.count, `${kind}.${part}.count`);
      if (x.count > 0) assert.ok(y.min <= x.min && y.max >= x.max, `${kind}.${part} min/max`);
    }
  }
  assert.equal(r.later.gc.mark_sweep_compact.duration.count, a.mark_sweep_compact.duration.count + 1);
});

test('reset zeroes everything, keeps the keys, and new samples follow', () => {
  const r = runChild(`
    metrics.start();
    global.gc();
    setTimeout(() => {
      busyWait(5);
      iterations(3, () => {
        const filled = metrics.collect();
        global.gc({ type: 'minor' });  // nothing left for the read-out to collect
        metrics.reset();
        const cleared = metrics.collect();
        iterations(4, () => {
          global.gc();
          out({ filled, cleared, after: metrics.collect() });
        });
      });
    }, 1);
  `);
  assert.ok(r.filled.eventLoopLag.count > 0);
  assert.ok(r.filled.gc.all.duration.count > 0);
  assertShape(r.cleared);
  assert.deepEqual(r.cleared, zeroStats());
  assertAllConsistent(r.after);
  assert.ok(r.after.eventLoopLag.count >= 3, `lag count ${r.after.eventLoopLag.count} after reset`);
  assert.equal(r.after.gc.mark_sweep_compact.duration.count, 1);
  assert.ok(r.after.gc.all.duration.count >= 1);
});

test('reset before start leaves zeros and start proceeds normally', () => {
  const r = runChild(`
    metrics.reset();
    const cleared = metrics.collect();
    metrics.start();
    iterations(10, () => {
      global.gc();
      out({ cleared, after: metrics.collect() });
    });
  `);
  assert.deepEqual(r.cleared, zeroStats());
  assertAllConsistent(r.after);
  assert.ok(r.after.eventLoopLag.count >= 9, `lag count ${r.after.eventLoopLag.count}`);
  assert.equal(r.after.gc.mark_sweep_compact.duration.count, 1);
});

test('starting again installs no second set of hooks', () => {
  const r = runChild(`
    metrics.start();
    metrics.start();
    metrics.start(1, 'surplus', Symbol('ignored'));
    setImmediate(() => {
      global.gc({ type: 'minor' });
      metrics.reset();
      iterations(500, () => {
        const lag = metrics.collect().eventLoopLag;
        global.gc({ type: 'minor' });
        const beforeMinor = gcCounts();
        global.gc({ type: 'minor' });
        const afterMinor = gcCounts();
        global.gc();
        const afterFull = gcCounts();
        out({ lag, beforeMinor, afterMinor, afterFull, stats: metrics.collect() });
      });
    });
  `);
  // One sample per loop iteration, not two.
  assert.ok(r.lag.count >= 499 && r.lag.count <= 505, `lag count ${r.lag.count} for 500 iterations`);
  assert.equal(r.afterMinor.scavenge - r.beforeMinor.scavenge, 1);
  assert.equal(r.afterMinor.all - r.beforeMinor.all, 1);
  assert.equal(r.afterFull.mark_sweep_compact - r.afterMinor.mark_sweep_compact, 1);
  assert.equal(r.afterFull.all - r.afterMinor.all, 1);
  assertAllConsistent(r.stats);
});

test('the hooks do not keep the process alive', () => {
  const res = runSync(process.execPath, ['-e', `require(${JSON.stringify(root)}).metrics.start()`], {
    timeout: 20000,
  });
  assert.equal(res.signal, null, 'child had to be killed: the loop hooks held it open');
  assert.equal(res.status, 0);
});

test('a collection set off by the read-out itself does not tear it', () => {
  // With a tiny young generation the result objects of collect() often fill
  // it: the scavenge then runs in the middle of the read-out.  Every read-out
  // must still be of one moment: no kind above "all", and every record's
  // collected and duration counts equal, its average from its sum and count.
  const r = runChild(`
    metrics.start();
    const problems = [];
    const keep = [];
    let scavenges = 0;
    for (let i = 0; i < 100000 && problems.length < 3; i++) {
      keep.push({ i });
      if (keep.length > 1000) keep.length = 0;
      const m = metrics.collect();
      const all = m.gc.all.duration.count;
      scavenges = m.gc.scavenge.duration.count;
      for (const [kind, { collected, duration }] of Object.entries(m.gc)) {
        if (duration.count > all) problems.push(kind + ' counts ' + duration.count + ' of ' + all);
        if (collected.count !== duration.count) problems.push(kind + ' collected/duration counts differ');
        for (const s of [collected, duration]) {
          if (s.count > 0 && s.average !== Math.trunc(s.sum / s.count)) problems.push(kind + ' average off');
        }
      }
    }
    out({ problems, scavenges });
  `, ['--max-semi-space-size=1']);
  assert.deepEqual(r.problems, []);
  assert.ok(r.scavenges > 100, `only ${r.scavenges} scavenges: the read-outs were never interrupted`);
});

test('setters on Object.prototype never run during a read-out', () => {
  // Each case puts a setter for every key of the read-out on Object.prototype;
  // the read-out must still be the full shape of own data properties and no
  // setter may run.
  const r = runChild(`
    metrics.start();
    const { profiling } = require(${JSON.stringify(root)});
    const keys = ['eventLoopLag', 'gc', 'min', 'max', 'average', 'sum', 'count', 'collected', 'duration',
      'all', 'scavenge', 'mark_sweep_compact', 'incremental_marking', 'process_weak_callbacks'];
    const cases = {
      throws: () => { throw new Error('setter ran'); },
      records: (calls, key) => calls.push(key),
      reenters: (calls, key) => {
        calls.push(key);
        metrics.collect();
        metrics.reset();
        profiling.collectHeapProfile();
      },
    };
    global.gc();
    const results = {};
    for (const [name, setter] of Object.entries(cases)) {
      const calls = [];
      for (const key of keys) {
        Object.defineProperty(Object.prototype, key, {
          configurable: true,
          set() { setter(calls, key); },
        });
      }
      let stats;
      let error = null;
      try {
        stats = metrics.collect();
      } catch (e) {
        error = String(e);
      } finally {
        for (const key of keys) delete Object.prototype[key];
      }
      const own = (o) => Object.fromEntries(Object.entries(Object.getOwnPropertyDescriptors(o))
        .map(([k, d]) => [k, 'value' in d && d.writable && d.enumerable ? (typeof d.value === 'object' ? own(d.value) : d.value) : 'not data']));
      results[name] = { calls, error, stats: stats && own(stats) };
    }
    out(results);
  `);
  for (const [name, { calls, error, stats }] of Object.entries(r)) {
    assert.deepEqual(calls, [], name);
    assert.equal(error, null, name);
    assertShape(stats);
    assertAllConsistent(stats);
    assert.ok(stats.gc.all.duration.count >= 1, name);
  }
});
