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
const { goPprof, goSkip } = require('./support');

const { profiling } = require('../..');
const { cpuProfileToPprof, heapProfileToPprof, encode } = require('../../lib/pprof');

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

// The rows of `-top`: flat value and function name, in the listed order.
function topRows(output) {
  const rows = [];
  for (const line of output.split('\n')) {
    const m = /^\s*([\d.]+)\w*\s+[\d.]+%\s+[\d.]+%\s+[\d.]+\w*\s+[\d.]+%\s+(.+)$/.exec(line);
    if (m) rows.push({ flat: Number(m[1]), name: m[2].trim() });
  }
  return rows;
}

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
