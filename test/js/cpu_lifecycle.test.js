'use strict';

// start, startCpuProfiler, getOrCreateCpuProfiler on running profilers,
// collect and stop on unknown or stopped ids, and how ids are converted.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { nodeResult, spin } = require('./support');

const root = path.resolve(__dirname, '../..');
const { profiling } = require(root);

function runChild(source) {
  return nodeResult(`'use strict';\nconst { profiling } = require(${JSON.stringify(root)});\n${spin}\n${source}`,
    { file: '.js', timeout: 30000 });
}

const ms1 = 1000;

test('start twice: the second call throws and the first profile keeps running unchanged', () => {
  const id = profiling.start({ name: 'twice', samplingIntervalMicroseconds: ms1 });
  spin(60);
  // Would make the output empty (no activations) if it were applied.
  assert.throws(
    () => profiling.start({ name: 'twice', samplingIntervalMicroseconds: ms1, onlyFilteredStacktraces: true }),
    (err) => Object.getPrototypeOf(err) === Error.prototype && err.message === 'CpuProfiler: profiler already running.',
  );
  spin(60);
  const profile = profiling.stop(id);
  assert.notEqual(profile, null);
  assert.ok(profile.stacktraces.length > 0, 'settings of the first start still apply');
  // Stopped: start works again under the same id.
  assert.equal(profiling.start({ name: 'twice', samplingIntervalMicroseconds: ms1 }), id);
  assert.notEqual(profiling.stop(id), null);
});

test('getOrCreateCpuProfiler on a running profiler applies its options and keeps it recording', () => {
  const id = profiling.start({ name: 'running-goc', samplingIntervalMicroseconds: ms1 });
  spin(60);
  const calledAt = BigInt(Date.now()) * 1000000n;
  const again = profiling.getOrCreateCpuProfiler({
    name: 'running-goc',
    samplingIntervalMicroseconds: ms1,
    onlyFilteredStacktraces: true,
  });
  assert.equal(again, id);
  spin(30);
  const filtered = profiling.collect(id);
  assert.notEqual(filtered, null, 'still running');
  // The host profile was started before the call, not restarted by it.
  assert.ok(BigInt(filtered.startTimeNanos) < calledAt);
  assert.equal(filtered.stacktraces.length, 0, 'onlyFilteredStacktraces applies to the next output');

  assert.equal(profiling.getOrCreateCpuProfiler({ name: 'running-goc', samplingIntervalMicroseconds: ms1 }), id);
  spin(60);
  const profile = profiling.stop(id);
  assert.ok(profile.stacktraces.length > 0);
});

test('collect, stop and a new start keep the titles of the host profiles in step', () => {
  // After an odd number of collections the running host profile has the
  // other title; stop and the next start must both use it.
  const id = profiling.start({ name: 'titles', samplingIntervalMicroseconds: ms1 });
  for (let round = 0; round < 2; round++) {
    spin(30);
    const collected = profiling.collect(id);
    assert.ok(collected !== null && collected.stacktraces.length > 0, `collect in round ${round}`);
    spin(30);
    const stopped = profiling.stop(id);
    assert.ok(stopped !== null && stopped.stacktraces.length > 0, `stop in round ${round}`);
    assert.equal(profiling.startCpuProfiler(id), true);
  }
  spin(30);
  assert.ok(profiling.collect(id).stacktraces.length > 0);
  spin(30);
  assert.ok(profiling.stop(id).stacktraces.length > 0);
});

test('collect and stop return null for unknown, never started and stopped profilers', () => {
  const idle = profiling.getOrCreateCpuProfiler({ name: 'never-started', samplingIntervalMicroseconds: ms1 });
  const stopped = profiling.start({ name: 'stopped', samplingIntervalMicroseconds: ms1 });
  assert.notEqual(profiling.stop(stopped), null);
  for (const [what, id] of [
    ['unknown id', 987654],
    ['negative id', -1],
    ['never started', idle],
    ['stopped', stopped],
  ]) {
    assert.equal(profiling.collect(id), null, `collect: ${what}`);
    assert.equal(profiling.stop(id), null, `stop: ${what}`);
  }
  assert.equal(profiling.startCpuProfiler(987654), false);
});

test('profile object keys, with and without durations', () => {
  const id = profiling.start({ name: 'keys', samplingIntervalMicroseconds: ms1 });
  spin(50);
  const collected = profiling.collect(id);
  spin(50);
  const stopped = profiling.stop(id);
  assert.deepEqual(Object.keys(collected), [
    'stacktraces',
    'startTimeNanos',
    'profilerStartDuration',
    'profilerStopDuration',
    'profilerProcessingStepDuration',
  ]);
  for (const key of ['profilerStartDuration', 'profilerStopDuration', 'profilerProcessingStepDuration']) {
    assert.equal(typeof collected[key], 'number', key);
    assert.ok(Number.isInteger(collected[key]) && collected[key] >= 0, key);
  }
  assert.deepEqual(Object.keys(stopped), ['stacktraces', 'startTimeNanos']);
  for (const profile of [collected, stopped]) {
    assert.ok(Array.isArray(profile.stacktraces));
    assert.ok(profile.stacktraces.length > 0);
    assert.deepEqual(Object.keys(profile.stacktraces[0]), ['timestamp', 'stacktrace']);
  }
});

test('fresh process: startCpuProfiler and ids given as strings or missing', () => {
  const out = runChild(`
    const a = profiling.getOrCreateCpuProfiler({ name: 'a', samplingIntervalMicroseconds: 1000 });
    const b = profiling.getOrCreateCpuProfiler({ name: 'b', samplingIntervalMicroseconds: 1000 });
    const r = { a, b };
    r.startNoArg = profiling.startCpuProfiler();        // id 0
    r.startAgain = profiling.startCpuProfiler(0);
    r.startString = profiling.startCpuProfiler('1');    // id 1
    r.startStringAgain = profiling.startCpuProfiler(' 1 ');
    r.startUnknown = profiling.startCpuProfiler(7);
    r.startNonNumeric = profiling.startCpuProfiler('abc'); // 0, running
    spin(50);
    const c = profiling.collect('1');
    r.collectString = c !== null && c.stacktraces.length > 0;
    r.collectFraction = profiling.collect(1.9) !== null;
    spin(20);
    const s = profiling.stop();                         // id 0
    r.stopNoArg = s !== null && s.stacktraces.length > 0;
    r.stopAgain = profiling.stop(0);
    r.collectStopped = profiling.collect('0');
    r.restart = profiling.startCpuProfiler(0);
    spin(20);
    r.stopRestarted = profiling.stop(0) !== null;
    r.stopB = profiling.stop('1') !== null;
    console.log(JSON.stringify(r));
  `);
  assert.deepEqual(out, {
    a: 0,
    b: 1,
    startNoArg: true,
    startAgain: false,
    startString: true,
    startStringAgain: false,
    startUnknown: false,
    startNonNumeric: false,
    collectString: true,
    collectFraction: true,
    stopNoArg: true,
    stopAgain: null,
    collectStopped: null,
    restart: true,
    stopRestarted: true,
    stopB: true,
  });
});

test('fresh process: hostile ids reach the caller as exceptions and convert to 0', () => {
  const out = runChild(`
    const r = {};
    const caught = (fn) => { try { fn(); return 'no exception'; } catch (e) { return e.constructor.name + ': ' + e.message; } };
    const boom = { valueOf() { throw new Error('boom'); } };
    profiling.getOrCreateCpuProfiler({ name: 'zero', samplingIntervalMicroseconds: 1000 });
    r.startSymbol = caught(() => profiling.startCpuProfiler(Symbol('id')));
    // The handler went on with id 0 and started it.
    r.runningAfterSymbol = profiling.startCpuProfiler(0) === false;
    spin(30);
    r.collectSymbol = caught(() => profiling.collect(Symbol('id')));
    r.collectValueOf = caught(() => profiling.collect(boom));
    r.stillRunning = profiling.collect(0) !== null;
    r.stopValueOf = caught(() => profiling.stop(boom));
    r.stoppedByIt = profiling.stop(0);
    r.startValueOf = caught(() => profiling.startCpuProfiler(boom));
    r.startedByIt = profiling.startCpuProfiler(0) === false;
    r.stopBigInt = caught(() => profiling.stop(1n));
    r.stopObject = caught(() => profiling.stop({}));  // NaN -> 0, no exception
    r.collectAfter = profiling.collect(0);
    console.log(JSON.stringify(r));
  `);
  assert.deepEqual(out, {
    startSymbol: 'TypeError: Cannot convert a Symbol value to a number',
    runningAfterSymbol: true,
    collectSymbol: 'TypeError: Cannot convert a Symbol value to a number',
    collectValueOf: 'Error: boom',
    stillRunning: true,
    stopValueOf: 'Error: boom',
    stoppedByIt: null,
    startValueOf: 'Error: boom',
    startedByIt: true,
    stopBigInt: 'TypeError: Cannot convert a BigInt value to a number',
    stopObject: 'no exception',
    collectAfter: null,
  });
});

test('the profile epoch: a hidden counter that moves at every start, collect and stop, per thread', () => {
  const r = runChild(`
    const { Worker } = require('node:worker_threads');
    const key = Symbol.for('spanprof.profileEpoch');
    const epoch = profiling[key];
    const descriptor = Object.getOwnPropertyDescriptor(profiling, key);
    const seen = [epoch[0]];
    const id = profiling.start({ name: 'epoch', samplingIntervalMicroseconds: 1000 });
    seen.push(epoch[0]);
    profiling.collect(id);
    seen.push(epoch[0]);
    profiling.collect(12345); // an unknown id changes nothing
    profiling.enterContext({}, '0123456789abcdef0123456789abcdef', '0123456789abcdef');
    seen.push(epoch[0]);
    profiling.stop(id);
    seen.push(epoch[0]);
    profiling.stop(id); // not running: nothing
    profiling.startCpuProfiler(id);
    seen.push(epoch[0]);
    profiling.stop(id);
    const w = new Worker(\`
      const { parentPort } = require('node:worker_threads');
      const { profiling } = require(\${JSON.stringify(${JSON.stringify(root)})});
      const e = profiling[Symbol.for('spanprof.profileEpoch')];
      const id = profiling.start({ name: 'w', samplingIntervalMicroseconds: 1000 });
      profiling.stop(id);
      parentPort.postMessage(e[0]);
    \`, { eval: true });
    w.on('message', (inWorker) => {
      console.log(JSON.stringify({
        seen, after: epoch[0], inWorker,
        keys: Object.keys(profiling), enumerable: descriptor.enumerable, writable: descriptor.writable,
        configurable: descriptor.configurable, isArray: epoch instanceof Uint32Array && epoch.length === 1,
      }));
    });
  `);
  const d = (i) => r.seen[i + 1] - r.seen[i];
  assert.deepEqual([d(0), d(1), d(2), d(3), d(4)], [1, 1, 0, 1, 1]);
  assert.equal(r.after, r.seen[5] + 1);
  assert.equal(r.inWorker, 2, 'a Worker counts its own');
  assert.equal(r.isArray, true);
  assert.deepEqual([r.enumerable, r.writable, r.configurable], [false, false, false]);
  assert.deepEqual(r.keys, ['getOrCreateCpuProfiler', 'startCpuProfiler', 'addTraceIdFilter', 'removeTraceIdFilter',
    'start', 'stop', 'collect', 'enterContext', 'exitContext', 'startMemoryProfiling', 'collectHeapProfile',
    'stopMemoryProfiling']);
});
