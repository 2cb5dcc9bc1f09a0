'use strict';

// What SpanLabelProcessor costs the application: spans per second through the
// real OpenTelemetry SDK (BasicTracerProvider) with no span processor, with an
// empty one (the SDK's call alone), with the SDK's BatchSpanProcessor and an
// exporter that drops everything (what a traced service runs anyway), and
// with SpanLabelProcessor (without and with a chosen root attribute), in
// rotated rounds of one process; then the memory its records take per span
// kept, for ended spans and for running ones (spans that are never ended,
// with a 10 KB attribute, not chosen and chosen), how many of 60,000 request
// spans after 100,000 abandoned ones keep their labels, and what a
// conversion's labelsFor calls and conversionDone cost.
//
//   node --expose-gc bench/span_labels.js [traces per round] [rounds] [--against <rev>]
//
// --against adds the processor of another revision (its lib/span_labels/
// through `git show`) beside this checkout's: two more rows of spans per
// second and a column of the memory figures, in the same run.
//
// A trace is what a request makes: a server span with an `http.route`
// attribute and two child spans, all started and ended in turn.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const api = require('@opentelemetry/api');
const { BasicTracerProvider, BatchSpanProcessor } = require('@opentelemetry/sdk-trace-base');
const { SpanLabelProcessor } = require('../lib/span_labels');
const { upperMedian: median, sourceAt } = require('./fixtures.js');

const args = process.argv.slice(2);
const againstAt = args.indexOf('--against');
const AGAINST = againstAt >= 0 ? args.splice(againstAt, 2)[1] : undefined;
const TRACES = Number(args[0]) || 100_000;
const ROUNDS = Number(args[1]) || 9;
const SPANS_PER_TRACE = 3;

// The processor of another revision: its two files written out beside each
// other and required from there.
function otherProcessor(rev) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'spanprof-span-labels-'));
  for (const file of ['index.js', 'span_ring.js']) {
    fs.writeFileSync(path.join(dir, file), sourceAt(rev, `lib/span_labels/${file}`));
  }
  try {
    return require(path.join(dir, 'index.js')).SpanLabelProcessor;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}
const versions = [{ name: 'this checkout', Processor: SpanLabelProcessor, suffix: '' }];
if (AGAINST !== undefined) {
  versions.push({ name: AGAINST.slice(0, 12), Processor: otherProcessor(AGAINST), suffix: ` ${AGAINST.slice(0, 12)}` });
}

const done = Promise.resolve();
const empty = { onStart() {}, onEnd() {}, forceFlush: () => done, shutdown: () => done };
const dropAll = { export: (spans, callback) => callback({ code: 0 }), shutdown: () => done };

const setups = [
  { name: 'no span processor', processors: () => [] },
  { name: 'empty span processor', processors: () => [empty] },
  { name: 'BatchSpanProcessor, no export', processors: () => [new BatchSpanProcessor(dropAll, { maxQueueSize: 1 << 20, scheduledDelayMillis: 1e9 })] },
];
for (const { Processor, suffix } of versions) {
  setups.push(
    { name: `SpanLabelProcessor${suffix}`, processors: () => [new Processor()] },
    { name: `SpanLabelProcessor + attribute${suffix}`, processors: () => [new Processor({ attributes: ['http.route'] })] },
  );
}
for (const s of setups) {
  s.tracer = new BasicTracerProvider({ spanProcessors: s.processors() }).getTracer('bench');
  s.rates = [];
}

function traces(tracer, n) {
  const root = api.ROOT_CONTEXT;
  for (let i = 0; i < n; i++) {
    const server = tracer.startSpan('GET /users/:id', { kind: api.SpanKind.SERVER, attributes: { 'http.route': '/users/:id' } }, root);
    const inside = api.trace.setSpan(root, server);
    const a = tracer.startSpan('db users', undefined, inside);
    a.end();
    const b = tracer.startSpan('render', undefined, inside);
    b.end();
    server.end();
  }
}

for (const s of setups) traces(s.tracer, 20_000); // warm-up
for (let round = 0; round < ROUNDS; round++) {
  for (let k = 0; k < setups.length; k++) {
    const s = setups[(round + k) % setups.length];
    const t0 = process.hrtime.bigint();
    traces(s.tracer, TRACES);
    const ns = Number(process.hrtime.bigint() - t0);
    s.rates.push((TRACES * SPANS_PER_TRACE * 1e9) / ns);
  }
}

console.log(`node ${process.version}, ${os.cpus()[0].model.split(' ').slice(0, 2).join(' ')}, ` +
            `${TRACES} traces x ${SPANS_PER_TRACE} spans per round, ${ROUNDS} rounds (median)`);
const width = Math.max(32, ...setups.map((s) => s.name.length + 1));
console.log(`${'set-up'.padEnd(width)} ${'spans/s'.padStart(10)} ${'ns/span'.padStart(9)} ${'added'.padStart(7)}`);
const base = 1e9 / median(setups[0].rates);
for (const s of setups) {
  const nsPerSpan = 1e9 / median(s.rates);
  const added = s === setups[0] ? '' : (nsPerSpan - base).toFixed(0);
  console.log(`${s.name.padEnd(width)} ${median(s.rates).toFixed(0).padStart(10)} ${nsPerSpan.toFixed(0).padStart(9)} ${added.padStart(7)}`);
}
for (const s of setups) s.tracer = null;

if (typeof global.gc !== 'function') {
  console.log('(run with --expose-gc for the memory figures)');
  process.exit(0);
}

// the JavaScript heap and the typed arrays' buffers (outside that heap)
function heapUsed() {
  global.gc();
  global.gc();
  const { heapUsed: heap, arrayBuffers } = process.memoryUsage();
  return heap + arrayBuffers;
}
const MAX = 100_000;
// 10 KB, a string of its own each (a padStart or a concatenation would share
// most of it)
const filler = Buffer.alloc(10_000, 'x');
const big = (i) => {
  filler.write(String(i).padStart(8, '0'));
  return filler.toString('latin1');
};

// What stays after `fill` ran with a new processor of these options in a
// provider of its own: { bytes, kept, slots }.
function kept(Processor, options, fill) {
  const before = heapUsed();
  let processor = new Processor(options);
  fill(new BasicTracerProvider({ spanProcessors: [processor] }).getTracer('bench'));
  const bytes = heapUsed() - before;
  const result = { bytes, kept: processor.size, slots: processor._ring.cap };
  processor = null;
  return result;
}
const abandoned = (n, attributes) => (tracer) => {
  for (let i = 0; i < n; i++) tracer.startSpan('GET /users/:id', { attributes: attributes(i) });
};
const mib = (bytes) => `${(bytes / 1048576).toFixed(1)} MiB`;
const memoryRows = [
  {
    name: `${MAX * 4} ended, maxSpans ${MAX}`,
    run: (P) => kept(P, { attributes: ['http.route'], maxSpans: MAX }, (tracer) => traces(tracer, Math.ceil(MAX / SPANS_PER_TRACE) * 4)),
  },
  {
    name: '50,000 never ended, 10 KB attribute',
    run: (P) => kept(P, { attributes: ['http.route'], maxSpans: MAX }, abandoned(50_000, (i) => ({ 'http.route': '/users/:id', payload: big(i) }))),
  },
  {
    name: '50,000 never ended, chosen 10 KB one',
    run: (P) => kept(P, { attributes: ['payload'], maxSpans: MAX }, abandoned(50_000, (i) => ({ payload: big(i) }))),
  },
];
const COLUMN = 44;
const cell = (r) => `${(r.bytes / r.kept).toFixed(0)} B/span, ${(r.bytes / r.slots).toFixed(0)} B/slot (${r.kept} kept, ${mib(r.bytes)})`.padEnd(COLUMN);
console.log('');
console.log(`${'memory'.padEnd(38)} ${versions.map((v) => v.name.padEnd(COLUMN)).join(' ')}`);
for (const row of memoryRows) {
  console.log(`${row.name.padEnd(38)} ${versions.map((v) => cell(row.run(v.Processor))).join(' ')}`);
}

// 100,000 spans that are never ended, then 60,000 requests: how many of the
// requests keep their labels
const requestsAfterAbandoned = versions.map(({ Processor }) => {
  const processor = new Processor();
  const tracer = new BasicTracerProvider({ spanProcessors: [processor] }).getTracer('bench');
  abandoned(100_000, () => undefined)(tracer);
  const ids = [];
  for (let i = 0; i < 60_000; i++) {
    const span = tracer.startSpan('GET /users/:id');
    span.end();
    ids.push(span.spanContext());
  }
  return `${ids.filter((sc) => processor.labelsFor(sc.traceId, sc.spanId) !== undefined).length} labelled`;
});
console.log(`${'60,000 after 100,000 never ended'.padEnd(38)} ${requestsAfterAbandoned.map((n) => n.padEnd(COLUMN)).join(' ')}`);

// a conversion's lookups of the spans of the last traces, and its end
const lookups = versions.map(({ Processor }) => {
  const processor = new Processor({ attributes: ['http.route'], maxSpans: MAX });
  const ids = [];
  let record = false;
  const recorder = { ...empty, onStart(span) { if (record) ids.push([span.spanContext().traceId, span.spanContext().spanId]); } };
  const tracer = new BasicTracerProvider({ spanProcessors: [processor, recorder] }).getTracer('bench');
  traces(tracer, Math.ceil(MAX / SPANS_PER_TRACE) * 4);
  record = true;
  traces(tracer, Math.floor(MAX / SPANS_PER_TRACE / 2));
  record = false;
  const t0 = process.hrtime.bigint();
  let labelled = 0;
  for (const [t, s] of ids) if (processor.labelsFor(t, s) !== undefined) labelled++;
  const t1 = process.hrtime.bigint();
  processor.conversionDone();
  const t2 = process.hrtime.bigint();
  return { ids: ids.length, labelled, ns: Number(t1 - t0) / ids.length, ms: Number(t2 - t1) / 1e6, after: processor.size };
});
console.log(`${`labelsFor of ${lookups[0].ids} spans`.padEnd(38)} ${lookups.map((l) => `${l.ns.toFixed(0)} ns each (${l.labelled} known)`.padEnd(COLUMN)).join(' ')}`);
console.log(`${'conversionDone forgetting them'.padEnd(38)} ${lookups.map((l) => `${l.ms.toFixed(1)} ms (${l.after} kept after)`.padEnd(COLUMN)).join(' ')}`);

// What onStart and onEnd allocate in the steady state, without the SDK (which
// allocates a few hundred bytes a span itself): plain spans of one trace
// each, a root and a child, with the SDK's end times; the heap's growth over
// a run too short for a scavenge. (An indexed loop: a destructuring one
// allocates by itself once the calls in it have seen the SDK's spans too.)
const SPAN_KEY = Symbol.for('OpenTelemetry Context Key SPAN');
const roots = [];
const children = [];
const inRoots = [];
for (let i = 0; i < 20_000; i++) {
  const traceId = (i + 1).toString(16).padStart(32, '0');
  const context = (id) => ({ traceId, spanId: id.toString(16).padStart(16, '0') });
  const root = { name: 'GET /users/:id', attributes: { 'http.route': '/users/:id' }, endTime: [1_700_000_000, i], sc: context(2 * i + 1), spanContext() { return this.sc; } };
  roots.push(root);
  inRoots.push({ getValue: (key) => (key === SPAN_KEY ? root : undefined) });
  children.push({ name: 'db users', attributes: {}, endTime: [1_700_000_000, i], parentSpanContext: { spanId: root.sc.spanId, isRemote: false }, sc: context(2 * i + 2), spanContext() { return this.sc; } });
}
const allocated = versions.map(({ Processor }) => {
  const processor = new Processor({ attributes: ['http.route'], maxSpans: MAX });
  const rootContext = api.ROOT_CONTEXT;
  const run = () => {
    for (let i = 0; i < roots.length; i++) {
      processor.onStart(roots[i], rootContext);
      processor.onStart(children[i], inRoots[i]);
      processor.onEnd(children[i]);
      processor.onEnd(roots[i]);
    }
  };
  for (let i = 0; i < 30; i++) run();
  global.gc();
  const before = process.memoryUsage().heapUsed;
  run();
  return `${((process.memoryUsage().heapUsed - before) / (2 * roots.length)).toFixed(2)} B/span`;
});
console.log(`${'allocated by onStart + onEnd'.padEnd(38)} ${allocated.map((a) => a.padEnd(COLUMN)).join(' ')}`);
