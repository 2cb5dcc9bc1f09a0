'use strict';

// spanprof/pprof: real CPU and heap profiles turned into pprof, encoded,
// decoded again with pprof-format and compared with what went in; small
// hand-made profiles for merging, labels and damaged heap trees.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const zlib = require('node:zlib');
const { pathToFileURL } = require('node:url');
const { Profile, Sample, Label, StringTable } = require('pprof-format');
const { spanIdOf } = require('./support');

const { profiling } = require('../..');
const { cpuProfileToPprof, heapProfileToPprof, encode, encodeSync, MAX_STACK_DEPTH } = require('../../lib/pprof');

const TRACE_A = '4bf92f3577b34da6a3ce929d0e0e4736';
const SPAN_A = '00f067aa0ba902b7';
const TRACE_B = 'AB000000000000000000000000000001';
const SPAN_B = 'CD00000000000001';

function pprofBusyA(ms) {
  const end = Date.now() + ms;
  let x = 0;
  while (Date.now() < end) x += Math.sqrt(x + 1);
  return x;
}

function pprofBusyB(ms) {
  const end = Date.now() + ms;
  let x = 0;
  while (Date.now() < end) x += Math.sqrt(x + 2);
  return x;
}

// Decodes a gzipped pprof file into plain samples: the stack as
// [script, function, line, column] frames (the function as the host named
// it: the Function's system name), the names the file shows for them, the
// values as numbers and the string labels as an object.
function readPprof(gzipped) {
  const profile = Profile.decode(zlib.gunzipSync(gzipped));
  const str = (i) => profile.stringTable.strings[Number(i)];
  const functions = new Map(profile.function.map((f) => [Number(f.id), f]));
  const locations = new Map(profile.location.map((l) => [Number(l.id), l]));
  const functionOf = (id) => {
    const location = locations.get(Number(id));
    assert.ok(location, `location ${id}`);
    assert.equal(location.line.length, 1);
    const [line] = location.line;
    const fn = functions.get(Number(line.functionId));
    assert.ok(fn, `function ${line.functionId}`);
    assert.equal(Number(fn.startLine), Number(line.line));
    return [fn, line];
  };
  const samples = profile.sample.map((s) => ({
    stack: s.locationId.map((id) => {
      const [fn, line] = functionOf(id);
      return [str(fn.filename), str(fn.systemName), Number(line.line), Number(line.column)];
    }),
    names: s.locationId.map((id) => str(functionOf(id)[0].name)),
    values: s.value.map(Number),
    labels: Object.fromEntries(s.label.map((l) => [str(l.key), str(l.str)])),
  }));
  return { profile, str, samples };
}

const typesOf = ({ profile, str }) => profile.sampleType.map((t) => `${str(t.type)}/${str(t.unit)}`);

// Runs A's work inside trace A and B's inside trace B, alternating, with some
// work outside any trace between them.
function recordTwoTraces(name, rounds) {
  const id = profiling.start({ name, samplingIntervalMicroseconds: 1000 });
  const a = {};
  const b = {};
  for (let i = 0; i < rounds; i++) {
    profiling.enterContext(a, TRACE_A, SPAN_A);
    pprofBusyA(15);
    profiling.exitContext(a);
    profiling.enterContext(b, TRACE_B, SPAN_B);
    pprofBusyB(15);
    profiling.exitContext(b);
    pprofBusyA(3);
  }
  return profiling.stop(id);
}

test('CPU round trip: stacks, counts, time and labels of a real profile survive encoding', async () => {
  const input = recordTwoTraces('pprof-round-trip', 8);
  assert.ok(input.stacktraces.length > 50);

  const expected = new Map();
  for (const s of input.stacktraces) {
    const labels = s.traceId ? { trace_id: s.traceId.toString('hex'), span_id: s.spanId.toString('hex') } : {};
    const key = JSON.stringify([s.stacktrace, labels]);
    expected.set(key, (expected.get(key) || 0) + 1);
  }
  assert.ok(expected.size < input.stacktraces.length, 'the fixture has samples to merge');

  const converted = cpuProfileToPprof(input, { samplingIntervalMicroseconds: 2500 });
  for (const [how, file] of [['encode', await encode(converted)], ['encodeSync', encodeSync(converted)]]) {
    assert.ok(Buffer.isBuffer(file), how);
    const decoded = readPprof(file);
    const { profile, str, samples } = decoded;
    assert.deepEqual(typesOf(decoded), ['samples/count', 'wall/nanoseconds', 'cpu/nanoseconds'], how);
    assert.equal(str(profile.defaultSampleType), 'cpu', how);
    assert.deepEqual([str(profile.periodType.type), str(profile.periodType.unit), Number(profile.period)],
      ['wall', 'nanoseconds', 2500000], how);
    assert.equal(BigInt(profile.timeNanos), BigInt(input.startTimeNanos), how);
    const duration = BigInt(input.stacktraces.at(-1).timestamp) - BigInt(input.startTimeNanos);
    assert.equal(BigInt(profile.durationNanos), duration, how);

    // The wall time of the samples is the recorded time, whatever the
    // interval given; CPU time is the same without the waiting.
    const actual = new Map();
    let wall = 0;
    for (const s of samples) {
      const key = JSON.stringify([s.stack, s.labels]);
      assert.ok(!actual.has(key), `${how}: one sample per stack and labels`);
      assert.equal(s.values[2], s.stack[0][1] === '(idle)' ? 0 : s.values[1], how);
      wall += s.values[1];
      // A gap in the samples longer than the longest a sample stands for
      // is given to (idle), as a sample of its own unless the host's
      // (idle) samples outside any span are there to take it.
      if (s.values[0] === 0) assert.deepEqual([s.stack.map((f) => f[1]), s.labels], [['(idle)'], {}], how);
      else actual.set(key, s.values[0]);
    }
    assert.equal(BigInt(wall), duration, how);
    assert.deepEqual(actual, expected, how);

    // One location and one function per distinct frame (and the (idle)
    // frame, if a gap was given to it).
    const frames = new Set(input.stacktraces.flatMap((s) => s.stacktrace.map((f) => JSON.stringify(f))));
    if (samples.some((s) => s.values[0] === 0)) frames.add(JSON.stringify(['unknown', '(idle)', 0, 0]));
    assert.equal(profile.location.length, frames.size, how);
    assert.equal(profile.function.length, frames.size, how);
  }

  // Labels are lowercase hex; the uppercase ids that went in come out the
  // same way as the bytes the add-on returned.
  const { samples } = readPprof(encodeSync(converted));
  const traced = new Set(samples.filter((s) => s.labels.trace_id).map((s) => `${s.labels.trace_id}/${s.labels.span_id}`));
  assert.deepEqual([...traced].sort(), [`${TRACE_A}/${SPAN_A}`, `${TRACE_B.toLowerCase()}/${SPAN_B.toLowerCase()}`].sort());
  for (const s of samples) {
    if (s.stack.some((f) => f[1] === 'pprofBusyB') && s.labels.trace_id) {
      assert.equal(s.labels.trace_id, TRACE_B.toLowerCase());
    }
  }
});

test('CPU conversion of hand-made profiles: merging, labels, frames', async (t) => {
  const f = (name, line = 1, column = 1, script = '/app/a.js') => [script, name, line, column];
  const traceA = Buffer.from(TRACE_A, 'hex');
  const spanA = Buffer.from(SPAN_A, 'hex');
  const spanA2 = Buffer.from('00f067aa0ba902b8', 'hex');
  const s = (stacktrace, ids = {}, timestamp = '1000') => ({ timestamp, stacktrace, ...ids });
  const A = { traceId: traceA, spanId: spanA };
  // Frame arrays shared between samples, as the add-on shares one per node
  // of the call tree, but here also under other callers and in other orders.
  const leaf = f('leaf');
  const p1 = f('p1', 2);
  const p2 = f('p2', 3);
  const shared = [leaf, p1];
  const natives = Array.from({ length: 20 }, (_, i) => f(`(native ${i})`, 0, 0, ''));

  const cases = [
    {
      name: 'a shared innermost frame array under other callers makes other stacks',
      stacktraces: [s([leaf, p1]), s([leaf, p2]), s([leaf, p1]), s([leaf]), s([leaf, p1, p2]), s([leaf, p2])],
      want: [[['leaf', 'p1'], {}, 2], [['leaf', 'p2'], {}, 2], [['leaf'], {}, 1], [['leaf', 'p1', 'p2'], {}, 1]],
      locations: 3,
    },
    {
      name: 'shared frame arrays in another order, or shared with a sample of other ids, stay apart',
      stacktraces: [s([p1, p2]), s([p2, p1]), s([p1, p2], A), s([p2, p1])],
      want: [[['p1', 'p2'], {}, 1], [['p2', 'p1'], {}, 2], [['p1', 'p2'], { trace_id: TRACE_A, span_id: SPAN_A }, 1]],
    },
    {
      name: 'one stacktrace array in several samples and equal frames in arrays of their own merge',
      stacktraces: [s(shared), s(shared), s([f('leaf'), f('p1', 2)]), s([leaf, f('p1', 2)])],
      want: [[['leaf', 'p1'], {}, 4]],
      locations: 2,
    },
    {
      name: 'many frames at one position (natives sit at 0:0) stay apart, also seen again',
      stacktraces: [...natives, ...natives.map((n) => [...n])].map((n) => s([n])),
      want: natives.map((n) => [[n[1]], {}, 2]),
      locations: natives.length,
    },
    {
      name: 'identical stacks without ids merge into one sample',
      stacktraces: [s([f('leaf'), f('main')]), s([f('leaf'), f('main')]), s([f('leaf'), f('main')])],
      want: [[['leaf', 'main'], {}, 3]],
    },
    {
      name: 'the same stack with and without ids stays apart, labels only where ids were',
      stacktraces: [s([f('leaf')]), s([f('leaf')], A), s([f('leaf')], A)],
      want: [[['leaf'], {}, 1], [['leaf'], { trace_id: TRACE_A, span_id: SPAN_A }, 2]],
    },
    {
      name: 'another span of the same trace is another sample',
      stacktraces: [s([f('leaf')], A), s([f('leaf')], { traceId: traceA, spanId: spanA2 })],
      want: [
        [['leaf'], { trace_id: TRACE_A, span_id: SPAN_A }, 1],
        [['leaf'], { trace_id: TRACE_A, span_id: '00f067aa0ba902b8' }, 1],
      ],
    },
    {
      name: 'the same frames in another order are another stack',
      stacktraces: [s([f('x'), f('y')]), s([f('y'), f('x')])],
      want: [[['x', 'y'], {}, 1], [['y', 'x'], {}, 1]],
    },
    {
      name: 'same name, other column or script: other frames',
      stacktraces: [s([f('fn', 3, 1)]), s([f('fn', 3, 9)]), s([f('fn', 3, 1, '/app/b.js')])],
      want: [[['fn'], {}, 1], [['fn'], {}, 1], [['fn'], {}, 1]],
      locations: 3,
    },
    {
      name: 'waiting counts as wall time only: the (idle) leaf has no CPU, (program) and GC have',
      stacktraces: [s([f('(idle)', 0, 0, '')]), s([f('(idle)', 0, 0, '')]), s([f('(program)', 0, 0, '')]),
        s([f('(garbage collector)', 0, 0, '')]), s([f('leaf'), f('(idle)')])],
      want: [[['(idle)'], {}, 2], [['(program)'], {}, 1], [['(garbage collector)'], {}, 1], [['leaf', '(idle)'], {}, 1]],
    },
    {
      name: 'no samples: an empty profile of zero duration',
      stacktraces: [],
      want: [],
      durationNanos: 0n,
    },
  ];

  for (const c of cases) {
    await t.test(c.name, () => {
      const input = { stacktraces: c.stacktraces, startTimeNanos: '1000' };
      const { profile, samples } = readPprof(encodeSync(cpuProfileToPprof(input, { samplingIntervalMicroseconds: 10 })));
      const got = samples.map((x) => [x.stack.map((fr) => fr[1]), x.labels, x.values[0]]);
      assert.deepEqual(got, c.want);
      for (const x of samples) {
        assert.equal(x.values[1], x.values[0] * 10000);
        assert.equal(x.values[2], x.stack[0] && x.stack[0][1] === '(idle)' ? 0 : x.values[1]);
      }
      if (c.locations !== undefined) assert.equal(profile.location.length, c.locations);
      if (c.durationNanos !== undefined) assert.equal(BigInt(profile.durationNanos), c.durationNanos);
    });
  }

  await t.test(`a stack deeper than ${MAX_STACK_DEPTH} frames keeps its innermost ones under a marker`, () => {
    const deep = Array.from({ length: 3000 }, (_, i) => f(`d${i}`, i + 1));
    const exact = deep.slice(0, MAX_STACK_DEPTH);
    const input = { stacktraces: [s(deep), s(deep.slice()), s(exact)], startTimeNanos: '0' };
    const { samples } = readPprof(encodeSync(cpuProfileToPprof(input, { samplingIntervalMicroseconds: 1 })));
    assert.deepEqual(samples.map((x) => [x.stack.length, x.stack.at(-1)[1], x.values[0]]),
      [[MAX_STACK_DEPTH, '(truncated)', 2], [MAX_STACK_DEPTH, `d${MAX_STACK_DEPTH - 1}`, 1]]);
    assert.deepEqual(samples[0].stack.slice(0, -1).map((fr) => fr[1]), exact.slice(0, -1).map((fr) => fr[1]));
  });

  await t.test('encode, in steps, gives the same profile as encodeSync', async () => {
    // Enough samples for many steps of encode.
    const stacktraces = Array.from({ length: 40000 }, (_, i) => s([f(`leaf${i % 5000}`, i % 5000), f('main')],
      i % 2 ? { traceId: traceA, spanId: Buffer.from(spanIdOf(i % 977), 'hex') } : {}));
    const profile = cpuProfileToPprof({ stacktraces, startTimeNanos: '7' }, { samplingIntervalMicroseconds: 1000 });
    assert.ok(profile.sample.length > 20000);
    const a = Profile.decode(zlib.gunzipSync(await encode(profile)));
    const b = Profile.decode(zlib.gunzipSync(encodeSync(profile)));
    assert.deepEqual(a, b);
    for (const bad of [undefined, {}, { sample: [] }]) await assert.rejects(encode(bad), TypeError);
  });

  await t.test('frames keep script, name, line and column', () => {
    const input = { stacktraces: [s([['/srv/h.js', 'render', 42, 7], ['unknown', '(program)', 0, 0]])], startTimeNanos: '5' };
    const { samples } = readPprof(encodeSync(cpuProfileToPprof(input, { samplingIntervalMicroseconds: 1 })));
    assert.deepEqual(samples[0].stack, [['/srv/h.js', 'render', 42, 7], ['unknown', '(program)', 0, 0]]);
  });

  await t.test('instants beyond 2^53 ns stay exact', () => {
    const start = '1767225600123456789';
    const input = { stacktraces: [s([f('a')], {}, '1767225600123456790'), s([f('a')], {}, '1767225601123456791')], startTimeNanos: start };
    const { profile } = readPprof(encodeSync(cpuProfileToPprof(input, { samplingIntervalMicroseconds: 1000 })));
    assert.equal(BigInt(profile.timeNanos), 1767225600123456789n);
    assert.equal(BigInt(profile.durationNanos), 1000000002n);
  });

  await t.test('bad arguments are TypeErrors', () => {
    const good = { stacktraces: [], startTimeNanos: '0' };
    for (const [profile, options] of [
      [null, { samplingIntervalMicroseconds: 1 }],
      [{ startTimeNanos: '0' }, { samplingIntervalMicroseconds: 1 }],
      [good, undefined],
      [good, {}],
      [good, { samplingIntervalMicroseconds: '1000' }],
      [good, { samplingIntervalMicroseconds: 0 }],
      [good, { samplingIntervalMicroseconds: -5 }],
      [good, { samplingIntervalMicroseconds: NaN }],
      [{ stacktraces: [], startTimeNanos: 'soon' }, { samplingIntervalMicroseconds: 1 }],
      // Beyond pprof's 64-bit fields, or not a plain decimal.
      [{ stacktraces: [], startTimeNanos: '99999999999999999999999' }, { samplingIntervalMicroseconds: 1 }],
      [{ stacktraces: [], startTimeNanos: '9223372036854775808' }, { samplingIntervalMicroseconds: 1 }],
      [{ stacktraces: [], startTimeNanos: '0x10' }, { samplingIntervalMicroseconds: 1 }],
      [{ stacktraces: [], startTimeNanos: 1000 }, { samplingIntervalMicroseconds: 1 }],
      [{ stacktraces: [{ timestamp: '99999999999999999999999', stacktrace: [] }], startTimeNanos: '0' },
        { samplingIntervalMicroseconds: 1 }],
      [good, { samplingIntervalMicroseconds: 1e20 }],
      [good, { samplingIntervalMicroseconds: Infinity }],
      [good, { samplingIntervalMicroseconds: -Infinity }],
      [good, { samplingIntervalMicroseconds: 1e-7 }],
      // Past the longest interval, 2^53 / 1000 µs: by one µs, and by the next number up.
      [good, { samplingIntervalMicroseconds: 2 ** 53 / 1000 + 1 }],
      [good, { samplingIntervalMicroseconds: 9007199254740.994 }],
    ]) {
      assert.throws(() => cpuProfileToPprof(profile, options), TypeError);
    }
  });

  await t.test('the interval bounds are taken as they are written, and the period is exact', () => {
    const input = { stacktraces: [s([f('a')], {}, '5'), s([f('a')], {}, '6')], startTimeNanos: '0' };
    for (const [intervalUs, periodNs] of [
      [0.001, 1n],
      [1.9, 1900n],
      [2 ** 53 / 1000, 2n ** 53n],
    ]) {
      const { profile, samples } = readPprof(encodeSync(cpuProfileToPprof(input, { samplingIntervalMicroseconds: intervalUs })));
      assert.equal(BigInt(profile.period), periodNs, `${intervalUs} µs`);
      // The wall time is the samples' own (5 ns, then 1 ns), whatever the interval.
      assert.equal(BigInt(samples[0].values[1]), 6n, `${intervalUs} µs`);
    }
  });
});

test('spanLabels: labels from a source per pair of ids, a failing source tolerated', async (t) => {
  const f = (name) => ['/app/a.js', name, 1, 1];
  const id = (hex) => Buffer.from(hex, 'hex');
  const pair = (trace, span) => ({ traceId: id(trace), spanId: id(span) });
  const T1 = '11'.repeat(16);
  const T2 = '22'.repeat(16);
  const T3 = '33'.repeat(16);
  const S1 = 'a1'.repeat(8);
  const S2 = 'b2'.repeat(8);
  const sample = (name, ids = {}) => ({ timestamp: '10', stacktrace: [f(name), f('main')], ...ids });

  // A plain object source that records how it was used.
  function source(table) {
    const calls = [];
    let done = 0;
    return {
      calls,
      done: () => done,
      labelsFor(traceId, spanId) {
        calls.push(`${traceId}/${spanId}`);
        const got = table[`${traceId}/${spanId}`];
        return typeof got === 'function' ? got() : got;
      },
      conversionDone() { done += 1; },
    };
  }
  const convert = (stacktraces, spanLabels) => readPprof(encodeSync(cpuProfileToPprof(
    { stacktraces, startTimeNanos: '0' }, { samplingIntervalMicroseconds: 1000, spanLabels })));

  await t.test('each distinct pair is asked once; its labels go on every sample of it', () => {
    const src = source({
      [`${T1}/${S1}`]: { span_name: 'db.query', trace_endpoint: 'GET /users/:id', 'http.route': '/users/:id' },
      [`${T1}/${S2}`]: { span_name: 'render', trace_endpoint: 'GET /users/:id' },
    });
    const { samples } = convert([
      sample('a', pair(T1, S1)), sample('b', pair(T1, S1)), sample('a', pair(T1, S1)),
      sample('a', pair(T1, S2)), sample('a'), sample('c', pair(T2, S1)),
    ], src);
    assert.deepEqual(src.calls, [`${T1}/${S1}`, `${T1}/${S2}`, `${T2}/${S1}`]);
    assert.equal(src.done(), 1);
    const got = samples.map((x) => [x.stack[0][1], x.values[0], x.labels]);
    assert.deepEqual(got, [
      ['a', 2, { trace_id: T1, span_id: S1, span_name: 'db.query', trace_endpoint: 'GET /users/:id', 'http.route': '/users/:id' }],
      ['b', 1, { trace_id: T1, span_id: S1, span_name: 'db.query', trace_endpoint: 'GET /users/:id', 'http.route': '/users/:id' }],
      ['a', 1, { trace_id: T1, span_id: S2, span_name: 'render', trace_endpoint: 'GET /users/:id' }],
      ['a', 1, {}],
      ['c', 1, { trace_id: T2, span_id: S1 }],
    ]);
  });

  // What labelsFor gives for the pair (T1, S1), and the labels beside the
  // ids that pair then carries. The pair (T3, S2) is well behaved in each
  // case and keeps its label.
  const throwingGetter = Object.defineProperty({ ok: 'kept?' }, 'bad', { enumerable: true, get() { throw new Error('getter'); } });
  const cases = [
    ['values that are not non-empty strings are left out',
      { a: 'x', empty: '', n: 1, o: { v: 'w' }, u: undefined, nul: null, sym: Symbol('s') }, { a: 'x' }],
    ['trace_id and span_id are never overridden', { trace_id: 'forged', span_id: 'forged', k: 'v' }, { k: 'v' }],
    ['undefined: no labels', undefined, {}],
    ['a number: no labels', 42, {}],
    ['a string: no labels', 'span_name', {}],
    ['labelsFor throws: no labels', () => { throw new Error('boom'); }, {}],
    ['a throwing getter: none of that pair\'s labels', () => throwingGetter, {}],
    ['a Proxy whose keys throw: no labels', () => new Proxy({}, { ownKeys() { throw new Error('keys'); } }), {}],
  ];
  for (const [name, given, want] of cases) {
    await t.test(name, () => {
      const src = source({ [`${T1}/${S1}`]: given, [`${T3}/${S2}`]: { span_name: 'other' } });
      const { samples } = convert([sample('a', pair(T1, S1)), sample('b', pair(T3, S2))], src);
      const { trace_id: traceId, span_id: spanId, ...rest } = samples[0].labels;
      assert.deepEqual([traceId, spanId, rest], [T1, S1, want]);
      assert.deepEqual(samples[1].labels, { trace_id: T3, span_id: S2, span_name: 'other' });
      assert.equal(src.done(), 1);
    });
  }

  await t.test('conversionDone runs once also when the conversion throws', () => {
    const src = source({ [`${T1}/${S1}`]: { k: 'v' } });
    const bad = [sample('a', pair(T1, S1)), { ...sample('b'), timestamp: 'later' }];
    assert.throws(() => cpuProfileToPprof({ stacktraces: bad, startTimeNanos: '0' },
      { samplingIntervalMicroseconds: 1000, spanLabels: src }), TypeError);
    assert.equal(src.done(), 1);
    // A source without conversionDone, or whose conversionDone throws, is fine.
    const noDone = { labelsFor: () => ({ k: 'v' }) };
    assert.equal(convert([sample('a', pair(T1, S1))], noDone).samples[0].labels.k, 'v');
    const throwingDone = { labelsFor: () => ({ k: 'v' }), conversionDone() { throw new Error('done'); } };
    assert.equal(convert([sample('a', pair(T1, S1))], throwingDone).samples[0].labels.k, 'v');
  });

  await t.test('a spanLabels that is not a source is a TypeError; null and undefined mean none', () => {
    for (const bad of [1, 'labels', {}, { labelsFor: 'x' }, Symbol('s')]) {
      assert.throws(() => cpuProfileToPprof({ stacktraces: [], startTimeNanos: '0' },
        { samplingIntervalMicroseconds: 1, spanLabels: bad }), TypeError);
    }
    for (const none of [undefined, null]) {
      assert.deepEqual(convert([sample('a', pair(T1, S1))], none).samples[0].labels, { trace_id: T1, span_id: S1 });
    }
  });
});

test('heap: one sample per allocation-tree node, objects and bytes, stacks innermost first, damaged trees tolerated', async (t) => {
  await t.test('a real heap profile', () => {
    const keep = [];
    function pprofAllocInner() {
      for (let i = 0; i < 20000; i++) keep.push({ i, s: `v${i}` });
    }
    function pprofAllocOuter() {
      pprofAllocInner();
    }
    profiling.startMemoryProfiling({ sampleIntervalBytes: 4096 });
    pprofAllocOuter();
    const heap = profiling.collectHeapProfile();
    profiling.stopMemoryProfiling();
    assert.ok(heap.samples.length > 0);

    const decoded = readPprof(encodeSync(heapProfileToPprof(heap)));
    assert.deepEqual(typesOf(decoded), ['new_inuse_objects/count', 'new_inuse_space/bytes']);
    assert.equal(decoded.str(decoded.profile.defaultSampleType), 'new_inuse_space');
    assert.equal(BigInt(decoded.profile.timeNanos), BigInt(heap.timestamp) * 1000000n);
    const byNode = new Map();
    for (const x of heap.samples) {
      const [objects, bytes] = byNode.get(x.nodeId) || [0, 0];
      byNode.set(x.nodeId, [objects + 1, bytes + x.size]);
    }
    assert.ok(byNode.size < heap.samples.length, 'the fixture has samples to merge');
    const want = new Map();
    for (const [nodeId, values] of byNode) {
      const stack = [];
      for (let node = heap.treeMap[nodeId]; node; node = heap.treeMap[node.parentId]) {
        stack.push([node.scriptName || 'unknown', node.name || 'anonymous', node.lineNumber, 0]);
      }
      want.set(JSON.stringify(stack), values);
    }
    const got = new Map(decoded.samples.map((x) => [JSON.stringify(x.stack), x.values]));
    assert.equal(decoded.samples.length, byNode.size, 'one sample per node');
    assert.deepEqual(got, want);
    for (const x of decoded.samples) assert.deepEqual(x.labels, {});
    const inner = decoded.samples.find((x) => x.stack[0][1] === 'pprofAllocInner');
    assert.ok(inner, 'a sample in the allocating function');
    assert.equal(inner.stack[1][1], 'pprofAllocOuter');
    keep.length = 0;
  });

  const node = (name, parentId) => ({ name, scriptName: '/app/m.js', lineNumber: 1, parentId });
  // A chain of `length` nodes, 1 the outermost; node i is named f<i>.
  const chain = (length) => {
    const treeMap = {};
    for (let i = 1; i <= length; i++) treeMap[i] = node(`f${i}`, i - 1);
    return treeMap;
  };
  const names = (length, from) => Array.from({ length }, (_, i) => `f${from - i}`);
  const cases = [
    {
      name: 'a sample whose node is missing counts under an unknown frame',
      treeMap: { 2: node('a', 1) },
      samples: [{ nodeId: 2, size: 10 }, { nodeId: 99, size: 20 }],
      want: [[['a'], 1, 10], [['(unknown)'], 1, 20]],
    },
    {
      name: 'a parent link that loops ends after as many steps as there are nodes',
      treeMap: { 2: node('a', 3), 3: node('b', 2) },
      samples: [{ nodeId: 2, size: 5 }],
      want: [[['a', 'b'], 1, 5]],
    },
    {
      name: 'samples of one node merge: objects and bytes add up, also with the id as a string',
      treeMap: { 2: node('a', 1), 3: node('b', 2) },
      samples: [{ nodeId: 2, size: 8 }, { nodeId: 3, size: 1 }, { nodeId: 2, size: 8 }, { nodeId: '2', size: 4 }],
      want: [[['a'], 3, 20], [['b', 'a'], 1, 1]],
    },
    {
      name: 'inherited keys are not nodes',
      treeMap: { 2: node('a', 'constructor') },
      samples: [{ nodeId: 2, size: 1 }, { nodeId: 'toString', size: 2 }],
      want: [[['a'], 1, 1], [['(unknown)'], 1, 2]],
    },
    {
      name: `a stack of exactly ${MAX_STACK_DEPTH} frames is kept whole`,
      treeMap: chain(MAX_STACK_DEPTH),
      samples: [{ nodeId: MAX_STACK_DEPTH, size: 1 }],
      want: [[names(MAX_STACK_DEPTH, MAX_STACK_DEPTH), 1, 1]],
    },
    {
      name: 'a 30,000-node chain: every node sampled, each stack cut under a marker frame',
      treeMap: chain(30000),
      samples: [{ nodeId: 30000, size: 3 }, { nodeId: 1, size: 2 }, { nodeId: 20000, size: 1 }],
      want: [
        [[...names(MAX_STACK_DEPTH - 1, 30000), '(truncated)'], 1, 3],
        [['f1'], 1, 2],
        [[...names(MAX_STACK_DEPTH - 1, 20000), '(truncated)'], 1, 1],
      ],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const heap = { treeMap: c.treeMap, samples: c.samples, timestamp: 1 };
      const { samples } = readPprof(encodeSync(heapProfileToPprof(heap)));
      assert.deepEqual(samples.map((s) => [s.stack.map((f) => f[1]), ...s.values]), c.want);
    });
  }

  await t.test('bad arguments are TypeErrors', () => {
    for (const [bad, options] of [
      [null], [1], [{}], [{ samples: [] }], [{ treeMap: {}, samples: {} }],
      [{ treeMap: {}, samples: [], timestamp: 1e17 }],
      [{ treeMap: {}, samples: [], timestamp: 1.5 }],
      [{ treeMap: {}, samples: [] }, null],
      [{ treeMap: {}, samples: [] }, 'sourceMaps'],
    ]) {
      assert.throws(() => heapProfileToPprof(bad, options), TypeError);
    }
  });
});

test('function names: a nameless function, or one whose name another shares, is named by its place', async (t) => {
  const here = (...parts) => path.join(process.cwd(), ...parts);
  const cases = [
    {
      name: 'nameless functions in two files, and at two places of one file',
      frames: [['/srv/a.js', 'anonymous', 3, 5], ['/srv/a.js', '', 9, 1], ['/srv/b.js', 'anonymous', 3, 5]],
      want: ['anonymous (/srv/a.js:3:5)', 'anonymous (/srv/a.js:9:1)', 'anonymous (/srv/b.js:3:5)'],
    },
    {
      name: 'one name in two files, or at two places of one file; a name of its own stays as it is',
      frames: [['/srv/a.js', 'handler', 1, 1], ['/srv/b.js', 'handler', 1, 1], ['/srv/a.js', 'get', 2, 3],
        ['/srv/a.js', 'get', 7, 3], ['/srv/a.js', 'render', 4, 2]],
      want: ['handler (/srv/a.js:1:1)', 'handler (/srv/b.js:1:1)', 'get (/srv/a.js:2:3)', 'get (/srv/a.js:7:3)', 'render'],
    },
    {
      name: 'frames of the host and markers keep their names',
      frames: [['unknown', '(program)', 0, 0], ['/srv/a.js', '(program)', 0, 0], ['unknown', '(garbage collector)', 0, 0], ['unknown', '(idle)', 0, 0]],
      want: ['(program)', '(program)', '(garbage collector)', '(idle)'],
    },
    {
      name: 'files under the working directory by their path from it, file: URLs as paths, others as they are',
      frames: [[here('src', 'x.js'), 'anonymous', 2, 3], [pathToFileURL(here('lib', 'm.mjs')).href, '', 4, 1],
        ['node:internal/timers', '', 10, 2], ['', '', 0, 0], ['/srv/c.js', '', 6, 0]],
      want: [`anonymous (${path.join('src', 'x.js')}:2:3)`, `anonymous (${path.join('lib', 'm.mjs')}:4:1)`,
        'anonymous (node:internal/timers:10:2)', 'anonymous (unknown)', 'anonymous (/srv/c.js:6)'],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const stacktraces = c.frames.map((frame, i) => ({ timestamp: String(1000 + i), stacktrace: [frame] }));
      const { samples } = readPprof(encodeSync(cpuProfileToPprof({ stacktraces, startTimeNanos: '1000' }, { samplingIntervalMicroseconds: 1 })));
      assert.deepEqual(samples.map((x) => x.names[0]), c.want);
      // The name the host gave stays the function's system name.
      assert.deepEqual(samples.map((x) => x.stack[0][1]), c.frames.map((f) => f[1] || 'anonymous'));
    });
  }

  await t.test('heap files: the same, by file and line', () => {
    const node = (name, scriptName, lineNumber) => ({ name, scriptName, lineNumber, parentId: 0 });
    const treeMap = { 1: node('', '/srv/a.js', 3), 2: node('', '/srv/b.js', 3), 3: node('load', '/srv/a.js', 8), 4: node('load', '/srv/b.js', 8), 5: node('own', '/srv/b.js', 9) };
    const heap = { treeMap, samples: [1, 2, 3, 4, 5].map((nodeId) => ({ nodeId, size: 8 })), timestamp: 1 };
    const { samples } = readPprof(encodeSync(heapProfileToPprof(heap)));
    assert.deepEqual(samples.map((x) => x.names[0]),
      ['anonymous (/srv/a.js:3)', 'anonymous (/srv/b.js:3)', 'load (/srv/a.js:8)', 'load (/srv/b.js:8)', 'own']);
  });
});

test('large and hostile conversion inputs: a pair per sample, heap sums past 2^53 and past 64 bits', async (t) => {
  const f = (name) => ['/srv/app.js', name, 1, 1];
  const idBytes = (n, length) => {
    const b = Buffer.alloc(length);
    b.writeUInt32BE(n + 1, length - 4);
    return b;
  };
  const START = 1767225600000000000n;

  await t.test('each of 12,000 samples with a pair of its own keeps its own ids; ids as Buffers, bytes or hex text are one pair', async () => {
    const count = 12000;
    const stacktraces = [];
    for (let n = 0; n < count; n++) {
      stacktraces.push({ timestamp: String(START + BigInt(n + 1) * 1000000n), stacktrace: [f(n % 2 ? 'a' : 'b'), f('main')],
        traceId: idBytes(n, 16), spanId: idBytes(n, 8) });
    }
    // The first pair again: as text (upper case), and as plain bytes.
    const first = stacktraces[0];
    stacktraces.push({ ...first, timestamp: String(START + BigInt(count + 1) * 1000000n),
      traceId: first.traceId.toString('hex').toUpperCase(), spanId: new Uint8Array(first.spanId) });
    stacktraces.push({ ...first, timestamp: String(START + BigInt(count + 2) * 1000000n),
      traceId: new Uint8Array(first.traceId), spanId: first.spanId.toString('hex') });
    const profile = cpuProfileToPprof({ stacktraces, startTimeNanos: String(START) }, { samplingIntervalMicroseconds: 1000 });
    const viaEncode = readPprof(await encode(profile));
    const viaSync = readPprof(encodeSync(profile));
    assert.deepEqual(viaEncode.samples, viaSync.samples);
    const { samples } = viaEncode;
    assert.equal(samples.length, count);
    samples.forEach((x, n) => {
      assert.deepEqual(x.labels, { trace_id: idBytes(n, 16).toString('hex'), span_id: idBytes(n, 8).toString('hex') });
      assert.deepEqual(x.values, n === 0 ? [3, 3000000, 3000000] : [1, 1000000, 1000000]);
    });
  });

  await t.test('ids that are not hex text, or a pair with one id, are labelled as given', () => {
    const stacktraces = [
      { timestamp: '1', stacktrace: [f('a')], traceId: 'Not-Hex', spanId: 'abc' },
      { timestamp: '2', stacktrace: [f('a')], traceId: 'not-hex', spanId: 'ABC' },
      { timestamp: '3', stacktrace: [f('a')], traceId: idBytes(1, 16) },
      { timestamp: '4', stacktrace: [f('a')], spanId: idBytes(1, 8).toString('hex') },
      { timestamp: '5', stacktrace: [f('a')], traceId: 7, spanId: {} },
    ];
    const { samples } = readPprof(encodeSync(cpuProfileToPprof({ stacktraces, startTimeNanos: '0' }, { samplingIntervalMicroseconds: 1 })));
    assert.deepEqual(samples.map((x) => [x.values[0], x.labels]), [
      [2, { trace_id: 'not-hex', span_id: 'abc' }],
      [1, { trace_id: idBytes(1, 16).toString('hex') }],
      [1, { span_id: idBytes(1, 8).toString('hex') }],
      [1, {}],
    ]);
  });

  await t.test('encode writes the samples of any Profile as encodeSync does: negative, 64-bit, zero and fractional values, numeric labels', async () => {
    const strings = new StringTable();
    const k = strings.dedup('k');
    const v = strings.dedup('v');
    const profile = new Profile({
      sampleType: [{ type: strings.dedup('samples'), unit: strings.dedup('count') }],
      sample: [
        new Sample({
          locationId: [1, 2 ** 40, 2n ** 63n - 1n],
          value: [0, -1, 2n ** 62n, -(2n ** 63n), 127, 128, 2 ** 53 - 1, 1.5],
          label: [new Label({ key: k, str: v }), new Label({ key: k, num: -5, numUnit: v }), new Label({})],
        }),
        new Sample({ locationId: [], value: [] }),
      ],
      stringTable: strings,
    });
    const decode = (file) => Profile.decode(zlib.gunzipSync(file));
    assert.deepEqual(decode(await encode(profile)), decode(encodeSync(profile)));
  });

  const node = { 1: { name: 'grow', scriptName: '/srv/app.js', lineNumber: 1, parentId: 0 } };
  const heapOf = (sizes) => ({ treeMap: node, samples: sizes.map((size) => ({ nodeId: 1, size })), timestamp: 1 });
  await t.test('heap sizes of one node past 2^53 add up exactly', () => {
    const profile = heapProfileToPprof(heapOf([2 ** 52, 2 ** 52, 2 ** 52, 7]));
    assert.deepEqual(profile.sample.map((s) => s.value), [[4, 3n * 2n ** 52n + 7n]]);
    const decoded = Profile.decode(zlib.gunzipSync(encodeSync(profile)));
    assert.deepEqual(decoded.sample.map((s) => s.value), [[4, 3n * 2n ** 52n + 7n]]);
  });

  await t.test('heap sizes of one node past 64 bits are refused, as CPU values are', () => {
    const sizes = Array.from({ length: 1025 }, () => Number.MAX_SAFE_INTEGER);
    assert.throws(() => heapProfileToPprof(heapOf(sizes)), TypeError);
    assert.doesNotThrow(() => heapProfileToPprof(heapOf(sizes.slice(1))));
  });
});
