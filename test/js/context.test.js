'use strict';

// enterContext / exitContext against real CPU profiles: which samples carry
// the trace and span of an activation, and which carry none.
//
// Sample times are mapped back onto process.hrtime (the clock the add-on
// reads) from the profile's start, and every window is judged only a few
// milliseconds away from its edges, so scheduling noise can't decide a test.

const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { nodeResult, now, spin, traceIdOf, spanIdOf } = require('./support');

const root = path.resolve(__dirname, '..', '..');
const { profiling } = require(root);

const MARGIN = 5_000_000n; // ns kept clear on both sides of an edge
const TRACE = '0123456789abcdef0123456789abcdef';
const SPAN = 'fedcba9876543210';

// The bytes a sample should carry for an identifier text: each pair of
// characters of its UTF-8 form is one byte, non-hex characters count 255.
function decodeIds(text) {
  const nibble = (c) => {
    if (c >= 0x30 && c <= 0x39) return c - 0x30;
    if (c >= 0x61 && c <= 0x66) return c - 0x61 + 10;
    if (c >= 0x41 && c <= 0x46) return c - 0x41 + 10;
    return 255;
  };
  const bytes = Buffer.from(text, 'utf8');
  const out = Buffer.alloc(bytes.length / 2);
  for (let i = 0; i < out.length; i++) {
    out[i] = ((nibble(bytes[2 * i]) << 4) | nibble(bytes[2 * i + 1])) & 0xff;
  }
  return out;
}

// A profiler started on its own, with the hrtime reading just before its
// host profile began: the origin for mapping its samples.
function startProfiler(name, extra = {}) {
  const options = { name, samplingIntervalMicroseconds: 1000, ...extra };
  const id = profiling.getOrCreateCpuProfiler(options);
  const origin = now();
  assert.strictEqual(profiling.startCpuProfiler(id), true);
  return { id, origin, intervalUs: options.samplingIntervalMicroseconds };
}

// The samples of the profile so far, as { t, traceId, spanId } with t on
// the hrtime clock; the next profile's origin is taken just before collect.
function collect(run) {
  const origin = now();
  const profile = profiling.collect(run.id);
  assert.ok(profile, 'collect gave a profile');
  const samples = mapSamples(profile, run.origin, run.intervalUs);
  run.origin = origin;
  return samples;
}

function stop(run) {
  const profile = profiling.stop(run.id);
  return profile ? mapSamples(profile, run.origin, run.intervalUs) : [];
}

// `afterGap`: a sample of the host's own work ("(program)", "(garbage
// collector)") with a gap of more than two intervals (at least 1 ms) between
// it and the last JavaScript sample, which by rule carries no ids: on a
// loaded or emulated machine the sampler thread is late now and then, and a
// collection that began in such a gap has none on all its samples.
function mapSamples(profile, origin, intervalUs) {
  const start = BigInt(profile.startTimeNanos);
  const gapNs = BigInt(Math.max(2 * intervalUs * 1000, 1_000_000));
  let broken = true;
  let last;
  return profile.stacktraces.map((s) => {
    const t = BigInt(s.timestamp) - start + origin;
    const f = s.stacktrace;
    const host = f.length === 1 && (f[0][1] === '(program)' || f[0][1] === '(garbage collector)');
    if (!host) broken = false;
    else if (last === undefined || t - last > gapNs) broken = true;
    last = t;
    return { t, traceId: s.traceId, spanId: s.spanId, afterGap: host && broken };
  });
}

// Times of one activation, read around its calls.  An activation ends when
// exitContext reads the clock, on entry: `to` is read just before the call,
// and `after` once it returned (the first exit of a profile files into
// fresh memory and may take a while, notably under a sanitizer).
function activation(context, trace, span, ms) {
  const from = now();
  profiling.enterContext(context, trace, span);
  spin(ms);
  const to = now();
  profiling.exitContext(context);
  return { from, to, after: now() };
}

const inside = (samples, w) => samples.filter((s) => s.t >= w.from + MARGIN && s.t <= w.to - MARGIN);
const outside = (samples, w) => samples.filter((s) => s.t < w.from - MARGIN || s.t > (w.after ?? w.to) + MARGIN);

function assertCarries(samples, trace, span, what) {
  const judged = samples.filter((s) => !s.afterGap);
  assert.ok(judged.length > 0, `${what}: no sample to judge`);
  for (const s of judged) {
    assert.ok(Buffer.isBuffer(s.traceId) && Buffer.isBuffer(s.spanId), `${what}: sample without ids`);
    assert.strictEqual(s.traceId.length, 16);
    assert.strictEqual(s.spanId.length, 8);
    assert.deepStrictEqual(s.traceId, decodeIds(trace), `${what}: traceId`);
    assert.deepStrictEqual(s.spanId, decodeIds(span), `${what}: spanId`);
  }
}

function assertBare(samples, what, { needSamples = true } = {}) {
  if (needSamples) assert.ok(samples.length > 0, `${what}: no sample to judge`);
  for (const s of samples) {
    assert.strictEqual(s.traceId, undefined, `${what}: sample carries a traceId`);
    assert.strictEqual(s.spanId, undefined, `${what}: sample carries a spanId`);
  }
}

test('with no profiler both functions return at once, touching no argument', () => {
  const script = `
    const { profiling } = require(${JSON.stringify(root)});
    const touched = [];
    const hostile = (name) => ({
      toString() { touched.push(name + '.toString'); throw new Error(name); },
      valueOf() { touched.push(name + '.valueOf'); throw new Error(name); },
    });
    const context = new Proxy({}, new Proxy({}, { get(_, trap) { touched.push('trap ' + String(trap)); } }));
    const results = [
      profiling.enterContext(context, hostile('trace'), hostile('span')),
      profiling.exitContext(context),
      profiling.enterContext(),
      profiling.exitContext(),
    ];
    process.stdout.write(JSON.stringify({ touched, results: results.map((r) => typeof r) }));
  `;
  assert.deepStrictEqual(nodeResult(script), {
    touched: [],
    results: ['undefined', 'undefined', 'undefined', 'undefined'],
  });
});

test('with profilers but none running, identifiers that are not strings are still converted', () => {
  profiling.getOrCreateCpuProfiler({ name: 'converted', samplingIntervalMicroseconds: 1000 });
  const calls = [];
  const id = (name, text) => ({ toString() { calls.push(name); return text; } });
  assert.strictEqual(profiling.enterContext({}, id('trace', TRACE), id('span', SPAN)), undefined);
  assert.strictEqual(profiling.enterContext({}, TRACE, id('span', SPAN)), undefined);
  assert.deepStrictEqual(calls, ['trace', 'span', 'span']);
});

test('samples inside an activation carry its ids, samples outside carry none', () => {
  const run = startProfiler('window');
  try {
    spin(60);
    const w = activation({}, TRACE, SPAN, 150);
    spin(60);
    const samples = collect(run);
    assertCarries(inside(samples, w), TRACE, SPAN, 'inside');
    assertBare(outside(samples, w), 'outside');
  } finally {
    stop(run);
  }
});

test('an activation left open across waits: the waiting and the host\'s work after it carry no ids', async () => {
  // A direct caller that enters once and keeps the context open while the
  // loop waits, then works again. The rules hold whether or not the host
  // samples the wait: (idle) samples carry no ids, and a (program) or GC
  // sample keeps ids only after JavaScript under the same ids.
  const id = profiling.start({ name: 'open-wait', samplingIntervalMicroseconds: 1000 });
  const ctx = {};
  function tracedWork() { spin(15); }
  let profile;
  try {
    profiling.enterContext(ctx, TRACE, SPAN);
    for (let i = 0; i < 6; i++) {
      tracedWork();
      await new Promise((resolve) => setTimeout(resolve, 40));
    }
    profiling.exitContext(ctx);
  } finally {
    profile = profiling.stop(id);
  }
  const kindOf = (s) => {
    const f = s.stacktrace;
    if (f.length === 1 && (f[0][1] === '(idle)')) return 'idle';
    if (f.length === 1 && (f[0][1] === '(program)' || f[0][1] === '(garbage collector)')) return 'host';
    return 'js';
  };
  const hex = (s) => (s.traceId ? s.traceId.toString('hex') : undefined);
  let work = 0;
  let workTagged = 0;
  let misplaced = 0;
  let lastNonHost;
  for (const s of profile.stacktraces) {
    const kind = kindOf(s);
    if (kind === 'idle') assert.equal(hex(s), undefined, 'an (idle) sample with ids');
    if (kind === 'host' && hex(s) !== undefined &&
        !(lastNonHost && kindOf(lastNonHost) === 'js' && hex(lastNonHost) === hex(s))) misplaced++;
    if (kind !== 'host') lastNonHost = s;
    if (s.stacktrace.some((f) => f[1] === 'tracedWork')) {
      work++;
      if (hex(s) === TRACE) workTagged++;
    }
  }
  // A raw sample the rate bound left out can stand between two kept ones.
  assert.ok(misplaced <= 1, `${misplaced} host samples with ids not after the span's JavaScript`);
  assert.ok(work >= 30, `${work} samples of the traced work`);
  assert.ok(workTagged >= work - 1, `${workTagged} of ${work} samples of the traced work with ids`);
});

test('nested activations on one object: the inner one wins while open, exits are LIFO', () => {
  const run = startProfiler('nested');
  try {
    const ctx = {};
    const outer = ['11111111111111111111111111111111', '1111111111111111'];
    const inner = ['22222222222222222222222222222222', '2222222222222222'];
    const a = now();
    profiling.enterContext(ctx, ...outer);
    spin(60);
    const b = now();
    profiling.enterContext(ctx, ...inner);
    spin(60);
    const c = now();
    profiling.exitContext(ctx); // ends the inner one
    spin(60);
    const d = now();
    profiling.exitContext(ctx); // ends the outer one
    spin(60);
    const e = now();
    const samples = collect(run);
    assertCarries(inside(samples, { from: a, to: b }), ...outer, 'outer before inner');
    assertCarries(inside(samples, { from: b, to: c }), ...inner, 'inner');
    assertCarries(inside(samples, { from: c, to: d }), ...outer, 'outer after inner');
    assertBare(inside(samples, { from: d, to: e }), 'after both');
    // A third exit on the emptied object is a no-op.
    profiling.exitContext(ctx);
    spin(40);
    assertBare(collect(run), 'after an extra exit');
  } finally {
    stop(run);
  }
});

test('identifier cases: which are recorded, and the bytes they decode to', () => {
  const hex31 = TRACE.slice(0, 31);
  const stringWrapped = new String(TRACE); // eslint-disable-line no-new-wrappers
  const cases = [
    { name: 'lower-case hex', trace: TRACE, span: SPAN, recorded: true },
    { name: 'capital hex decodes like lower case', trace: TRACE.toUpperCase(), span: SPAN.toUpperCase(), recorded: true },
    { name: 'trace of 31 characters', trace: hex31, span: SPAN, recorded: false },
    { name: 'trace of 33 characters', trace: TRACE + 'a', span: SPAN, recorded: false },
    { name: 'trace of 32 zeros', trace: '0'.repeat(32), span: SPAN, recorded: false },
    { name: 'trace of 31 zeros and a one', trace: '0'.repeat(31) + '1', span: SPAN, recorded: true },
    { name: 'trace with a 2-byte character (33 bytes)', trace: hex31 + '\u00e9', span: SPAN, recorded: false },
    { name: 'trace with a lone surrogate (34 bytes)', trace: hex31 + '\ud800', span: SPAN, recorded: false },
    // Fewer characters than bytes: read through UTF-8, recorded at 32 bytes.
    { name: 'trace of 31 characters, one of 2 bytes (32 bytes)', trace: TRACE.slice(0, 30) + '\u00e9', span: SPAN, recorded: true },
    { name: 'trace of 30 characters, one of 3 bytes (32 bytes)', trace: TRACE.slice(0, 29) + '\u20ac', span: SPAN, recorded: true },
    // ASCII text held in the engine's two-byte form (a slice of a two-byte string).
    { name: 'ASCII trace in two-byte form', trace: (TRACE + '\u20ac').slice(0, 32), span: (SPAN + '\u20ac').slice(0, 16), recorded: true },
    { name: 'span of 16 Latin-1 characters (one-byte form, 17 bytes)', trace: TRACE, span: SPAN.slice(1) + '\u00e9', recorded: false },
    { name: 'non-hex trace letters', trace: 'g1'.repeat(16), span: 'zz1gG1xyzzyxwv00', recorded: true },
    { name: 'span of 15 characters', trace: TRACE, span: SPAN.slice(1), recorded: false },
    { name: 'span of 17 characters', trace: TRACE, span: SPAN + '1', recorded: false },
    { name: 'span of 16 zeros', trace: TRACE, span: '0'.repeat(16), recorded: false },
    { name: 'span with only its first half zero', trace: TRACE, span: '0000000089abcdef', recorded: true },
    {
      name: 'BigInt trace and number span, by ToString',
      trace: 12345678901234567890123456789012n,
      span: 1234567890123456,
      text: ['12345678901234567890123456789012', '1234567890123456'],
      recorded: true,
    },
    {
      name: 'objects with toString, and a String wrapper',
      trace: stringWrapped,
      span: { toString: () => SPAN },
      text: [TRACE, SPAN],
      recorded: true,
    },
    { name: 'missing span (reads "undefined")', trace: TRACE, span: undefined, recorded: false },
    { name: 'number trace', trace: 1, span: SPAN, recorded: false },
  ];
  const run = startProfiler('identifiers');
  try {
    spin(10);
    const windows = cases.map((c) => activation({}, c.trace, c.span, 40));
    spin(10);
    const samples = collect(run);
    cases.forEach((c, i) => {
      const got = inside(samples, windows[i]);
      if (c.recorded) {
        const [trace, span] = c.text || [c.trace, c.span];
        assertCarries(got, trace, span, c.name);
      } else {
        assertBare(got, c.name);
      }
    });
  } finally {
    stop(run);
  }
});

test('two running profilers both record the activation', () => {
  const first = startProfiler('both-a');
  const second = startProfiler('both-b');
  try {
    spin(30);
    const w = activation({}, TRACE, SPAN, 100);
    spin(30);
    for (const run of [first, second]) {
      const samples = collect(run);
      assertCarries(inside(samples, w), TRACE, SPAN, `profiler ${run.id} inside`);
      assertBare(outside(samples, w), `profiler ${run.id} outside`);
    }
  } finally {
    stop(first);
    stop(second);
  }
});

test('a profiler that is not running records nothing', () => {
  // The control runs throughout and shows that the calls were recorded there.
  const control = startProfiler('idle-control');
  const idleId = profiling.getOrCreateCpuProfiler({ name: 'idle', samplingIntervalMicroseconds: 1000 });
  try {
    const fresh = {};
    const from = now();
    profiling.enterContext(fresh, TRACE, SPAN); // idle was never started
    // Started with no reset in between: an activation pushed while idle
    // would be popped and filed by the exit below.
    const idle = { id: idleId, origin: now(), intervalUs: 1000 };
    assert.strictEqual(profiling.startCpuProfiler(idleId), true);
    spin(80);
    const to = now();
    profiling.exitContext(fresh);
    spin(20);
    assertBare(stop(idle), 'never started');

    // Stopped again: entered while stopped, exited after a new start.
    const stopped = {};
    profiling.enterContext(stopped, TRACE, SPAN);
    idle.origin = now();
    assert.strictEqual(profiling.startCpuProfiler(idleId), true);
    spin(80);
    profiling.exitContext(stopped);
    spin(20);
    assertBare(stop(idle), 'stopped');

    assertCarries(inside(collect(control), { from, to }), TRACE, SPAN, 'control');
  } finally {
    stop(control);
    profiling.stop(idleId);
  }
});

test('an activation open at a collect covers the samples up to it, is dropped with it, and its exit does nothing', () => {
  const run = startProfiler('across');
  try {
    const ctx = {};
    const from = now();
    profiling.enterContext(ctx, TRACE, SPAN);
    spin(60);
    const to = now();
    // Still open at the cut: it covers the samples until then.
    assertCarries(inside(collect(run), { from, to }), TRACE, SPAN, 'profile with the open activation');

    const other = ['abcdefabcdefabcdefabcdefabcdefab', 'abcdefabcdefabcd'];
    const w = activation(ctx, ...other, 60); // only this one is on the stack
    spin(60);
    const a = now();
    profiling.exitContext(ctx); // would end the dropped one if it had survived
    spin(60);
    const b = now();
    const samples = collect(run);
    assertCarries(inside(samples, w), ...other, 'the activation entered after collect');
    assertBare(inside(samples, { from: w.after, to: a }), 'between the exits');
    assertBare(inside(samples, { from: a, to: b }), 'after the extra exit');
  } finally {
    stop(run);
  }
});

test('past the cap of open activations, the exits of the dropped enters are dropped too', () => {
  // One object holds 1,048,576 open activations; the enters past them are
  // dropped, and so must be the exits that pair with them: after 1.5 M
  // enters and 0.5 M exits the innermost open activation is level 999,999.
  const run = startProfiler('cap');
  try {
    const ctx = {};
    const level = (n) => [traceIdOf(n + 1), spanIdOf(n + 1)];
    const [trace, span] = level(123);
    for (let n = 0; n < 1500000; n++) {
      if (n === 999998 || n === 999999) profiling.enterContext(ctx, ...level(n));
      else profiling.enterContext(ctx, trace, span);
    }
    for (let n = 0; n < 500000; n++) profiling.exitContext(ctx);
    const a = now();
    spin(60);
    const b = now();
    profiling.exitContext(ctx); // ends level 999,999
    spin(60);
    const c = now();
    profiling.exitContext(ctx); // ends level 999,998
    const samples = collect(run);
    assertCarries(inside(samples, { from: a, to: b }), ...level(999999), 'innermost');
    assertCarries(inside(samples, { from: b, to: c }), ...level(999998), 'the one below');
  } finally {
    stop(run);
  }
});

test('a first argument that is not an object records nothing and throws nothing', () => {
  const run = startProfiler('non-object');
  try {
    const values = [
      ['number', 1],
      ['string', 'context'],
      ['undefined', undefined],
      ['null', null],
      ['boolean', true],
      ['bigint', 1n],
      ['symbol', Symbol('context')],
    ];
    spin(10);
    const windows = values.map(([, v]) => {
      const from = now();
      assert.strictEqual(profiling.enterContext(v, TRACE, SPAN), undefined);
      spin(40);
      assert.strictEqual(profiling.exitContext(v), undefined);
      return { from, to: now() };
    });
    // Missing altogether.
    const from = now();
    assert.strictEqual(profiling.enterContext(), undefined);
    spin(40);
    assert.strictEqual(profiling.exitContext(), undefined);
    windows.push({ from, to: now() });
    const samples = collect(run);
    windows.forEach((w, i) => assertBare(inside(samples, w), (values[i] || ['missing'])[0]));
  } finally {
    stop(run);
  }
});

// The add-on times activations with its own clock (the processor's counter
// where the kernel's monotonic clock runs on it) and the host stamps samples
// with the system's: the two must agree far more closely than the margins
// above ask for.  Short activations and gaps, each judged 2 ms from its
// edges, after a run-in long enough for the counter's rate to be measured.
// (The margin is mostly for the mapping of sample times, which rests on a
// clock reading just before collect.)
test('activation edges agree with the host sample times to within a few milliseconds', () => {
  const id = profiling.getOrCreateCpuProfiler({ name: 'edges', samplingIntervalMicroseconds: 250 });
  const run = { id, origin: now(), intervalUs: 250 };
  assert.strictEqual(profiling.startCpuProfiler(id), true);
  const margin = 2_000_000n;
  try {
    const ctx = {};
    for (let i = 0; i < 20; i++) {
      profiling.enterContext(ctx, TRACE, SPAN);
      spin(5);
      profiling.exitContext(ctx);
    }
    collect(run);
    const windows = [];
    const gaps = [];
    for (let i = 0; i < 25; i++) {
      const from = now();
      profiling.enterContext(ctx, TRACE, SPAN);
      spin(6);
      const to = now();
      profiling.exitContext(ctx);
      const after = now();
      windows.push({ from: from + margin, to: to - margin });
      spin(6);
      gaps.push({ from: after + margin, to: now() - margin });
    }
    const samples = collect(run);
    const within = (w) => samples.filter((s) => s.t >= w.from && s.t <= w.to);
    const insideSamples = windows.flatMap(within);
    const gapSamples = gaps.flatMap(within);
    assertCarries(insideSamples, TRACE, SPAN, 'inside the short activations');
    assertBare(gapSamples, 'in the gaps between them');
  } finally {
    stop(run);
  }
});
