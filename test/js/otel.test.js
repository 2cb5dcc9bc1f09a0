'use strict';

// spanprof/otel against the real OpenTelemetry API, SDK and
// AsyncLocalStorageContextManager: which enterContext/exitContext calls the
// bridge makes (recorded by wrapping the add-on's real functions), and the
// trace ids a real CPU profile carries when two spans interleave on one loop.

const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const api = require('@opentelemetry/api');
const { AsyncLocalStorageContextManager } = require('@opentelemetry/context-async-hooks');
const { BasicTracerProvider } = require('@opentelemetry/sdk-trace-base');

const root = path.resolve(__dirname, '..', '..');
const { profiling } = require(root);
const { trackOpenTelemetry } = require(path.join(root, 'lib', 'otel.js'));

const manager = new AsyncLocalStorageContextManager().enable();
api.context.setGlobalContextManager(manager);
const tracer = new BasicTracerProvider().getTracer('spanprof-test');

const now = () => process.hrtime.bigint();
function spin(ms) {
  const end = now() + BigInt(Math.round(ms * 1e6));
  while (now() < end);
}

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
    for (const file of ['otel.js', 'span_labels.js']) fs.copyFileSync(path.join(root, 'lib', file), path.join(lone, 'lib', file));
    fs.writeFileSync(path.join(lone, 'index.js'), `module.exports = require(${JSON.stringify(root)});\n`);
    const run = spawnSync(process.execPath, ['-e', `
      try { require('./lib/otel.js').trackOpenTelemetry(); console.log('no error'); }
      catch (err) { console.log(err.constructor.name + ': ' + err.message); }`], { cwd: lone, encoding: 'utf8' });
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
