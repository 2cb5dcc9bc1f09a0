'use strict';

// addTraceIdFilter / removeTraceIdFilter against real CPU profiles of
// profilers with onlyFilteredStacktraces, which keep only the samples that
// an admitted activation covers.

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { nodeResult, now, spin, traceIdOf } = require('./support');

const root = path.resolve(__dirname, '..', '..');
const { profiling } = require(root);

const MARGIN = 5_000_000n;
const SPAN = 'fedcba9876543210';
let traceCounter = 0;
// A fresh 32-character trace id per call, so no test sees another's entry.
const newTrace = () => traceIdOf(++traceCounter, 'a');

function startFiltered(name, extra = {}) {
  const options = { name, samplingIntervalMicroseconds: 1000, onlyFilteredStacktraces: true, ...extra };
  const id = profiling.getOrCreateCpuProfiler(options);
  const origin = now();
  assert.strictEqual(profiling.startCpuProfiler(id), true);
  return { id, origin };
}

// Kept samples as { t, trace } with t on the hrtime clock.
function collect(run, how = 'collect') {
  const origin = now();
  const profile = profiling[how](run.id);
  assert.ok(profile, `${how} gave a profile`);
  const start = BigInt(profile.startTimeNanos);
  const samples = profile.stacktraces.map((s) => ({
    t: BigInt(s.timestamp) - start + run.origin,
    trace: s.traceId ? s.traceId.toString('hex') : null,
  }));
  run.origin = origin;
  return samples;
}

function activation(trace, ms, context = {}) {
  const from = now();
  profiling.enterContext(context, trace, SPAN);
  spin(ms);
  profiling.exitContext(context);
  return { from, to: now() };
}

const within = (s, w) => s.t >= w.from - MARGIN && s.t <= w.to + MARGIN;
const deepInside = (s, w) => s.t >= w.from + MARGIN && s.t <= w.to - MARGIN;

// Every kept sample lies in one of the windows and carries its trace, and
// each window has kept samples.
function assertKeptOnly(samples, windows) {
  for (const s of samples) {
    const w = windows.find((w) => within(s, w));
    assert.ok(w, `sample at ${s.t} outside every admitted window`);
    assert.strictEqual(s.trace, w.trace);
  }
  for (const w of windows) {
    assert.ok(samples.some((s) => deepInside(s, w)), `no sample kept for ${w.trace}`);
  }
}

const admitted = (trace, ms, context) => ({ trace, ...activation(trace, ms, context) });

test('an empty filter set keeps nothing', () => {
  const run = startFiltered('empty-set');
  try {
    activation(newTrace(), 80);
    assert.deepStrictEqual(collect(run), []);
  } finally {
    profiling.stop(run.id);
  }
});

test('an added trace is kept, and only its samples', () => {
  const run = startFiltered('added');
  try {
    const trace = newTrace();
    profiling.addTraceIdFilter(run.id, trace);
    spin(20);
    const w = admitted(trace, 60);
    spin(20);
    activation(newTrace(), 60); // not added
    spin(20);
    assertKeptOnly(collect(run), [w]);
  } finally {
    profiling.stop(run.id);
  }
});

test('the filter decides per profiler', () => {
  const filtered = startFiltered('per-profiler-filtered');
  const open = startFiltered('per-profiler-open', { onlyFilteredStacktraces: false });
  try {
    const w = activation(newTrace(), 80);
    assert.deepStrictEqual(collect(filtered), []);
    const samples = collect(open);
    assert.ok(samples.some((s) => deepInside(s, w) && s.trace), 'the open profiler recorded it');
  } finally {
    profiling.stop(filtered.id);
    profiling.stop(open.id);
  }
});

test('removal stops new recording but keeps what was recorded', () => {
  const run = startFiltered('removal');
  try {
    const trace = newTrace();
    profiling.addTraceIdFilter(run.id, trace);
    const before = admitted(trace, 60);
    // Removed while an activation of it is open: that one was already made.
    const ctx = {};
    const from = now();
    profiling.enterContext(ctx, trace, SPAN);
    profiling.removeTraceIdFilter(run.id, trace);
    spin(60);
    profiling.exitContext(ctx);
    const open = { trace, from, to: now() };
    spin(10);
    activation(trace, 60); // after the removal
    spin(10);
    assertKeptOnly(collect(run), [before, open]);
  } finally {
    profiling.stop(run.id);
  }
});

test('added twice and removed once, the trace is out', () => {
  const run = startFiltered('twice');
  try {
    const trace = newTrace();
    profiling.addTraceIdFilter(run.id, trace);
    profiling.addTraceIdFilter(run.id, trace);
    profiling.removeTraceIdFilter(run.id, trace);
    activation(trace, 80);
    assert.deepStrictEqual(collect(run), []);
  } finally {
    profiling.stop(run.id);
  }
});

test('add takes only primitive strings; remove takes any value in its string form', () => {
  // Numbers never print as 32 characters, so a BigInt stands in for a
  // non-string whose string form is a usable trace id.
  const digits = '12345678901234567890123456789012';
  const asBigInt = BigInt(digits);
  const run = startFiltered('conversions');
  try {
    // Not added: a BigInt, a String wrapper, too few arguments.
    const wrapped = newTrace();
    const lone = newTrace();
    assert.strictEqual(profiling.addTraceIdFilter(run.id, asBigInt), undefined);
    assert.strictEqual(profiling.addTraceIdFilter(run.id, new String(wrapped)), undefined); // eslint-disable-line no-new-wrappers
    assert.strictEqual(profiling.addTraceIdFilter(lone), undefined);
    activation(digits, 40);
    activation(wrapped, 40);
    activation(lone, 40);
    assert.deepStrictEqual(collect(run), [], 'nothing was added');

    // Removed through a BigInt and through an object's toString.
    const viaObject = newTrace();
    profiling.addTraceIdFilter(run.id, digits);
    profiling.addTraceIdFilter(run.id, viaObject);
    profiling.removeTraceIdFilter(run.id, asBigInt);
    profiling.removeTraceIdFilter(run.id, { toString: () => viaObject });
    activation(digits, 40);
    activation(viaObject, 40);
    assert.deepStrictEqual(collect(run), [], 'both were removed');

    // The number 123 is taken as "123": accepted, and it leaves other
    // entries alone.  ("123" itself can never admit an activation.)
    const kept = newTrace();
    profiling.addTraceIdFilter(run.id, kept);
    profiling.addTraceIdFilter(run.id, '123');
    assert.strictEqual(profiling.addTraceIdFilter(run.id, 123), undefined);
    assert.strictEqual(profiling.removeTraceIdFilter(run.id, 123), undefined);
    const w = admitted(kept, 60);
    assertKeptOnly(collect(run), [w]);
  } finally {
    profiling.stop(run.id);
  }
});

test('an unknown profiler id is ignored without reading the identifier', () => {
  let calls = 0;
  const identifier = { toString() { calls++; throw new Error('read'); } };
  const unknown = 2 ** 30;
  assert.strictEqual(profiling.removeTraceIdFilter(unknown, identifier), undefined);
  assert.strictEqual(profiling.addTraceIdFilter(unknown, newTrace()), undefined);
  assert.strictEqual(calls, 0);
});

test('a Symbol given to removeTraceIdFilter reaches the caller as a TypeError and removes nothing', () => {
  const run = startFiltered('symbol');
  try {
    const trace = newTrace();
    profiling.addTraceIdFilter(run.id, trace);
    assert.throws(() => profiling.removeTraceIdFilter(run.id, Symbol(trace)), TypeError);
    const w = admitted(trace, 60);
    assertKeptOnly(collect(run), [w]);
  } finally {
    profiling.stop(run.id);
  }
});

test('entries made before the first start, and kept across collect and stop, are in force', () => {
  const name = 'before-start';
  const trace = newTrace();
  const id = profiling.getOrCreateCpuProfiler({ name, samplingIntervalMicroseconds: 1000, onlyFilteredStacktraces: true });
  profiling.addTraceIdFilter(id, trace);
  const run = { id, origin: now() };
  assert.strictEqual(profiling.start({ name, samplingIntervalMicroseconds: 1000, onlyFilteredStacktraces: true }), id);
  try {
    assertKeptOnly(collect(run), []);
    const first = admitted(trace, 60);
    assertKeptOnly(collect(run), [first]);
    const second = admitted(trace, 60);
    assertKeptOnly(collect(run, 'stop'), [second]);
    run.origin = now();
    assert.strictEqual(profiling.startCpuProfiler(id), true);
    const third = admitted(trace, 60);
    assertKeptOnly(collect(run), [third]);
  } finally {
    profiling.stop(id);
  }
});

test('with no profiler, remove reads the id but not the identifier, and add reads the id only for a string', () => {
  const script = `
    const { profiling } = require(${JSON.stringify(root)});
    const touched = [];
    const id = { valueOf() { touched.push('id'); return 0; } };
    const identifier = { toString() { touched.push('identifier'); throw new Error('read'); } };
    profiling.removeTraceIdFilter(id, identifier);
    profiling.addTraceIdFilter(id, identifier);
    profiling.addTraceIdFilter(id, 'x');
    process.stdout.write(JSON.stringify(touched));
  `;
  assert.deepStrictEqual(nodeResult(script), ['id', 'id']);
});
