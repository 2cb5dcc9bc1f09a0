'use strict';

// ns per enterContext + exitContext pair, and C-heap allocations per pair,
// for several profiler set-ups, next to an almost empty native call pair
// measured in the same run under the same set-up.
//
//   node bench/context_pair.js [pairsPerRound] [rounds] [samplingIntervalMicroseconds]
//
// The empty pair is two exitContext(1) calls: a non-object first argument
// returns right after one type test, so this is the cost of two calls into
// the add-on.  Every
// round is timed alone; all running profilers are collected between rounds
// (not timed), so the arenas are rewound as in a long-running process.
//
// Allocations are counted in a child process that runs with a small
// LD_PRELOAD shim (built here with cc) counting the main thread's
// malloc/calloc/realloc/memalign calls; the child reads the count through
// getenv of a magic name.  A call known to allocate (removeTraceIdFilter with
// a 2000-character identifier) is the positive control.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { timeNs, upperMedian: median } = require('./fixtures.js');

const { profiling } = require('..');

const PAIRS = Number(process.argv[2]) || 200000;
const ROUNDS = Number(process.argv[3]) || 9;
const INTERVAL = Number(process.argv[4]) || 10000;
const TRACE = '0123456789abcdef0123456789abcdef';
const SPAN = 'fedcba9876543210';
const COUNT_NAME = '__SPANPROF_MALLOC_COUNT__';
const STOPPED = 10000;

const profilers = {};
function profiler(name, onlyFilteredStacktraces) {
  if (!(name in profilers)) {
    profilers[name] = profiling.getOrCreateCpuProfiler({
      name, samplingIntervalMicroseconds: INTERVAL, onlyFilteredStacktraces,
    });
    if (onlyFilteredStacktraces) profiling.addTraceIdFilter(profilers[name], TRACE);
  }
  return profilers[name];
}

// Set-ups in the order they are run: the registry only ever grows.
const setups = [
  { label: 'no profiler in the registry', running: [] },
  { label: '0 running (1 stopped)', running: [], create: [['p0', false]] },
  { label: '1 running', running: [['p0', false]] },
  { label: '4 running', running: [['p0', false], ['p1', false], ['p2', false], ['p3', false]] },
  { label: '1 running, filtered, admitted', running: [['f0', true]] },
  { label: '1 running, filtered, not admitted', running: [['f0', true]], trace: 'abcdefabcdefabcdefabcdefabcdefab' },
  { label: '4 running, filtered, admitted', running: [['f0', true], ['f1', true], ['f2', true], ['f3', true]] },
  // Stopped profilers are never walked: these two match "0 running" and
  // "1 running" above.
  { label: '0 running (10,000 stopped)', running: [], stopped: STOPPED },
  { label: '1 running + 10,000 stopped', running: [['p0', false]] },
];

function enterExit(n, ctx, trace) {
  for (let i = 0; i < n; i++) {
    profiling.enterContext(ctx, trace, SPAN);
    profiling.exitContext(ctx);
  }
}

function emptyPair(n) {
  for (let i = 0; i < n; i++) {
    profiling.exitContext(1);
    profiling.exitContext(1);
  }
}

function largeIdentifier(n, id, text) {
  for (let i = 0; i < n; i++) profiling.removeTraceIdFilter(id, text);
}

function applySetup(setup) {
  for (const [name, filtered] of setup.create || []) profiler(name, filtered);
  for (let i = 0; i < (setup.stopped || 0); i++) profiler(`stopped${i}`, false);
  const ids = setup.running.map(([name, filtered]) => profiler(name, filtered));
  for (const id of ids) profiling.startCpuProfiler(id);
  return ids;
}

function collectAll(ids) {
  for (const id of ids) profiling.collect(id);
}

function stopAll(ids) {
  for (const id of ids) profiling.stop(id);
}

// --- child: allocations per pair -------------------------------------------
function countMain() {
  const count = () => Number(process.env[COUNT_NAME]);
  if (!Number.isFinite(count())) throw new Error('allocation counter not reachable');
  const n = PAIRS;
  const measure = (fn) => {
    fn(20000); // warm up (first table insert, compilation)
    const before = count();
    fn(n);
    return (count() - before) / n;
  };
  const rows = [];
  const ctx = {};
  for (const setup of setups) {
    const ids = applySetup(setup);
    rows.push({
      pair: measure((k) => enterExit(k, ctx, setup.trace || TRACE)),
      empty: measure(emptyPair),
    });
    stopAll(ids);
  }
  const id = profiler('p0', false);
  const control = measure((k) => largeIdentifier(k, id, 'a'.repeat(2000)));
  process.stdout.write(JSON.stringify({ rows, control }));
}

const SHIM = `
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
static void *(*realMalloc)(size_t);
static void *(*realCalloc)(size_t, size_t);
static void *(*realRealloc)(void *, size_t);
static void *(*realMemalign)(size_t, size_t);
static int (*realPosixMemalign)(void **, size_t, size_t);
static void *(*realAlignedAlloc)(size_t, size_t);
static void (*realFree)(void *);
static char *(*realGetenv)(const char *);
static __thread unsigned long long counted __attribute__((tls_model("initial-exec")));
static char boot[1 << 16];
static size_t bootUsed;
static int resolving;
static void resolve(void) {
  if (realMalloc || resolving) return;
  resolving = 1;
  realCalloc = dlsym(RTLD_NEXT, "calloc");
  realRealloc = dlsym(RTLD_NEXT, "realloc");
  realMemalign = dlsym(RTLD_NEXT, "memalign");
  realPosixMemalign = dlsym(RTLD_NEXT, "posix_memalign");
  realAlignedAlloc = dlsym(RTLD_NEXT, "aligned_alloc");
  realFree = dlsym(RTLD_NEXT, "free");
  realGetenv = dlsym(RTLD_NEXT, "getenv");
  realMalloc = dlsym(RTLD_NEXT, "malloc");
  resolving = 0;
}
static void *bootAlloc(size_t n) {
  size_t at = (bootUsed + 15) & ~(size_t)15;
  if (at + n > sizeof boot) return NULL;
  bootUsed = at + n;
  return boot + at;
}
static int isBoot(void *p) { return (char *)p >= boot && (char *)p < boot + sizeof boot; }
void *malloc(size_t n) { resolve(); if (!realMalloc) return bootAlloc(n); counted++; return realMalloc(n); }
void *calloc(size_t a, size_t b) { resolve(); if (!realCalloc) return bootAlloc(a * b); counted++; return realCalloc(a, b); }
void *realloc(void *p, size_t n) {
  resolve();
  if (isBoot(p)) { void *q = malloc(n); if (q) memcpy(q, p, n); return q; }
  counted++;
  return realRealloc(p, n);
}
void *memalign(size_t a, size_t n) { resolve(); counted++; return realMemalign(a, n); }
int posix_memalign(void **out, size_t a, size_t n) { resolve(); counted++; return realPosixMemalign(out, a, n); }
void *aligned_alloc(size_t a, size_t n) { resolve(); counted++; return realAlignedAlloc(a, n); }
void free(void *p) { if (isBoot(p)) return; resolve(); if (realFree) realFree(p); }
char *getenv(const char *name) {
  static __thread char text[32] __attribute__((tls_model("initial-exec")));
  resolve();
  if (name && strcmp(name, "${COUNT_NAME}") == 0) {
    snprintf(text, sizeof text, "%llu", counted);
    return text;
  }
  return realGetenv ? realGetenv(name) : NULL;
}
`;

function allocationCounts() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'spanprof-bench-'));
  try {
    const src = path.join(dir, 'count.c');
    const lib = path.join(dir, 'count.so');
    fs.writeFileSync(src, SHIM);
    const cc = spawnSync('cc', ['-O2', '-shared', '-fPIC', '-o', lib, src, '-ldl'], { encoding: 'utf8' });
    if (cc.status !== 0) return { error: `shim not built: ${cc.error ? cc.error.message : cc.stderr}` };
    const child = spawnSync(process.execPath, [__filename, String(PAIRS), '1', String(INTERVAL)], {
      encoding: 'utf8',
      env: { ...process.env, LD_PRELOAD: lib, SPANPROF_BENCH_COUNT: '1' },
    });
    if (child.status !== 0) return { error: `counting child failed: ${child.stderr}` };
    return JSON.parse(child.stdout);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// --- parent: timings ---------------------------------------------------------
function timeMain() {
  const counts = allocationCounts();
  const ctx = {};
  const results = [];
  for (const setup of setups) {
    const ids = applySetup(setup);
    const trace = setup.trace || TRACE;
    enterExit(PAIRS, ctx, trace); // warm up
    emptyPair(PAIRS);
    collectAll(ids);
    const pair = [];
    const empty = [];
    for (let r = 0; r < ROUNDS; r++) {
      pair.push(timeNs(() => enterExit(PAIRS, ctx, trace)) / PAIRS);
      empty.push(timeNs(() => emptyPair(PAIRS)) / PAIRS);
      collectAll(ids);
    }
    stopAll(ids);
    results.push({ label: setup.label, pair: median(pair), empty: median(empty) });
  }

  console.log(`node ${process.version}, ${os.cpus()[0].model}, ${PAIRS} pairs x ${ROUNDS} rounds (median), ` +
              `sampling ${INTERVAL} us`);
  console.log('empty pair = exitContext(1) twice');
  const head = ['set-up', 'pair ns', 'empty ns', 'pair-empty', 'allocs/pair', 'allocs/empty'];
  const rows = results.map((r, i) => {
    const c = counts.rows ? counts.rows[i] : null;
    return [r.label, r.pair.toFixed(1), r.empty.toFixed(1), (r.pair - r.empty).toFixed(1),
            c ? c.pair.toFixed(4) : 'n/a', c ? c.empty.toFixed(4) : 'n/a'];
  });
  const widths = head.map((h, k) => Math.max(h.length, ...rows.map((row) => row[k].length)));
  const line = (row) => row.map((cell, k) => (k === 0 ? cell.padEnd(widths[k]) : cell.padStart(widths[k]))).join('  ');
  console.log(line(head));
  for (const row of rows) console.log(line(row));
  if (counts.error) console.log(counts.error);
  else console.log(`allocation counter control: removeTraceIdFilter with a 2000-character id: ${counts.control.toFixed(4)} allocs/call`);
}

if (process.env.SPANPROF_BENCH_COUNT) countMain();
else timeMain();
