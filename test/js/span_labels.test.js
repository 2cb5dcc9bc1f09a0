'use strict';

// SpanLabelProcessor in the real OpenTelemetry SDK (BasicTracerProvider,
// AsyncLocalStorageContextManager, the W3C propagator): the labels it gives
// for each span, what it keeps and forgets, hostile input, and a traced HTTP
// service on two routes whose profile, converted with spanLabels, `go tool
// pprof -tagfocus=trace_endpoint=...` narrows to one route's handler.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');
const { goPprof, goSkip, spin } = require('./support');
const { setTimeout: sleep } = require('node:timers/promises');

const api = require('@opentelemetry/api');
const { AsyncLocalStorageContextManager } = require('@opentelemetry/context-async-hooks');
const { W3CTraceContextPropagator } = require('@opentelemetry/core');
const { BasicTracerProvider } = require('@opentelemetry/sdk-trace-base');

const root = path.resolve(__dirname, '..', '..');
const { profiling } = require(root);
const { SpanLabelProcessor, trackOpenTelemetry } = require(path.join(root, 'lib', 'otel.js'));
const { cpuProfileToPprof, encode } = require(path.join(root, 'lib', 'pprof', 'index.js'));

api.context.setGlobalContextManager(new AsyncLocalStorageContextManager().enable());
api.propagation.setGlobalPropagator(new W3CTraceContextPropagator());

function tracerWith(processor) {
  return new BasicTracerProvider({ spanProcessors: [processor] }).getTracer('span-labels-test');
}
// names and attribute values are cut at this many UTF-16 units (README)
const MAX_LABEL_LENGTH = 256;
const labelsOf = (processor, span) => processor.labelsFor(span.spanContext().traceId, span.spanContext().spanId);
const inSpan = (span) => api.trace.setSpan(api.ROOT_CONTEXT, span);

test('labels: the span name, the local root name and its chosen attributes', () => {
  const p = new SpanLabelProcessor({ attributes: ['http.route', 'http.response.status_code', 'ok', 'tags', 'absent'] });
  const tracer = tracerWith(p);

  const server = tracer.startSpan('GET', { kind: api.SpanKind.SERVER, attributes: { 'http.route': '/users/:id' } });
  const db = tracer.startSpan('db users', undefined, inSpan(server));
  const row = tracer.startSpan('decode row', undefined, inSpan(db));
  // running spans as they were at their start
  const atStart = { 'http.route': '/users/:id', span_name: 'decode row', trace_endpoint: 'GET' };
  assert.deepEqual(labelsOf(p, row), atStart);
  row.end();
  db.end();
  // the root learns its final name and more attributes after its children ended
  server.updateName('GET /users/:id');
  server.setAttributes({ 'http.response.status_code': 200, ok: true, tags: ['a', 'b'] });
  assert.deepEqual(labelsOf(p, row), atStart, 'read again at the end, not before');
  server.end();
  server.updateName('ignored after the end');
  const expected = {
    'http.route': '/users/:id', 'http.response.status_code': '200', ok: 'true', tags: 'a,b',
    trace_endpoint: 'GET /users/:id',
  };
  for (const [span, name] of [[server, 'GET /users/:id'], [db, 'db users'], [row, 'decode row']]) {
    assert.deepEqual(labelsOf(p, span), { ...expected, span_name: name });
  }

  // a span whose parent is in another process is a local root, also when
  // that parent's span is known here (a request this process made to itself)
  const client = tracer.startSpan('client call');
  const carrier = {};
  api.propagation.inject(inSpan(client), carrier);
  const remote = api.propagation.extract(api.ROOT_CONTEXT, carrier);
  const handler = tracer.startSpan('POST /orders', { kind: api.SpanKind.SERVER }, remote);
  const child = tracer.startSpan('validate', undefined, api.trace.setSpan(remote, handler));
  assert.equal(handler.spanContext().traceId, client.spanContext().traceId);
  assert.deepEqual(labelsOf(p, child), { span_name: 'validate', trace_endpoint: 'POST /orders' });
  assert.deepEqual(labelsOf(p, client), { span_name: 'client call', trace_endpoint: 'client call' });
  for (const s of [child, handler, client]) s.end();

  // a parent in this process that the processor never saw: the root is not
  // known, so no endpoint rather than a wrong one
  const unseen = new BasicTracerProvider().getTracer('other').startSpan('GET /elsewhere');
  const orphan = tracer.startSpan('orphan', undefined, inSpan(unseen));
  assert.deepEqual(labelsOf(p, orphan), { span_name: 'orphan' });
  orphan.end();
  assert.deepEqual(labelsOf(p, orphan), { span_name: 'orphan' });

  // startActiveSpan through the context manager links the same way
  tracer.startActiveSpan('GET /health', (span) => {
    tracer.startActiveSpan('check', (inner) => {
      assert.equal(labelsOf(p, inner).trace_endpoint, 'GET /health');
      inner.end();
    });
    span.end();
  });
});

test('labelsFor: unknown spans and hostile arguments give undefined', () => {
  const p = new SpanLabelProcessor();
  const span = tracerWith(p).startSpan('a');
  const { traceId, spanId } = span.spanContext();
  assert.equal(labelsOf(p, span).span_name, 'a');
  // the ids compare as hex, whatever the case
  assert.equal(p.labelsFor(traceId.toUpperCase(), spanId.toUpperCase()).span_name, 'a');
  const hostile = [
    [traceId, '0000000000000001'], ['0'.repeat(32), spanId], [traceId, spanId.slice(1)], [traceId.slice(2), spanId],
    [undefined, spanId], [traceId, undefined], [traceId, 42], [Symbol('t'), spanId], [traceId, { toString: () => spanId }],
    [traceId, new Proxy({}, { get() { throw new Error('trap'); } })], [traceId, `${spanId}0`],
  ];
  hostile.forEach(([t, s], i) => assert.equal(p.labelsFor(t, s), undefined, `case ${i}`));
  span.end();
});

test('options: the wrong types and ranges are TypeErrors', () => {
  for (const options of [
    5, 'x', { attributes: 'http.route' }, { attributes: [''] }, { attributes: [1] }, { attributes: [Symbol('a')] },
    { maxSpans: 0 }, { maxSpans: 1 }, { maxSpans: 2.5 }, { maxSpans: -1 }, { maxSpans: NaN }, { maxSpans: '10' },
    { maxSpans: 2 ** 40 }, { windowMilliseconds: 0 }, { windowMilliseconds: -1 }, { windowMilliseconds: NaN },
    { windowMilliseconds: Infinity }, { windowMilliseconds: '1000' },
  ]) {
    assert.throws(() => new SpanLabelProcessor(options), TypeError, JSON.stringify(options) ?? String(options));
  }
  for (const options of [undefined, null, {}, { attributes: [] }, { maxSpans: 2, windowMilliseconds: 0.5 }]) {
    assert.doesNotThrow(() => new SpanLabelProcessor(options));
  }
});

test('onStart and onEnd never throw, whatever the span', async () => {
  const p = new SpanLabelProcessor({ attributes: ['a'] });
  const throwing = new Proxy({}, { get() { throw new Error('trap'); } });
  const junk = [
    undefined, null, 0, 'span', {}, throwing, { spanContext: () => null }, { spanContext() { throw new Error('x'); } },
    { spanContext: () => ({ traceId: 1, spanId: 2 }) },
    { spanContext: () => ({ traceId: 'a'.repeat(32), spanId: 'b'.repeat(16) }), parentSpanContext: throwing },
    { spanContext: () => ({ traceId: 'a'.repeat(32), spanId: 'c'.repeat(16) }), name: 7, attributes: throwing },
  ];
  for (const span of junk) {
    p.onStart(span, throwing);
    p.onStart(span, undefined);
    p.onEnd(span);
  }
  // what could be read is there; a name that is not a string is left out
  assert.deepEqual(p.labelsFor('a'.repeat(32), 'c'.repeat(16)), {});
  await p.forceFlush();
  await p.shutdown();
});

test('a conversion forgets the ended spans it used; running and unused ones stay', () => {
  const p = new SpanLabelProcessor();
  const tracer = tracerWith(p);
  const running = tracer.startSpan('running');
  const child = tracer.startSpan('used', undefined, inSpan(running));
  const unused = tracer.startSpan('unused');
  child.end();
  unused.end();
  assert.equal(p.size, 3);
  assert.equal(labelsOf(p, running).span_name, 'running');
  assert.equal(labelsOf(p, child).trace_endpoint, 'running');
  p.conversionDone();
  assert.equal(labelsOf(p, child), undefined);
  assert.equal(labelsOf(p, unused).span_name, 'unused');
  assert.equal(labelsOf(p, running).span_name, 'running');
  assert.equal(p.size, 2);
  running.end();
  p.conversionDone(); // looked up while running, ended since: it goes now
  assert.equal(labelsOf(p, running), undefined);

  // the same through the conversion of a profile
  const a = tracer.startSpan('GET /a');
  a.end();
  const { traceId, spanId } = a.spanContext();
  const profile = {
    startTimeNanos: '1000000000',
    stacktraces: [{ stacktrace: [['app.js', 'work', 1, 1]], timestamp: '1000000001', traceId: Buffer.from(traceId, 'hex'), spanId: Buffer.from(spanId, 'hex') }],
  };
  const labelsIn = (pprof) => pprof.sample.map((s) => Object.fromEntries(s.label.map((l) =>
    [pprof.stringTable.strings[l.key], pprof.stringTable.strings[l.str]])));
  assert.deepEqual(labelsIn(cpuProfileToPprof(profile, { samplingIntervalMicroseconds: 1000, spanLabels: p })),
    [{ trace_id: traceId, span_id: spanId, span_name: 'GET /a', trace_endpoint: 'GET /a' }]);
  assert.deepEqual(labelsIn(cpuProfileToPprof(profile, { samplingIntervalMicroseconds: 1000, spanLabels: p })),
    [{ trace_id: traceId, span_id: spanId }], 'the first conversion used it');
});

test('ended spans go after the window; running ones stay', async () => {
  const p = new SpanLabelProcessor({ windowMilliseconds: 40 });
  const tracer = tracerWith(p);
  const old = tracer.startSpan('old');
  const long = tracer.startSpan('long');
  old.end();
  await sleep(100);
  const fresh = tracer.startSpan('fresh');
  fresh.end(); // a span end checks the age of the oldest
  assert.equal(labelsOf(p, old), undefined);
  assert.equal(labelsOf(p, long).span_name, 'long');
  assert.equal(labelsOf(p, fresh).span_name, 'fresh');
  long.end();
  await sleep(100);
  p.conversionDone(); // and so does a conversion
  assert.equal(p.size, 0);
});

test('through growth, wrap-around and forgetting, what it gives is right and the newest span is known', () => {
  // random traces with random lifetimes against small rings: every answer
  // must name the span and its true root (or be undefined), never another's
  let seed = 12345;
  const random = (n) => {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    return seed % n;
  };
  for (const maxSpans of [2, 3, 8, 64, 1500]) {
    const p = new SpanLabelProcessor({ maxSpans, attributes: ['n'] });
    const tracer = tracerWith(p);
    const open = [];
    const all = [];
    for (let i = 0; i < 6000; i++) {
      const op = random(10);
      if (op < 5 || open.length === 0) {
        const parent = open.length > 0 && random(3) > 0 ? open[random(open.length)] : undefined;
        const rootOf = parent === undefined ? undefined : parent.root;
        const span = tracer.startSpan(`s${i}`, { attributes: { n: i } }, parent === undefined ? undefined : inSpan(parent.span));
        const entry = { span, name: `s${i}`, root: rootOf ?? null };
        if (entry.root === null) entry.root = entry;
        open.push(entry);
        all.push(entry);
        assert.equal(labelsOf(p, span).span_name, `s${i}`, `the newest span, maxSpans ${maxSpans}`);
      } else if (op < 9) {
        open.splice(random(open.length), 1)[0].span.end();
      } else {
        p.conversionDone();
      }
      assert.ok(p.size <= maxSpans, `size ${p.size} > ${maxSpans}`);
    }
    let known = 0;
    for (const entry of all) {
      const labels = labelsOf(p, entry.span);
      if (labels === undefined) continue;
      known++;
      assert.equal(labels.span_name, entry.name);
      if (labels.trace_endpoint !== undefined) assert.equal(labels.trace_endpoint, entry.root.name);
      if (labels.n !== undefined) assert.equal(labels.n, entry.root.name.slice(1));
    }
    assert.ok(known >= Math.min(maxSpans, all.length) / 2, `${known} known of ${maxSpans}`);
  }
});

function collectGarbage() {
  v8.setFlagsFromString('--expose-gc');
  const gc = vm.runInNewContext('gc');
  gc();
  gc();
}

test('a million spans in a loop keep memory flat, also when a third of them never end', () => {
  const MAX = 20_000;
  const p = new SpanLabelProcessor({ attributes: ['http.route'], maxSpans: MAX });
  const tracer = tracerWith(p);
  const run = (n) => {
    for (let i = 0; i < n; i++) {
      const server = tracer.startSpan(`GET /items/${i % 100}`, { attributes: { 'http.route': '/items/:id' } });
      tracer.startSpan('db', undefined, inSpan(server)).end();
      tracer.startSpan('leaked', undefined, inSpan(server)); // never ended
      server.end();
    }
  };
  run(50_000);
  collectGarbage();
  const base = process.memoryUsage().heapUsed;
  const sizes = [];
  for (let round = 0; round < 6; round++) {
    run(50_000);
    sizes.push(p.size);
  }
  collectGarbage();
  const grown = process.memoryUsage().heapUsed - base;
  for (const size of sizes) assert.ok(size <= MAX, `kept ${size}`);
  assert.ok(grown < 4 * 1048576, `heap grew by ${(grown / 1048576).toFixed(1)} MiB over 900,000 more spans`);
  // the newest are still labelled
  const last = tracer.startSpan('GET /last');
  const child = tracer.startSpan('db', undefined, inSpan(last));
  assert.equal(labelsOf(p, child).trace_endpoint, 'GET /last');
});

// What hostile spans and unlucky services did to the processor, each as a
// case: abandoned spans, big attributes, clocks and end times that lie,
// throwing attributes, and one processor in two providers.
test('unlucky services: labels kept, memory bounded, nothing stalls', async (t) => {
  const ids = (span) => [span.spanContext().traceId, span.spanContext().spanId];
  const cases = [
    ['spans that never end hold at most a quarter of the slots, and get labels if they end after all', () => {
      const p = new SpanLabelProcessor(); // maxSpans 100,000
      const tracer = tracerWith(p);
      const abandoned = [];
      for (let i = 0; i < 100_000; i++) abandoned.push(tracer.startSpan('abandoned'));
      const requests = [];
      for (let i = 0; i < 60_000; i++) {
        const span = tracer.startSpan('GET /r');
        span.end();
        requests.push(ids(span));
      }
      assert.equal(requests.filter(([tr, sp]) => p.labelsFor(tr, sp) !== undefined).length, 60_000);
      const running = abandoned.filter((span) => labelsOf(p, span) !== undefined).length;
      assert.ok(running > 0 && running <= 25_000, `${running} abandoned spans kept`);
      assert.equal(labelsOf(p, abandoned[0]), undefined);
      abandoned[0].end();
      assert.deepEqual(labelsOf(p, abandoned[0]), { span_name: 'abandoned', trace_endpoint: 'abandoned' });
    }],
    ['a running span keeps its name and chosen attributes cut, never the span', () => {
      const N = 10_000;
      const p = new SpanLabelProcessor({ attributes: ['payload'], maxSpans: 4 * N });
      const tracer = tracerWith(p);
      const filler = Buffer.alloc(10_000, 'x');
      const big = (i) => { // 10 KB, one string of its own each
        filler.write(String(i).padStart(8, '0'));
        return filler.toString('latin1');
      };
      collectGarbage();
      const before = process.memoryUsage().heapUsed;
      for (let i = 0; i < N; i++) tracer.startSpan(big(i), { attributes: { payload: big(i), other: big(i) } });
      collectGarbage();
      const perSpan = (process.memoryUsage().heapUsed - before) / N;
      assert.equal(p.size, N);
      assert.ok(perSpan < 1024, `${perSpan.toFixed(0)} bytes a running span`);
      // a cut keeps a surrogate pair whole, and each string gets its own cut
      const shared = 'y'.repeat(MAX_LABEL_LENGTH - 1) + '\u{1F600}'.repeat(10);
      const a = tracer.startSpan(shared, { attributes: { payload: shared } });
      const labels = labelsOf(p, a);
      assert.equal(labels.span_name, shared.slice(0, MAX_LABEL_LENGTH - 1));
      assert.deepEqual(labels, { payload: labels.span_name, span_name: labels.span_name, trace_endpoint: labels.span_name });
      assert.equal(labelsOf(p, tracer.startSpan(big(7))).span_name, big(7).slice(0, MAX_LABEL_LENGTH));
      assert.equal(labelsOf(p, tracer.startSpan(big(8))).span_name, big(8).slice(0, MAX_LABEL_LENGTH));
    }],
    ['a span that ends in the future, or a wall clock stepped back, stalls no window', async () => {
      const p = new SpanLabelProcessor({ windowMilliseconds: 40 });
      const tracer = tracerWith(p);
      const future = tracer.startSpan('future');
      future.end(Date.now() + 86_400_000);
      const later = tracer.startSpan('later');
      later.end();
      const realNow = Date.now;
      Date.now = () => realNow() - 3_600_000;
      try {
        await sleep(100);
        p.conversionDone();
        assert.equal(p.size, 0, 'a conversion frees what ended before the window');
        const next = tracer.startSpan('next');
        next.end();
        await sleep(100);
        tracer.startSpan('last').end(); // so does a span end
        assert.equal(labelsOf(p, next), undefined);
        assert.equal(p.size, 1);
      } finally {
        Date.now = realNow;
      }
    }],
    ['an attribute that throws costs that attribute only', () => {
      const p = new SpanLabelProcessor({ attributes: ['ok', 'getter', 'array'] });
      const tracer = tracerWith(p);
      const server = tracer.startSpan('GET /x', { attributes: { ok: 'fine' } });
      // the SDK takes no objects as values; an instrumentation can still put them there
      Object.defineProperty(server.attributes, 'getter', { enumerable: true, get() { throw new Error('getter'); } });
      server.attributes.array = [{ toString() { throw new Error('toString'); } }];
      const child = tracer.startSpan('child', undefined, inSpan(server));
      const expected = { ok: 'fine', trace_endpoint: 'GET /x' };
      assert.deepEqual(labelsOf(p, child), { ...expected, span_name: 'child' });
      child.end();
      server.end();
      assert.deepEqual(labelsOf(p, server), { ...expected, span_name: 'GET /x' });
      assert.deepEqual(labelsOf(p, child), { ...expected, span_name: 'child' });
    }],
    ['one processor in two providers: shutting one down leaves the other labelled', async () => {
      const p = new SpanLabelProcessor();
      const first = new BasicTracerProvider({ spanProcessors: [p] });
      const second = new BasicTracerProvider({ spanProcessors: [p] });
      const before = first.getTracer('a').startSpan('first');
      before.end();
      await first.shutdown();
      const tracer = second.getTracer('b');
      const server = tracer.startSpan('GET /second');
      const child = tracer.startSpan('child', undefined, inSpan(server));
      child.end();
      server.end();
      assert.deepEqual(labelsOf(p, child), { span_name: 'child', trace_endpoint: 'GET /second' });
      assert.deepEqual(labelsOf(p, before), { span_name: 'first', trace_endpoint: 'first' });
      await second.shutdown();
    }],
  ];
  for (const [name, run] of cases) await t.test(name, run);
});

const skip = goSkip();

function renderUserProfile() {
  return spin(3);
}
function rankSearchResults() {
  return spin(3);
}

test('go tool pprof -tagfocus=trace_endpoint narrows a profile of two routes to one handler', { skip }, async () => {
  const p = new SpanLabelProcessor({ attributes: ['http.route'] });
  const tracer = tracerWith(p);
  const stopTracking = trackOpenTelemetry();
  const routes = {
    '/users/': { route: '/users/:id', work: renderUserProfile },
    '/search': { route: '/search', work: rankSearchResults },
  };
  const server = http.createServer((req, res) => {
    const { route, work } = routes[req.url.startsWith('/users/') ? '/users/' : '/search'];
    const parent = api.propagation.extract(api.ROOT_CONTEXT, req.headers);
    tracer.startActiveSpan('GET', { kind: api.SpanKind.SERVER }, parent, async (span) => {
      await tracer.startActiveSpan('db query', async (db) => {
        await sleep(1);
        db.end();
      });
      await tracer.startActiveSpan('render', async (r) => {
        work();
        await sleep(0);
        work();
        r.end();
      });
      span.setAttribute('http.route', route);
      span.updateName(`GET ${route}`); // the name is known at the end, as with HTTP instrumentations
      res.end('ok');
      span.end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
  const get = (url) => tracer.startActiveSpan('client GET', { kind: api.SpanKind.CLIENT }, (span) => new Promise((resolve, reject) => {
    const headers = {};
    api.propagation.inject(api.context.active(), headers);
    http.get({ host: '127.0.0.1', port, path: url, agent, headers }, (res) => {
      res.resume();
      res.on('end', () => {
        span.end();
        resolve();
      });
    }).on('error', reject);
  }));

  const INTERVAL_US = 1000;
  const id = profiling.start({ name: 'span-labels-go', samplingIntervalMicroseconds: INTERVAL_US });
  const clients = [];
  for (let c = 0; c < 8; c++) {
    clients.push((async () => {
      for (let i = 0; i < 10; i++) await get((c + i) % 2 === 0 ? `/users/${c * 10 + i}` : `/search?q=${i}`);
    })());
  }
  await Promise.all(clients);
  await sleep(5);
  const cpu = profiling.stop(id);
  stopTracking();
  agent.destroy();
  await new Promise((resolve) => server.close(resolve));

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'spanprof-labels-'));
  try {
    const file = path.join(dir, 'cpu.pb.gz');
    fs.writeFileSync(file, await encode(cpuProfileToPprof(cpu, { samplingIntervalMicroseconds: INTERVAL_US, spanLabels: p })));
    const pprof = (...args) => goPprof(dir, [...args, file]).stdout;
    const tags = pprof('-tags');
    for (const expected of ['trace_endpoint', 'GET /users/:id', 'GET /search', 'span_name', 'render', 'http.route', '/users/:id']) {
      assert.ok(tags.includes(expected), `-tags lacks ${expected}:\n${tags}`);
    }
    for (const [endpoint, own, other] of [
      ['GET /users/:id', 'renderUserProfile', 'rankSearchResults'],
      ['GET /search', 'rankSearchResults', 'renderUserProfile'],
    ]) {
      const top = pprof('-top', `-tagfocus=trace_endpoint=^${endpoint}$`);
      assert.ok(top.includes(own), `${endpoint}: ${own} in\n${top}`);
      assert.ok(!top.includes(other), `${endpoint}: ${other} not in\n${top}`);
    }
    // the chosen attribute of the root narrows the same way, and the
    // handlers' work ran in the spans named render
    const search = pprof('-top', '-tagfocus=http.route=^/search$');
    assert.ok(search.includes('rankSearchResults') && !search.includes('renderUserProfile'), search);
    const render = pprof('-top', '-tagfocus=span_name=^render$');
    assert.ok(render.includes('rankSearchResults') && render.includes('renderUserProfile'), render);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
