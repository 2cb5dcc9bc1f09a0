'use strict';

// The files of spanprof/pprof as `go tool pprof` reads them: the busy
// functions of a real CPU profile at the top, one trace's samples kept by a
// tag filter, and successive incremental heap profiles added up. CI installs
// Go and never skips these; elsewhere they skip when `go` is missing.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { goPprof, goSkip, goTopRows: topRows } = require('./support');

const { profiling } = require('../..');
const { cpuProfileToPprof, heapProfileToPprof, encode, encodeSync } = require('../../lib/pprof');

const skip = goSkip();

const TRACE_A = '4bf92f3577b34da6a3ce929d0e0e4736';
const TRACE_B = 'ab000000000000000000000000000001';

function goBusyInTraceA(ms) {
  const end = Date.now() + ms;
  let x = 0;
  while (Date.now() < end) x += Math.sqrt(x + 1);
  return x;
}

function goBusyInTraceB(ms) {
  const end = Date.now() + ms;
  let x = 0;
  while (Date.now() < end) x += Math.sqrt(x + 2);
  return x;
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'spanprof-pprof-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

const pprof = (...args) => goPprof(dir, args).stdout;

test('go tool pprof reads the CPU profile: busy functions on top, one trace by its tag', { skip }, async () => {
  const id = profiling.start({ name: 'pprof-go', samplingIntervalMicroseconds: 1000 });
  const a = {};
  const b = {};
  for (let i = 0; i < 10; i++) {
    profiling.enterContext(a, TRACE_A, '00000000000000a1');
    goBusyInTraceA(20);
    profiling.exitContext(a);
    profiling.enterContext(b, TRACE_B, '00000000000000b1');
    goBusyInTraceB(20);
    profiling.exitContext(b);
  }
  const file = path.join(dir, 'cpu.pb.gz');
  fs.writeFileSync(file, await encode(cpuProfileToPprof(profiling.stop(id), { samplingIntervalMicroseconds: 1000 })));

  const all = topRows(pprof('-top', file));
  assert.ok(all.length > 0, 'rows in -top');
  assert.ok(['goBusyInTraceA', 'goBusyInTraceB'].includes(all[0].name), `top row: ${all[0].name}`);
  for (const name of ['goBusyInTraceA', 'goBusyInTraceB']) {
    assert.ok(all.some((r) => r.name === name && r.flat > 0), `${name} in -top`);
  }

  for (const [trace, own, other] of [
    [TRACE_A, 'goBusyInTraceA', 'goBusyInTraceB'],
    [TRACE_B, 'goBusyInTraceB', 'goBusyInTraceA'],
  ]) {
    const rows = topRows(pprof('-top', `-tagfocus=trace_id=${trace}`, file));
    assert.equal(rows[0] && rows[0].name, own, `trace ${trace}`);
    assert.ok(!rows.some((r) => r.name === other), `${other} is not in trace ${trace}`);
  }
});

test('go tool pprof shows CPU by default and waiting only under -sample_index=wall', { skip }, async () => {
  const id = profiling.start({ name: 'pprof-go-idle', samplingIntervalMicroseconds: 1000 });
  for (let i = 0; i < 4; i++) {
    goBusyInTraceA(30);
    await new Promise((resolve) => setTimeout(resolve, 60));
  }
  const file = path.join(dir, 'cpu-idle.pb.gz');
  fs.writeFileSync(file, await encode(cpuProfileToPprof(profiling.stop(id), { samplingIntervalMicroseconds: 1000 })));

  const total = (output) => Number(/of ([\d.]+)ms total/.exec(output)[1]);
  const cpu = pprof('-top', file);
  assert.match(cpu, /^Type: cpu$/m);
  const cpuRows = topRows(cpu);
  assert.ok(total(cpu) > 0, cpu);
  assert.ok(!cpuRows.some((r) => r.name === '(idle)' && r.flat > 0), `no CPU while idle:\n${cpu}`);

  const wall = pprof('-top', '-sample_index=wall', file);
  assert.match(wall, /^Type: wall$/m);
  const idle = topRows(wall).find((r) => r.name === '(idle)');
  assert.ok(idle && idle.flat > 0, `the waiting shows as wall time:\n${wall}`);
  assert.ok(total(wall) + 1 >= total(cpu) + idle.flat, `wall ${total(wall)} = cpu ${total(cpu)} + idle ${idle.flat}`);
});

test('go tool pprof adds up successive incremental heap profiles', { skip }, async () => {
  const keep = [];
  function goAllocate(n) {
    for (let i = 0; i < n; i++) keep.push({ i, s: `v${i}` });
  }
  profiling.startMemoryProfiling({ sampleIntervalBytes: 4096 });
  const files = [];
  let bytes = 0;
  for (let round = 0; round < 2; round++) {
    goAllocate(20000);
    const heap = profiling.collectHeapProfile();
    assert.ok(heap.samples.length > 0, `round ${round}`);
    for (const s of heap.samples) bytes += s.size;
    const file = path.join(dir, `heap-${round}.pb.gz`);
    fs.writeFileSync(file, await encode(heapProfileToPprof(heap)));
    files.push(file);
  }
  profiling.stopMemoryProfiling();
  keep.length = 0;

  const output = pprof('-top', '-unit=B', ...files);
  const total = /of (\d+)B total/.exec(output);
  assert.ok(total, output);
  assert.equal(Number(total[1]), bytes);
  assert.ok(topRows(output).some((r) => r.name === 'goAllocate'), 'the allocating function');
});

// The samples of `-raw`: values, and the stack as function names, innermost
// first.
function rawSamples(output) {
  const [head, rest] = output.split(/^Locations$/m);
  const names = new Map();
  for (const line of rest.split(/^Mappings$/m)[0].split('\n')) {
    // "     4: 0x0 M=1 name file:line s=start"; names may hold spaces.
    const m = /^\s*(\d+): 0x[0-9a-f]+ M=\d+ (.+) \S+:\d+ s=\d+/.exec(line);
    if (m) names.set(m[1], m[2]);
  }
  const samples = [];
  for (const line of head.split(/^Samples:$/m)[1].split('\n')) {
    const m = /^\s*(\d+)\s+(\d+)\s+(\d+):((?: \d+)*)\s*$/.exec(line);
    if (m) samples.push({ values: [m[1], m[2], m[3]].map(BigInt), stack: m[4].trim().split(' ').map((id) => names.get(id)) });
  }
  return samples;
}

test('go tool pprof -raw: each sample stands for the time since the one before it', { skip }, () => {
  const MS = 1000000;
  const START = 1767225600000000000n;
  const at = (ms) => String(START + BigInt(Math.round(ms * MS)));
  const f = (name, line = 1) => ['/srv/app.js', name, line, 1];
  const IDLE = ['unknown', '(idle)', 0, 0];
  const s = (ms, stacktrace) => ({ timestamp: at(ms), stacktrace });
  // Each case: the samples, the interval given (µs), and per innermost
  // function [samples, wall, CPU], times in ms (or, as bigints, in ns).
  const cases = [
    {
      name: 'the first sample stands for the time since the start, the others since the sample before',
      samples: [s(3, [f('a')]), s(4, [f('b'), f('a')]), s(6, [f('a')])],
      interval: 1000,
      want: { a: [2, 5, 5], b: [1, 1, 1] },
    },
    {
      name: 'a sample while the loop waited is wall time, not CPU',
      samples: [s(1, [f('a')]), s(2, [IDLE]), s(3, [IDLE]), s(4, [f('a')])],
      interval: 1000,
      want: { a: [2, 2, 2], '(idle)': [2, 2, 0] },
    },
    {
      // The loop blocked the profiling signal while it waited: no samples
      // for 500 ms, then one as it woke up.
      name: 'a gap in the samples: the sample after it stands for 20 ms at most, (idle) for the rest',
      samples: [s(1, [f('a')]), s(2, [f('a')]), s(502, [f('onTimer')]), s(503, [f('onTimer')])],
      interval: 1000,
      want: { a: [2, 2, 2], onTimer: [2, 21, 21], '(idle)': [0, 480, 0] },
    },
    {
      name: 'in a profile whose every sample is traced (kept to filtered traces), a gap gives no (idle) time and a sample one interval at most',
      samples: [s(1, [f('a')]), s(2, [f('a')]), s(502, [f('b')])].map((x) => ({ ...x, traceId: Buffer.alloc(16, 1), spanId: Buffer.alloc(8, 2) })),
      interval: 1000,
      want: { a: [2, 2, 2], b: [1, 1, 1] },
      partial: true,
    },
    {
      name: 'at 10 ms a sample stands for up to 4 intervals',
      samples: [s(10, [f('a')]), s(20, [f('a')]), s(70, [f('b')]), s(200, [IDLE])],
      interval: 10000,
      want: { a: [2, 20, 20], b: [1, 40, 40], '(idle)': [1, 140, 0] },
    },
    {
      name: 'out of order: each sample stands for the time since the one before it in time',
      samples: [s(3, [f('c')]), s(1, [f('a')]), s(2, [f('b')]), s(7, [f('d')])],
      interval: 1000,
      want: { a: [1, 1, 1], b: [1, 1, 1], c: [1, 1, 1], d: [1, 4, 4] },
    },
    {
      name: 'a sample at the instant of the one before, or before the start, stands for no time',
      samples: [s(-5, [f('early')]), s(1, [f('a')]), s(1, [f('b')]), s(-2, [f('early')]), s(2, [f('a')])],
      interval: 1000,
      want: { early: [2, 0, 0], a: [2, 2, 2], b: [1, 0, 0] },
    },
    ...[10, 1000, 100000].map((interval) => ({
      name: `an interval of ${interval} µs given for samples 1 ms apart scales no total`,
      samples: Array.from({ length: 30 }, (_, i) => s(i + 1, [f(i % 3 ? 'a' : 'b')])),
      interval,
      want: { a: [20, 20, 20], b: [10, 10, 10] },
    })),
    {
      name: 'times past 2^53 ns stay exact',
      samples: [s(1, [f('a')]), { timestamp: String(START + 2n ** 54n + 3n), stacktrace: [f('b')] }],
      interval: 1000,
      want: { a: [1, 1, 1], b: [1, 20, 20], '(idle)': [0, 2n ** 54n + 3n - 21n * BigInt(MS), 0] },
    },
    {
      name: 'samples without times (all at the start): one interval each',
      samples: [s(0, [f('a')]), s(0, [f('a')]), s(0, [IDLE])],
      interval: 2000,
      want: { a: [2, 4, 4], '(idle)': [1, 2, 0] },
    },
  ];
  for (const c of cases) {
    const profile = cpuProfileToPprof({ startTimeNanos: String(START), stacktraces: c.samples }, { samplingIntervalMicroseconds: c.interval });
    const file = path.join(dir, 'times.pb.gz');
    fs.writeFileSync(file, encodeSync(profile));
    const output = pprof('-raw', file);
    assert.match(output, new RegExp(`^Period: ${c.interval * 1000}$`, 'm'), c.name);
    const got = {};
    for (const { values, stack } of rawSamples(output)) {
      const sums = got[stack[0]] || (got[stack[0]] = [0n, 0n, 0n]);
      values.forEach((v, i) => { sums[i] += v; });
    }
    const ns = (v, i) => (typeof v === 'bigint' ? v : i === 0 ? BigInt(v) : BigInt(Math.round(v * MS)));
    const want = Object.fromEntries(Object.entries(c.want).map(([name, v]) => [name, v.map(ns)]));
    assert.deepEqual(got, want, `${c.name}\n${output}`);
    const wall = Object.values(got).reduce((sum, v) => sum + v[1], 0n);
    const last = c.samples.reduce((latest, x) => (BigInt(x.timestamp) > latest ? BigInt(x.timestamp) : latest), START);
    if (last > START && !c.partial) assert.equal(wall, last - START, `${c.name}: the wall total is the recorded time`);
  }
});

test('go tool pprof -top tells nameless functions and functions of one name apart, CPU and heap', { skip }, async () => {
  // Two modules, each with two nameless functions and one named `work`.
  const modules = ['routes', 'jobs'].map((name) => {
    const file = path.join(dir, `${name}.js`);
    fs.writeFileSync(file, [
      "'use strict';",
      'const spin = (ms) => { const end = Date.now() + ms; let x = 0; while (Date.now() < end) x += Math.sqrt(x + 1); return x; };',
      'const keep = [];',
      'const fns = [];',
      'fns.push((ms) => { keep.push(new Array(2000).fill(ms)); return spin(ms); });',
      'fns.push(function (ms) { keep.push(new Array(2000).fill(ms)); return spin(ms); });',
      'fns.work = function work(ms) { keep.push(new Array(2000).fill(ms)); return spin(ms); };',
      'fns.keep = keep;',
      'module.exports = fns;',
      '',
    ].join('\n'));
    return { file, fns: require(file) };
  });
  // The nameless functions: their file and line (V8 gives the column).
  const places = modules.flatMap(({ file }) => [`${file}:5`, `${file}:6`]);
  const nameless = (rows) => rows.map((name) => /^anonymous \((.+?:\d+)(?::(\d+))?\)$/.exec(name)).filter(Boolean);

  const id = profiling.start({ name: 'pprof-go-names', samplingIntervalMicroseconds: 1000 });
  profiling.startMemoryProfiling({ sampleIntervalBytes: 1024 });
  for (let round = 0; round < 4; round++) {
    for (const { fns } of modules) {
      fns[0](15);
      fns[1](15);
      fns.work(15);
    }
  }
  const heap = profiling.collectHeapProfile();
  profiling.stopMemoryProfiling();
  const cpuFile = path.join(dir, 'names.pb.gz');
  fs.writeFileSync(cpuFile, await encode(cpuProfileToPprof(profiling.stop(id), { samplingIntervalMicroseconds: 1000 })));
  const heapFile = path.join(dir, 'names-heap.pb.gz');
  fs.writeFileSync(heapFile, await encode(heapProfileToPprof(heap)));
  for (const { fns } of modules) fns.keep.length = 0;

  // One row each, named by its file, line and column.
  const cpuRows = topRows(pprof('-top', '-nodecount=1000', cpuFile)).map((r) => r.name);
  const cpuNameless = nameless(cpuRows);
  for (const place of places) {
    const rows = cpuNameless.filter((m) => m[1] === place);
    assert.equal(rows.length, 1, `${place} in\n${cpuRows.join('\n')}`);
    assert.ok(Number(rows[0][2]) > 0, rows[0][0]);
  }
  for (const { file } of modules) {
    assert.ok(cpuRows.some((name) => name.startsWith(`work (${file}:7:`)), `work of ${file} in\n${cpuRows.join('\n')}`);
  }
  assert.ok(!cpuRows.includes('anonymous') && !cpuRows.includes('work'), cpuRows.join('\n'));

  // Heap frames carry lines, not columns.
  const heapRows = topRows(pprof('-top', '-nodecount=1000', heapFile)).map((r) => r.name);
  for (const place of places) assert.ok(heapRows.includes(`anonymous (${place})`), `${place} in\n${heapRows.join('\n')}`);
  for (const { file } of modules) assert.ok(heapRows.includes(`work (${file}:7)`), `work of ${file} in\n${heapRows.join('\n')}`);
});
