'use strict';

// spanprof/otel against the real OpenTelemetry API, SDK and
// AsyncLocalStorageContextManager: which enterContext/exitContext calls the
// bridge makes (recorded by wrapping the add-on's real functions), and the
// trace ids real CPU profiles carry: two spans interleaving on one loop, a
// traced HTTP service at light and heavy load, a batch job collected from
// inside its own span.

const test = require('node:test');
const assert = require('node:assert');
const { AsyncResource, createHook } = require('node:async_hooks');
const { runAsync, runSync, spin } = require('./support');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const api = require('@opentelemetry/api');
const { AsyncLocalStorageContextManager } = require('@opentelemetry/context-async-hooks');
const { BasicTracerProvider } = require('@opentelemetry/sdk-trace-base');

const root = path.resolve(__dirname, '..', '..');
const { metrics, profiling } = require(root);
const { cpuProfileToPprof } = require(path.join(root, 'lib', 'pprof'));
const { trackOpenTelemetry } = require(path.join(root, 'lib', 'otel.js'));

const manager = new AsyncLocalStorageContextManager().enable();
api.context.setGlobalContextManager(manager);
const tracer = new BasicTracerProvider().getTracer('spanprof-test');

// Records the bridge's calls while still calling the add-on. The bridge takes
// the functions when tracking starts, so this wraps them before that.
function track(options) {
  const { enterContext, exitContext } = profiling;
  const calls = [];
  let current = null;
  profiling.enterContext = (key, traceId, spanId) => {
    calls.push(['enter', traceId, spanId]);
    assert.strictEqual(current, null, 'entered twice without an exit in between');
    current = { key, traceId };
    enterContext(key, traceId, spanId);
  };
  profiling.exitContext = (key) => {
    assert.ok(current !== null && current.key === key, 'exit of a key that was not entered last');
    calls.push(['exit', current.traceId]);
    current = null;
    exitContext(key);
  };
  let stop;
  try {
    stop = trackOpenTelemetry(options);
  } finally {
    profiling.enterContext = enterContext;
    profiling.exitContext = exitContext;
  }
  return {
    calls,
    stop,
    current: () => (current === null ? null : current.traceId),
    take: () => calls.splice(0),
  };
}

const withSpan = (span, fn) => api.context.with(api.trace.setSpan(api.context.active(), span), fn);
const ids = (span) => [span.spanContext().traceId, span.spanContext().spanId];

test('context.with announces the span for the callback and the outer one after it', () => {
  const t = track();
  const a = tracer.startSpan('a');
  const b = tracer.startSpan('b');
  const [ta, sa] = ids(a);
  const [tb, sb] = ids(b);
  const key = api.createContextKey('other');
  try {
    withSpan(a, () => {
      assert.deepStrictEqual(t.take(), [['enter', ta, sa]]);
      // another context with the same span: nothing to announce
      api.context.with(api.context.active().setValue(key, 1), () => {
        assert.deepStrictEqual(t.take(), []);
      });
      withSpan(b, () => {
        assert.deepStrictEqual(t.take(), [['exit', ta], ['enter', tb, sb]]);
      });
      assert.deepStrictEqual(t.take(), [['exit', tb], ['enter', ta, sa]]);
    });
    assert.deepStrictEqual(t.take(), [['exit', ta]]);

    // startActiveSpan goes through the same with
    tracer.startActiveSpan('c', (c) => {
      assert.deepStrictEqual(t.take(), [['enter', ...ids(c)]]);
      c.end();
    });
    assert.strictEqual(t.take().length, 1);
  } finally {
    t.stop();
  }
});

test('contexts without a usable span enter nothing', () => {
  const valid = { traceId: '4bf92f3577b34da6a3ce929d0e0e4736', spanId: '00f067aa0ba902b7', traceFlags: 0 };
  const cases = [
    { name: 'no span', ctx: () => api.ROOT_CONTEXT.setValue(api.createContextKey('k'), 1), calls: 0 },
    { name: 'invalid span context', ctx: () => api.trace.setSpan(api.ROOT_CONTEXT, api.trace.wrapSpanContext(api.INVALID_SPAN_CONTEXT)), calls: 0 },
    { name: 'all-zero span id', ctx: () => api.trace.setSpanContext(api.ROOT_CONTEXT, { ...valid, spanId: '0'.repeat(16) }), calls: 0 },
    { name: 'short trace id', ctx: () => api.trace.setSpanContext(api.ROOT_CONTEXT, { ...valid, traceId: 'abc' }), calls: 0 },
    { name: 'spanContext throws', ctx: () => api.trace.setSpan(api.ROOT_CONTEXT, { spanContext() { throw new Error('boom'); } }), calls: 0 },
    { name: 'span is not an object', ctx: () => api.ROOT_CONTEXT.setValue(Symbol.for('OpenTelemetry Context Key SPAN'), 42), calls: 0 },
    // a non-recording span with valid ids (a remote parent) is announced
    { name: 'remote span context', ctx: () => api.trace.setSpanContext(api.ROOT_CONTEXT, valid), calls: 2 },
  ];
  const t = track();
  try {
    for (const c of cases) {
      api.context.with(c.ctx(), () => {
        setImmediate(() => {}); // a resumption in that context, too
      });
      assert.strictEqual(t.take().length, c.calls, c.name);
    }
  } finally {
    t.stop();
  }
});

test('each resumption of async work announces its own span', async () => {
  // Each kind resumes in a callback of its own, where the check runs, before
  // any promise continuation could announce the span instead.
  const resumptions = {
    'setTimeout': (check) => setTimeout(check, 1),
    'setImmediate': (check) => setImmediate(check),
    'setInterval': (check) => { const t = setInterval(() => { clearInterval(t); check(); }, 1); },
    'process.nextTick': (check) => process.nextTick(check),
    'queueMicrotask': (check) => queueMicrotask(check),
    'fs callback': (check) => fs.stat(__filename, check),
    'promise continuation': (check) => Promise.resolve().then(check),
  };
  const t = track();
  const seen = [];
  try {
    const run = (name) => tracer.startActiveSpan(name, async (span) => {
      const [traceId] = ids(span);
      for (const [kind, resume] of Object.entries(resumptions)) {
        await new Promise((resolve) => resume(() => {
          seen.push([name, kind, t.current() === traceId]);
          resolve();
        }));
        await new Promise((resolve) => setImmediate(resolve)); // let the other one run
        seen.push([name, `await after ${kind}`, t.current() === traceId]);
      }
      span.end();
    });
    await Promise.all([run('a'), run('b')]);
    const wrong = seen.filter(([, , ok]) => !ok).map(([name, kind]) => `${name} after ${kind}`);
    assert.deepStrictEqual(wrong, []);
    assert.strictEqual(seen.length, 2 * 2 * Object.keys(resumptions).length);
  } finally {
    t.stop();
  }
});

test('a span context is read once per span, and a switch to the same span calls nothing', () => {
  const t = track();
  const reads = new Map();
  const counted = (traceId) => {
    const span = api.trace.wrapSpanContext({ traceId, spanId: '1111111111111111', traceFlags: 1 });
    const read = span.spanContext.bind(span);
    span.spanContext = () => {
      reads.set(traceId, (reads.get(traceId) || 0) + 1);
      return read();
    };
    return span;
  };
  const a = counted('a'.repeat(32));
  const b = counted('b'.repeat(32));
  try {
    for (let i = 0; i < 5; i++) {
      withSpan(a, () => withSpan(b, () => {}));
    }
    assert.deepStrictEqual(Object.fromEntries(reads), { ['a'.repeat(32)]: 1, ['b'.repeat(32)]: 1 });
    // enter a, then exit a / enter b / exit b / enter a for each of the five, then exit a
    assert.strictEqual(t.take().length, 5 * 6);
  } finally {
    t.stop();
  }
});

test('the stop function exits what it entered and stops following', async () => {
  const originalWith = manager.with;
  const t = track();
  const a = tracer.startSpan('a');
  const b = tracer.startSpan('b');
  const [ta, sa] = ids(a);
  let later;
  withSpan(a, () => {
    later = new Promise((resolve) => setTimeout(resolve, 1)).then(() => withSpan(b, () => {}));
    assert.deepStrictEqual(t.take(), [['enter', ta, sa]]);
    t.stop();
    assert.deepStrictEqual(t.take(), [['exit', ta]]);
    t.stop(); // a second call does nothing
  });
  await later;
  withSpan(b, () => {});
  assert.deepStrictEqual(t.calls, []);
  assert.strictEqual(manager.with, originalWith);
  assert.ok(!Object.prototype.hasOwnProperty.call(manager, 'with'));

  // and tracking can start again
  const again = track();
  withSpan(a, () => {});
  again.stop();
  assert.strictEqual(again.calls.length, 2);
});

test('trackOpenTelemetry refuses what it cannot follow', () => {
  const notApis = [{}, { context: {}, trace: {} }, 42, 'api', Symbol('api'), () => {},
    new Proxy({}, { get() { throw new Error('trap'); } })];
  for (const bad of notApis) {
    assert.throws(() => trackOpenTelemetry({ api: bad }), (err) => err instanceof Error, String(typeof bad));
  }
  const hostileOptions = [
    { get api() { throw new RangeError('getter'); } },
    new Proxy({}, { get() { throw new RangeError('trap'); } }),
  ];
  for (const options of hostileOptions) assert.throws(() => trackOpenTelemetry(options), RangeError);
  // options that are not objects, or have no api, take the application's own
  for (const options of [undefined, null, 0, NaN, 'x', Symbol('x'), {}, { api: undefined }]) {
    const stop = trackOpenTelemetry(options);
    assert.equal(typeof stop, 'function');
    stop();
  }

  const stop = trackOpenTelemetry();
  try {
    assert.throws(() => trackOpenTelemetry(), /already tracked/);
  } finally {
    stop();
  }

  // Where no @opentelemetry/api can be found: the module alone, beside an
  // index.js that hands on the add-on, in a folder without node_modules.
  const lone = fs.mkdtempSync(path.join(os.tmpdir(), 'spanprof-otel-'));
  try {
    fs.mkdirSync(path.join(lone, 'lib'));
    for (const file of ['otel.js', 'span_labels']) fs.cpSync(path.join(root, 'lib', file), path.join(lone, 'lib', file), { recursive: true });
    fs.writeFileSync(path.join(lone, 'index.js'), `module.exports = require(${JSON.stringify(root)});\n`);
    const run = runSync(process.execPath, ['-e', `
      try { require('./lib/otel.js').trackOpenTelemetry(); console.log('no error'); }
      catch (err) { console.log(err.constructor.name + ': ' + err.message); }`], { cwd: lone });
    assert.match(run.stdout, /^Error: spanprof\/otel: @opentelemetry\/api is not installed/, run.stderr);
  } finally {
    fs.rmSync(lone, { recursive: true, force: true });
  }

  api.context.disable(); // no context manager registered
  try {
    assert.throws(() => trackOpenTelemetry({ api }), /no OpenTelemetry context manager/);
  } finally {
    api.context.setGlobalContextManager(manager);
  }
});

test('two interleaved spans: the samples of each span\'s work carry only its trace id', async () => {
  const id = profiling.start({ name: 'otel-e2e', samplingIntervalMicroseconds: 1000 });
  const stop = trackOpenTelemetry();
  const traceOf = {};
  // Each span does its CPU work in its own named function, between awaits of
  // different kinds, so the two interleave on the loop.
  function workOfA() { spin(4); }
  function workOfB() { spin(4); }
  const run = (name, work) => tracer.startActiveSpan(name, async (span) => {
    traceOf[work.name] = span.spanContext().traceId;
    for (let i = 0; i < 25; i++) {
      work();
      if (i % 3 === 0) await new Promise((resolve) => setTimeout(resolve, 1));
      else if (i % 3 === 1) await new Promise((resolve) => setImmediate(resolve));
      else await null;
    }
    span.end();
  });
  let profile;
  try {
    await Promise.all([run('a', workOfA), run('b', workOfB)]);
    spin(10); // the last activation is exited by stop below; leave its end out of the work
  } finally {
    stop();
    profile = profiling.stop(id);
  }
  assert.notStrictEqual(traceOf.workOfA, traceOf.workOfB);

  const found = { workOfA: new Map(), workOfB: new Map() };
  for (const sample of profile.stacktraces) {
    const fn = sample.stacktrace.map((frame) => frame[1]).find((name) => Object.hasOwn(found, name));
    if (fn === undefined) continue;
    const trace = sample.traceId ? sample.traceId.toString('hex') : '(none)';
    found[fn].set(trace, (found[fn].get(trace) || 0) + 1);
  }
  for (const fn of Object.keys(found)) {
    const traces = [...found[fn].keys()];
    assert.deepStrictEqual(traces, [traceOf[fn]], `${fn}: ${JSON.stringify(Object.fromEntries(found[fn]))}`);
    assert.ok(found[fn].get(traceOf[fn]) >= 10, `${fn}: ${found[fn].get(traceOf[fn])} samples`);
  }
});

test('a callback run inside another one announces its span; the with around it announces the outer one after it', () => {
  const a = tracer.startSpan('a');
  const b = tracer.startSpan('b');
  const [ta, sa] = ids(a);
  const [tb, sb] = ids(b);
  const inB = withSpan(b, () => new AsyncResource('inB'));
  // Where the host keeps the context in the engine (AsyncContextFrame, the
  // default from Node.js 24), runInAsyncScope switches it only after its
  // before hooks ran: no before hook sees b there, and the bridge announces
  // nothing for the nested callback.
  let seen;
  const probe = createHook({ before() { seen = api.trace.getSpan(api.context.active()); } }).enable();
  withSpan(a, () => inB.runInAsyncScope(() => {}));
  probe.disable();
  const visible = seen === b;

  const t = track();
  try {
    // inside a span's with: b from the nested callback on (the bridge has no
    // after hook), until the with returns and the active context is
    // announced again
    withSpan(a, () => {
      assert.deepStrictEqual(t.take(), [['enter', ta, sa]]);
      inB.runInAsyncScope(() => {
        assert.deepStrictEqual(t.take(), visible ? [['exit', ta], ['enter', tb, sb]] : []);
      });
      assert.deepStrictEqual(t.take(), []);
    });
    assert.deepStrictEqual(t.take(), [['exit', visible ? tb : ta]]);
    // outside any callback or with: b stays entered until the next switch
    inB.runInAsyncScope(() => {});
    assert.deepStrictEqual(t.take(), visible ? [['enter', tb, sb]] : []);
    withSpan(a, () => {});
    assert.deepStrictEqual(t.take(), visible ? [['exit', tb], ['enter', ta, sa], ['exit', ta]]
      : [['enter', ta, sa], ['exit', ta]]);
  } finally {
    t.stop();
  }
});

test('after stop nothing announces, whatever wrapped `with` after the bridge', async () => {
  const t = track();
  const tracked = manager.with;
  // another library's wrapper on top of the bridge's
  let foreignCalls = 0;
  manager.with = function foreignWith(...args) {
    foreignCalls++;
    return tracked.apply(this, args);
  };
  try {
    const a = tracer.startSpan('a');
    withSpan(a, () => {});
    assert.strictEqual(t.take().length, 2);
    t.stop();
    assert.strictEqual(manager.with.name, 'foreignWith', 'the foreign wrapper stays in place');
    const later = tracer.startSpan('later');
    await withSpan(later, async () => {
      spin(1);
      await new Promise((resolve) => setTimeout(resolve, 1));
      spin(1);
    });
    assert.deepStrictEqual(t.calls, []);
    assert.ok(foreignCalls >= 2);

    // a new tracker goes through the foreign wrapper and the old, now inert,
    // one: one announcement per switch
    const again = track();
    try {
      withSpan(a, () => {});
      assert.deepStrictEqual(again.take(), [['enter', ...ids(a)], ['exit', ids(a)[0]]]);
    } finally {
      again.stop();
    }
  } finally {
    delete manager.with;
  }
});

// The samples of one profile (or several): per function name of interest,
// the hex trace ids of its samples ('(none)' for samples without).
function tracesOf(profiles, names) {
  const found = Object.fromEntries(names.map((n) => [n, new Map()]));
  for (const profile of profiles) {
    for (const sample of profile.stacktraces) {
      const frames = sample.stacktrace.map((frame) => frame[1]);
      const name = frames.length === 1 && frames[0] === '(idle)' ? '(idle)' : frames.find((n) => Object.hasOwn(found, n));
      if (name === undefined || !Object.hasOwn(found, name)) continue;
      const trace = sample.traceId ? sample.traceId.toString('hex') : '(none)';
      found[name].set(trace, (found[name].get(trace) || 0) + 1);
    }
  }
  return found;
}
const count = (map, pred = () => true) => [...map].reduce((n, [k, v]) => n + (pred(k) ? v : 0), 0);

test('a traced HTTP service: the waiting loop carries no ids, the requests\' work carries theirs', async (t) => {
  // The client is another process, so that between requests no JavaScript
  // at all runs here: only the loop waiting for the next one.
  const loads = [
    { name: 'light: a 3 ms request every 40 ms', concurrency: 1, pauseMs: 40, durationMs: 1200, minIdle: 300 },
    { name: 'heavy: 8 connections back to back', concurrency: 8, pauseMs: 0, durationMs: 1000, minIdle: 0 },
    // Last: the loop metric, once started, keeps the profiling signal from
    // waking the waiting loop, for the rest of the process.
    { name: 'light, with the loop metric running', concurrency: 1, pauseMs: 40, durationMs: 1200, minIdle: 300, metrics: true },
  ];
  for (const load of loads) {
    await t.test(load.name, async () => {
      function requestWork() { spin(1.5); }
      const server = http.createServer((req, res) => {
        tracer.startActiveSpan('GET /', async (span) => {
          requestWork();
          await new Promise((resolve) => setImmediate(resolve));
          requestWork();
          res.end('ok');
          span.end();
        });
      });
      await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
      const client = `
        const http = require('node:http');
        const agent = new http.Agent({ keepAlive: true });
        const get = () => new Promise((resolve, reject) => http.get(
          { host: '127.0.0.1', port: ${server.address().port}, agent },
          (res) => { res.resume(); res.on('end', resolve); }).on('error', reject));
        const end = Date.now() + ${load.durationMs};
        const one = async () => {
          while (Date.now() < end) {
            await get();
            if (${load.pauseMs}) await new Promise((resolve) => setTimeout(resolve, ${load.pauseMs}));
          }
        };
        Promise.all(Array.from({ length: ${load.concurrency} }, one)).then(() => agent.destroy());`;
      if (load.metrics) {
        metrics.start();
        metrics.collect();
      }
      const id = profiling.start({ name: 'otel-service', samplingIntervalMicroseconds: 1000 });
      const stop = trackOpenTelemetry();
      const began = process.hrtime.bigint();
      let profile;
      try {
        const { status } = await runAsync(process.execPath, ['-e', client], { stdio: ['ignore', 'ignore', 'inherit'] });
        assert.strictEqual(status, 0, 'client');
      } finally {
        stop();
        profile = profiling.stop(id);
        server.close();
      }
      const found = tracesOf([profile], ['(idle)', 'requestWork']);
      const idle = count(found['(idle)']);
      const idleTagged = count(found['(idle)'], (k) => k !== '(none)');
      const work = count(found.requestWork);
      const workTagged = count(found.requestWork, (k) => k !== '(none)');
      const summary = `idle ${idleTagged}/${idle} with ids, work ${workTagged}/${work} with ids, ` +
        `${profile.stacktraces.length} samples`;
      // Where the host takes no samples while the loop waits, the wait shows
      // as gaps between sample times instead of (idle) samples.
      if (idle < load.minIdle) assert.ok(profile.stacktraces.length < 0.5 * load.durationMs, summary);
      assert.ok(idleTagged <= Math.floor(0.02 * idle), summary);
      assert.ok(work >= 10, summary);
      assert.ok(workTagged >= 0.95 * work, summary);
      if (load.metrics) {
        // The loop's busy time is the requests' work, not the waiting, and
        // the wall view still shows the waiting as (idle) time, without ids.
        const elapsedMs = Number(process.hrtime.bigint() - began) / 1e6;
        const busyMs = Number(metrics.collect().eventLoopLag.sum) / 1e6;
        const pprof = cpuProfileToPprof(profile, { samplingIntervalMicroseconds: 1000 });
        const str = (i) => pprof.stringTable.strings[Number(i)];
        const fnName = new Map(pprof.function.map((f) => [Number(f.id), str(f.name)]));
        const locFn = new Map(pprof.location.map((l) => [Number(l.id), Number(l.line[0].functionId)]));
        const wallAt = pprof.sampleType.findIndex((t) => str(t.type) === 'wall');
        let idleWallMs = 0;
        let idleWallTagged = 0;
        for (const sample of pprof.sample) {
          if (fnName.get(locFn.get(Number(sample.locationId[0]))) !== '(idle)') continue;
          idleWallMs += Number(sample.value[wallAt]) / 1e6;
          if (sample.label.length > 0) idleWallTagged += 1;
        }
        const figures = `${summary}; busy ${busyMs.toFixed(0)} ms, (idle) wall ${idleWallMs.toFixed(0)} ms of ${elapsedMs.toFixed(0)} ms`;
        assert.ok(busyMs < 0.5 * elapsedMs, figures);
        assert.ok(idleWallMs > 0.3 * elapsedMs, figures);
        assert.strictEqual(idleWallTagged, 0, figures);
      }
    });
  }
});

test('a collect or stop inside a span: the span\'s later work keeps its ids', async (t) => {
  // A batch job in one span, 1 ms sampling; the profiles are collected while
  // the span is active, in three ways. Every sample of the job's work, in
  // every profile, carries the job's trace id.
  const cases = [
    { name: 'a collect timer made inside the span', timer: (id, out) => out.push(profiling.collect(id)) },
    {
      name: 'a timer inside the span that stops and starts again',
      timer: (id, out) => { out.push(profiling.stop(id)); profiling.startCpuProfiler(id); },
    },
    { name: 'the job collecting in its own code', inline: (id, out) => out.push(profiling.collect(id)) },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      function jobWork() { spin(2); }
      const id = profiling.start({ name: 'otel-batch', samplingIntervalMicroseconds: 1000 });
      const stop = trackOpenTelemetry();
      const profiles = [];
      let traceId;
      try {
        await tracer.startActiveSpan('batch', async (span) => {
          traceId = span.spanContext().traceId;
          const timer = c.timer ? setInterval(() => c.timer(id, profiles), 25) : undefined;
          for (let i = 0; i < 60; i++) {
            jobWork();
            if (i % 2) await new Promise((resolve) => setImmediate(resolve));
            else await new Promise((resolve) => setTimeout(resolve, 1));
            if (c.inline && i % 10 === 5) {
              c.inline(id, profiles);
              await null;
            }
          }
          clearInterval(timer);
          span.end();
        });
      } finally {
        stop();
        profiles.push(profiling.stop(id));
      }
      assert.ok(profiles.length >= 3, `${profiles.length} profiles`);
      const found = tracesOf(profiles, ['jobWork']).jobWork;
      assert.ok(count(found) >= 20, `${count(found)} samples of the job's work`);
      assert.deepStrictEqual([...found.keys()], [traceId], JSON.stringify(Object.fromEntries(found)));
    });
  }
});
