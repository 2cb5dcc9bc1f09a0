'use strict';

// Memory stays bounded whatever the caller does for however long: each case
// runs in a fresh child that reports the address space (VmSize) and
// resident memory (VmRSS) the kernel counts for it.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { lastJson, runNode, runSync } = require('./support');

const root = path.resolve(__dirname, '..', '..');
const MiB = 2 ** 20;

const PRELUDE = `
  'use strict';
  const { profiling } = require(${JSON.stringify(root)});
  const status = () => {
    const s = require('node:fs').readFileSync('/proc/self/status', 'utf8');
    const kb = (key) => Number(new RegExp(key + ':\\\\s+(\\\\d+)').exec(s)[1]) * 1024;
    return { vm: kb('VmSize'), rss: kb('VmRSS') };
  };
  const out = (v) => process.stdout.write(JSON.stringify(v) + '\\n');
  const TRACE = '0123456789abcdef0123456789abcdef';
  const SPAN = '0123456789abcdef';
`;

function runChild(body, { shell } = {}) {
  const script = PRELUDE + body;
  const res = shell
    ? runSync('/bin/sh', ['-c', `${shell} && exec "$0" -e "$1"`, process.execPath, script])
    : runNode(script);
  return lastJson(res);
}

test('a context entered a million times without an exit stops growing', { skip: process.platform !== 'linux' }, () => {
  // Past 1,048,576 open activations the context's further entries are
  // dropped.  Each must cost no memory (each once reserved a fresh 64 MiB
  // chunk); the bound leaves room for the host's own growth.
  const r = runChild(`
    const id = profiling.start({ name: 'leaky', samplingIntervalMicroseconds: 10000 });
    const ctx = {};
    for (let i = 0; i < 1100000; i++) profiling.enterContext(ctx, TRACE, SPAN);
    const before = status();
    for (let i = 0; i < 2000; i++) profiling.enterContext(ctx, TRACE, SPAN);
    const after = status();
    // The open activations still end, and the profiler still collects.
    for (let i = 0; i < 10; i++) profiling.exitContext(ctx);
    const profile = profiling.stop(id);
    out({ before, after, collected: profile !== null });
  `);
  assert.ok(r.after.vm - r.before.vm < 256 * MiB, `address space grew by ${(r.after.vm - r.before.vm) / MiB} MiB`);
  assert.ok(r.after.rss - r.before.rss < 64 * MiB, `resident memory grew by ${(r.after.rss - r.before.rss) / MiB} MiB`);
  assert.equal(r.collected, true);
});

// AddressSanitizer reserves terabytes of shadow memory: no address-space
// limit can be set under it.
const noLimit = process.platform !== 'linux' || Boolean(process.env.SPANPROF_SANITIZED);

test('idle profilers reserve no arena memory, also under an address-space limit', { skip: noLimit }, () => {
  // Every profiler once reserved a 64 MiB chunk at creation: a few hundred
  // idle ones ran the process out of address space under ulimit -v and the
  // host aborted.  The limit leaves the child 2 GiB above what a Node.js
  // process (this one) has mapped.
  const ownVm = Number(/VmSize:\s+(\d+)/.exec(require('node:fs').readFileSync('/proc/self/status', 'utf8'))[1]);
  const limitKb = ownVm + 2 * 1024 * 1024;
  const r = runChild(`
    const before = status();
    const ids = [];
    for (let i = 0; i < 400; i++) {
      ids.push(profiling.getOrCreateCpuProfiler({ name: 'idle' + i, samplingIntervalMicroseconds: 1000 }));
    }
    const idle = status();
    // Started and stopped without a single context: still nothing recorded.
    for (const id of ids.slice(0, 5)) {
      profiling.startCpuProfiler(id);
      profiling.stop(id);
    }
    // The host still has room for real work, and one profiler that records
    // gets its memory.
    const big = [];
    for (let i = 0; i < 50; i++) big.push(Buffer.alloc(4 << 20, 1));
    const id = profiling.start({ name: 'recording', samplingIntervalMicroseconds: 1000 });
    const ctx = {};
    for (let i = 0; i < 100; i++) {
      profiling.enterContext(ctx, TRACE, SPAN);
      profiling.exitContext(ctx);
    }
    const profile = profiling.stop(id);
    out({ before, idle, collected: profile !== null, count: ids.length });
  `, { shell: `ulimit -v ${limitKb}` });
  assert.equal(r.count, 400);
  assert.ok(r.idle.vm - r.before.vm < 64 * MiB, `400 idle profilers took ${(r.idle.vm - r.before.vm) / MiB} MiB of address space`);
  assert.equal(r.collected, true);
});
