'use strict';

// Contents of real CPU profiles: frames, timestamps, the rate bound,
// consecutive collections and the identifiers of covering activations.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { setTimeout: sleep } = require('node:timers/promises');

const { profiling } = require('../..');

const sourceLines = fs.readFileSync(__filename, 'utf8').split('\n');
// 1-based line and column of the "(" that opens a function's parameters, as
// the host reports a function's position.
function positionOf(marker) {
  const index = sourceLines.findIndex((line) => line.includes(marker));
  assert.notEqual(index, -1, marker);
  return [index + 1, sourceLines[index].indexOf('(', sourceLines[index].indexOf(marker)) + 1];
}

function spanprofBusyLeaf(ms) {
  const end = Date.now() + ms;
  let x = 0;
  while (Date.now() < end) x += Math.sqrt(x + 1);
  return x;
}

function spanprofBusyCaller(ms) {
  return spanprofBusyLeaf(ms) + 1;
}

const wallNs = () => BigInt(Date.now()) * 1000000n;
const MS = 1000000n;
const frameOf = (sample, fn) => sample.stacktrace.findIndex((frame) => frame[1] === fn);

test('frames of named and unnamed functions, idle samples, no root', async () => {
  const id = profiling.start({ name: 'frames', samplingIntervalMicroseconds: 1000 });
  spanprofBusyCaller(150);
  // An unnamed function expression (marker: unnamed-expression).
  (function () { spanprofBusyLeaf(100); })(); // unnamed-expression
  await sleep(150);
  const isIdle = (s) => s.stacktrace.length === 1 && s.stacktrace[0][1] === '(idle)';
  const samples = profiling.collect(id).stacktraces;
  // On a loaded two-core machine under the sanitizer a profile came without
  // a sample of the waiting loop about once in a hundred runs (V8's sampler
  // thread competes for the processors): wait a few more times.
  for (let round = 0; round < 5 && !samples.some(isIdle); round++) {
    await sleep(150);
    samples.push(...profiling.collect(id).stacktraces);
  }
  samples.push(...profiling.stop(id).stacktraces);
  assert.ok(samples.length > 0);

  for (const sample of samples) {
    assert.ok(sample.stacktrace.length >= 1);
    for (const frame of sample.stacktrace) {
      assert.equal(frame.length, 4);
      assert.equal(typeof frame[0], 'string');
      assert.ok(frame[0].length > 0);
      assert.equal(typeof frame[1], 'string');
      assert.ok(frame[1].length > 0);
      assert.equal(typeof frame[2], 'number');
      assert.equal(typeof frame[3], 'number');
      assert.notEqual(frame[1], '(root)', 'the root is never a frame');
    }
  }

  // The busy leaf, called from the named caller: frames run from the sampled
  // node outward.
  const [leafLine, leafColumn] = positionOf('function spanprofBusyLeaf(');
  const [callerLine, callerColumn] = positionOf('function spanprofBusyCaller(');
  const inCaller = samples.filter((s) => frameOf(s, 'spanprofBusyLeaf') !== -1 && frameOf(s, 'spanprofBusyCaller') !== -1);
  assert.ok(inCaller.length > 0, 'samples in the busy function');
  for (const s of inCaller) {
    const leaf = frameOf(s, 'spanprofBusyLeaf');
    const caller = frameOf(s, 'spanprofBusyCaller');
    assert.equal(caller, leaf + 1);
    assert.deepEqual(s.stacktrace[leaf], [__filename, 'spanprofBusyLeaf', leafLine, leafColumn]);
    assert.deepEqual(s.stacktrace[caller], [__filename, 'spanprofBusyCaller', callerLine, callerColumn]);
  }

  const [anonLine, anonColumn] = positionOf('function () { spanprofBusyLeaf(100); })(); // unnamed-expression');
  const inAnonymous = samples.filter((s) => {
    const leaf = frameOf(s, 'spanprofBusyLeaf');
    return leaf !== -1 && s.stacktrace[leaf + 1] && s.stacktrace[leaf + 1][2] === anonLine;
  });
  assert.ok(inAnonymous.length > 0, 'samples under the unnamed function');
  for (const s of inAnonymous) {
    assert.deepEqual(s.stacktrace[frameOf(s, 'spanprofBusyLeaf') + 1], [__filename, 'anonymous', anonLine, anonColumn]);
  }

  // While the loop waits, the host samples its idle node, a child of the
  // root without a script: one frame, script "unknown".
  const idle = samples.filter(isIdle);
  assert.ok(idle.length > 0, 'idle samples');
  for (const s of idle) assert.deepEqual(s.stacktrace[0], ['unknown', '(idle)', 0, 0]);
});

test('timestamps are decimal strings inside the wall-clock window of the profile', () => {
  const before = wallNs();
  const id = profiling.start({ name: 'timestamps', samplingIntervalMicroseconds: 1000 });
  spanprofBusyLeaf(150);
  const profile = profiling.collect(id);
  const after = wallNs() + MS;
  profiling.stop(id);

  assert.match(profile.startTimeNanos, /^[1-9][0-9]*000$/, 'microsecond precision');
  const start = BigInt(profile.startTimeNanos);
  assert.ok(start >= before && start <= after);
  assert.ok(profile.stacktraces.length > 0);
  // The samples come in V8's order, which is not quite the order of their
  // times: the stack V8 records itself when a profile starts (here the next
  // one, started by collect) goes into every running profile ahead of the
  // sampler's ticks still queued, which can be older.  On a loaded two-core
  // machine under the sanitizer the last two samples came out 5 to 131 us
  // apart that way, about one run in thirty.
  for (const sample of profile.stacktraces) {
    assert.match(sample.timestamp, /^[1-9][0-9]*$/);
    const t = BigInt(sample.timestamp);
    assert.ok(t >= start, 'not before the start');
    assert.ok(t <= after, 'not after the collect');
  }
});

test('rate bound: the k-th kept sample lies at least k intervals after the start', () => {
  const t0 = process.hrtime.bigint();
  const id = profiling.start({ name: 'rate', samplingIntervalMicroseconds: 1000 });
  spanprofBusyLeaf(20);
  // The host keeps sampling every 1 ms; the output keeps one sample per 10 ms.
  profiling.getOrCreateCpuProfiler({ name: 'rate', samplingIntervalMicroseconds: 10000 });
  spanprofBusyLeaf(250);
  const first = profiling.collect(id);
  spanprofBusyLeaf(250);
  const second = profiling.stop(id);
  const elapsed = process.hrtime.bigint() - t0;

  for (const [what, profile, intervalNs] of [
    ['1 ms host sampling, 10 ms bound', first, 10n * MS],
    ['10 ms', second, 10n * MS],
  ]) {
    const samples = profile.stacktraces;
    assert.ok(samples.length > 0, what);
    assert.ok(BigInt(samples.length) <= elapsed / intervalNs + 1n, `${what}: ${samples.length} samples`);
    const start = BigInt(profile.startTimeNanos);
    samples.forEach((s, k) => {
      assert.ok(BigInt(s.timestamp) >= start + BigInt(k) * intervalNs, `${what}: sample ${k}`);
    });
  }
});

test('consecutive collections keep returning samples, each from a profile started during the previous collect', () => {
  const id = profiling.start({ name: 'no-gap', samplingIntervalMicroseconds: 1000 });
  const profiles = [];
  const calls = [];
  for (let i = 0; i < 4; i++) {
    spanprofBusyLeaf(80);
    const calledAt = wallNs();
    profiles.push(profiling.collect(id));
    calls.push([calledAt, wallNs() + MS]);
  }
  profiling.stop(id);
  for (let i = 0; i < profiles.length; i++) {
    assert.ok(profiles[i].stacktraces.length > 0, `collect ${i}`);
    if (i > 0) {
      // The profile handed out by collect i was started inside collect i - 1.
      const start = BigInt(profiles[i].startTimeNanos);
      assert.ok(start >= calls[i - 1][0] && start <= calls[i - 1][1], `collect ${i}`);
      const lastBefore = BigInt(profiles[i - 1].stacktraces.at(-1).timestamp);
      assert.ok(BigInt(profiles[i].stacktraces[0].timestamp) > lastBefore, 'no sample twice');
    }
  }
});

test('covering activations give spanId and traceId buffers', () => {
  const traceId = '0123456789abcdef0123456789ABCDEF';
  const spanId = 'fedcba9876543210';
  const ctx = {};
  const open = {};
  const id = profiling.start({ name: 'covered', samplingIntervalMicroseconds: 1000 });
  spanprofBusyLeaf(40);
  const entered = wallNs();
  profiling.enterContext(ctx, traceId, spanId);
  spanprofBusyLeaf(100);
  profiling.exitContext(ctx);
  const exited = wallNs() + MS;
  spanprofBusyLeaf(40);
  const opening = wallNs();
  profiling.enterContext(open, traceId, '1111111111111111');
  spanprofBusyLeaf(40);
  const profile = profiling.collect(id);
  // The activation left open at the collection covered its samples up to
  // the collection, and was dropped with it.
  profiling.exitContext(open);
  spanprofBusyLeaf(40);
  const next = profiling.stop(id);

  const covered = profile.stacktraces.filter((s) => 'traceId' in s);
  const uncovered = profile.stacktraces.filter((s) => !('traceId' in s));
  assert.ok(covered.length > 0);
  assert.ok(uncovered.length > 0);
  for (const s of covered) {
    assert.deepEqual(Object.keys(s), ['timestamp', 'stacktrace', 'spanId', 'traceId']);
    assert.ok(Buffer.isBuffer(s.spanId) && Buffer.isBuffer(s.traceId));
    assert.equal(s.traceId.toString('hex'), traceId.toLowerCase());
    const t = BigInt(s.timestamp);
    if (s.spanId.toString('hex') === spanId) {
      assert.ok(t >= entered && t <= exited, 'covered samples lie inside the activation');
    } else {
      assert.equal(s.spanId.toString('hex'), '1111111111111111');
      assert.ok(t >= opening, 'samples of the open activation lie after its enter');
    }
  }
  assert.ok(covered.some((s) => s.spanId.toString('hex') === '1111111111111111'), 'the open activation covers samples');
  for (const s of uncovered) assert.deepEqual(Object.keys(s), ['timestamp', 'stacktrace']);
  // The samples of one id pair share its two buffers; another pair's are
  // apart.
  const ofPair = (span) => covered.filter((s) => s.spanId.toString('hex') === span);
  const [first, second] = ofPair(spanId);
  assert.ok(second !== undefined, 'two samples of the first pair');
  assert.ok(first.spanId === second.spanId && first.traceId === second.traceId);
  const other = ofPair('1111111111111111')[0];
  assert.ok(other.spanId !== first.spanId && other.traceId !== first.traceId);
  other.spanId[0] = 0;
  assert.equal(first.spanId.toString('hex'), spanId);
  assert.ok(next.stacktraces.every((s) => !('spanId' in s)));
});

test('onlyFilteredStacktraces: true keeps only covered samples, non-booleans read as false', () => {
  const cases = [
    ['true', true, false],
    ['number 1', 1, true],
    ['string "true"', 'true', true],
    ['missing', undefined, true],
  ];
  const ids = cases.map(([what, flag]) =>
    profiling.start({ name: `only-filtered ${what}`, samplingIntervalMicroseconds: 1000, onlyFilteredStacktraces: flag }),
  );
  spanprofBusyLeaf(120);
  cases.forEach(([what, , expectSamples], i) => {
    const profile = profiling.stop(ids[i]);
    assert.equal(profile.stacktraces.length > 0, expectSamples, what);
  });
});

test('setters on Object.prototype and Array.prototype never run during a collection', () => {
  const keys = ['stacktraces', 'startTimeNanos', 'profilerStartDuration', 'profilerStopDuration',
    'profilerProcessingStepDuration', 'timestamp', 'stacktrace', 'spanId', 'traceId'];
  const calls = [];
  const trap = (target, key) =>
    Object.defineProperty(target, key, {
      configurable: true,
      set() {
        calls.push(key);
      },
    });
  const ctx = {};
  const id = profiling.start({ name: 'setters', samplingIntervalMicroseconds: 1000 });
  profiling.enterContext(ctx, '0123456789abcdef0123456789abcdef', '0123456789abcdef');
  spanprofBusyLeaf(60);
  profiling.exitContext(ctx);
  let profile;
  try {
    for (const key of keys) trap(Object.prototype, key);
    for (const index of ['0', '1']) trap(Array.prototype, index);
    profile = profiling.collect(id);
  } finally {
    for (const key of keys) delete Object.prototype[key];
    for (const index of ['0', '1']) delete Array.prototype[index];
  }
  profiling.stop(id);
  assert.deepEqual(calls, []);
  assert.ok(Object.hasOwn(profile, 'profilerStopDuration'));
  assert.ok(profile.stacktraces.length > 1);
  assert.ok(Object.hasOwn(profile.stacktraces[0], 'timestamp'));
  assert.ok(profile.stacktraces.some((s) => Object.hasOwn(s, 'traceId')));
  assert.ok(Object.hasOwn(profile.stacktraces[0].stacktrace, '0'));
});
