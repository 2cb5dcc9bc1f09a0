'use strict';

// What SpanLabelProcessor costs the application: spans per second through the
// real OpenTelemetry SDK (BasicTracerProvider) with no span processor, with an
// empty one (the SDK's call alone), with the SDK's BatchSpanProcessor and an
// exporter that drops everything (what a traced service runs anyway), and
// with SpanLabelProcessor (without and with a chosen root attribute), in
// rotated rounds of one process; then the JavaScript heap its records take
// per span when it keeps maxSpans of them, and what a conversion's labelsFor
// calls and conversionDone cost.
//
//   node --expose-gc bench/span_labels.js [traces per round] [rounds]
//
// A trace is what a request makes: a server span with an `http.route`
// attribute and two child spans, all started and ended in turn.

const os = require('node:os');
const api = require('@opentelemetry/api');
const { BasicTracerProvider, BatchSpanProcessor } = require('@opentelemetry/sdk-trace-base');
const { SpanLabelProcessor } = require('../lib/span_labels');
const { upperMedian: median } = require('./fixtures.js');

const TRACES = Number(process.argv[2]) || 100_000;
const ROUNDS = Number(process.argv[3]) || 9;
const SPANS_PER_TRACE = 3;

const done = Promise.resolve();
const empty = { onStart() {}, onEnd() {}, forceFlush: () => done, shutdown: () => done };
const dropAll = { export: (spans, callback) => callback({ code: 0 }), shutdown: () => done };

const setups = [
  { name: 'no span processor', processors: () => [] },
  { name: 'empty span processor', processors: () => [empty] },
  { name: 'BatchSpanProcessor, no export', processors: () => [new BatchSpanProcessor(dropAll, { maxQueueSize: 1 << 20, scheduledDelayMillis: 1e9 })] },
  { name: 'SpanLabelProcessor', processors: () => [new SpanLabelProcessor()] },
  { name: 'SpanLabelProcessor + attribute', processors: () => [new SpanLabelProcessor({ attributes: ['http.route'] })] },
];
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
console.log(`${'set-up'.padEnd(32)} ${'spans/s'.padStart(10)} ${'ns/span'.padStart(9)} ${'added'.padStart(7)}`);
const base = 1e9 / median(setups[0].rates);
for (const s of setups) {
  const nsPerSpan = 1e9 / median(s.rates);
  const added = s === setups[0] ? '' : (nsPerSpan - base).toFixed(0);
  console.log(`${s.name.padEnd(32)} ${median(s.rates).toFixed(0).padStart(10)} ${nsPerSpan.toFixed(0).padStart(9)} ${added.padStart(7)}`);
}

if (typeof global.gc === 'function') {
  // the JavaScript heap and the typed arrays' buffers (outside that heap)
  const heapUsed = () => {
    global.gc();
    global.gc();
    const { heapUsed: heap, arrayBuffers } = process.memoryUsage();
    return { heap, arrayBuffers, all: heap + arrayBuffers };
  };
  const MAX = 100_000;
  const processor = new SpanLabelProcessor({ attributes: ['http.route'], maxSpans: MAX });
  // the ids of the spans of the last traces, for the lookups
  const ids = [];
  let record = false;
  const recorder = { ...empty, onStart(span) { if (record) ids.push([span.spanContext().traceId, span.spanContext().spanId]); } };
  const tracer = new BasicTracerProvider({ spanProcessors: [processor, recorder] }).getTracer('bench');
  const before = heapUsed();
  traces(tracer, Math.ceil(MAX / SPANS_PER_TRACE) * 4); // fills it, and then some
  const kept = processor.size;
  const after = heapUsed();
  const mib = (bytes) => `${(bytes / 1048576).toFixed(1)} MiB`;
  console.log(`memory with ${kept} spans kept (maxSpans ${MAX}): ${mib(after.all - before.all)}, ` +
              `${((after.all - before.all) / kept).toFixed(0)} bytes per span ` +
              `(JS heap ${mib(after.heap - before.heap)}, typed arrays ${mib(after.arrayBuffers - before.arrayBuffers)})`);

  record = true;
  traces(tracer, Math.floor(MAX / SPANS_PER_TRACE / 2));
  record = false;
  const t0 = process.hrtime.bigint();
  let labelled = 0;
  for (const [t, s] of ids) if (processor.labelsFor(t, s) !== undefined) labelled++;
  const t1 = process.hrtime.bigint();
  processor.conversionDone();
  const t2 = process.hrtime.bigint();
  console.log(`labelsFor of ${ids.length} spans (${labelled} known): ${(Number(t1 - t0) / ids.length).toFixed(0)} ns each; ` +
              `conversionDone forgetting them: ${(Number(t2 - t1) / 1e6).toFixed(1)} ms; kept after: ${processor.size}`);
} else {
  console.log('(run with --expose-gc for the memory figures)');
}
