#!/usr/bin/env node
'use strict';

// Soak run: a service-like workload under every part of the module for
// minutes, printing memory figures, and checking that resident memory stays
// flat once the first minute is over.
//
//   node scripts/dev/soak.js [--seconds N]        (or SOAK_SECONDS; default 180)
//
// The workload: requests arrive all the time, each with its own trace and
// span ids, doing CPU work, allocations and awaits, with an enterContext
// before and an exitContext after every synchronous stretch (so around
// every await).  Two CPU profilers run throughout, one of them with
// onlyFilteredStacktraces and a filter of the traces it follows; both are
// collected every second, the metrics are read and reset every second, and
// a heap profile is read every 5 seconds.  Every result is checked for its
// documented shape.
//
// Memory figures: RSS (process.memoryUsage), the V8 heap in use, and the
// process's VmSize and VmRSS from /proc/self/status.  The public API gives
// no figure for the profilers' arenas; the arena chunks are C-heap memory,
// so their reservation shows in VmSize and the part in use in VmRSS.
//
// PASS when the largest RSS seen after the first minute is within 10 % of
// the RSS at the end of that minute (for a run shorter than 2 minutes, the
// first third stands in for the first minute).

const fs = require('node:fs');
const crypto = require('node:crypto');
const { metrics, profiling } = require('../..');
const { checkMetrics, checkCpuProfile, checkHeapProfile } = require('../../test/fuzz/contract');

function option(name, env, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  if (i > 0 && i + 1 < process.argv.length) return process.argv[i + 1];
  return process.env[env] ? process.env[env] : fallback;
}
const SECONDS = Number(option('seconds', 'SOAK_SECONDS', '180'));
const WARMUP = SECONDS >= 120 ? 60 : SECONDS / 3;
const CONCURRENCY = 64;

const MiB = (n) => (n / 1048576).toFixed(1);
function procStatus() {
  const text = fs.readFileSync('/proc/self/status', 'utf8');
  const kb = (key) => {
    const m = text.match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'));
    return m ? Number(m[1]) * 1024 : NaN;
  };
  return { vmSize: kb('VmSize'), vmRss: kb('VmRSS') };
}
function memoryLine(label, t) {
  const { rss, heapUsed } = process.memoryUsage();
  const { vmSize, vmRss } = procStatus();
  console.log(`${label.padEnd(6)} t=${String(Math.round(t)).padStart(4)} s  rss ${MiB(rss)} MiB  heapUsed ${MiB(heapUsed)} MiB  ` +
    `VmSize ${MiB(vmSize)} MiB  VmRSS ${MiB(vmRss)} MiB`);
  return rss;
}

// ---------------------------------------------------------------------------
// The service.

const hex = (bytes) => crypto.randomBytes(bytes).toString('hex');
const cache = new Map();  // a bounded cache, as services keep
const followed = new Set();  // traces the filtered profiler keeps
let requests = 0;
let problems = [];
const problem = (what) => { if (problems.length < 20) problems.push(what); };

function work(n) {
  let acc = 0;
  const parts = [];
  for (let i = 0; i < n; i++) {
    const o = { id: i, name: `item-${i}`, tags: ['a', 'b', String(i % 7)] };
    parts.push(JSON.stringify(o));
    acc += parts[parts.length - 1].length;
  }
  return JSON.parse(`[${parts.join(',')}]`).length + acc;
}

const pause = (kind) => new Promise((resolve) => (kind === 0 ? setImmediate(resolve) : setTimeout(resolve, kind)));

async function handle() {
  const ctx = {};
  const traceId = hex(16);
  const spanId = hex(8);
  const follow = requests++ % 10 === 0;
  if (follow) {
    profiling.addTraceIdFilter(filtered, traceId);
    followed.add(traceId);
  }
  const steps = 2 + (requests % 4);
  for (let s = 0; s < steps; s++) {
    profiling.enterContext(ctx, traceId, spanId);
    const r = work(50 + (requests % 200));
    cache.set(`${traceId}:${s}`, { r, at: Date.now(), body: 'x'.repeat(200) });
    if (cache.size > 5000) cache.delete(cache.keys().next().value);
    profiling.exitContext(ctx);
    await pause(s % 3);
  }
  if (follow) {
    profiling.removeTraceIdFilter(filtered, traceId);
    // Samples of a trace can come out in the collection after it ended.
    setTimeout(() => followed.delete(traceId), 3000).unref();
  }
}

async function client(until) {
  while (Date.now() < until) await handle();
}

// ---------------------------------------------------------------------------

metrics.start();
const plain = profiling.start({ name: 'soak', samplingIntervalMicroseconds: 1000 });
const filtered = profiling.start({ name: 'soak-filtered', samplingIntervalMicroseconds: 1000, onlyFilteredStacktraces: true });
profiling.startMemoryProfiling({ sampleIntervalBytes: 512 * 1024 });

const totals = { plainSamples: 0, filteredSamples: 0, withIds: 0, heapSamples: 0, collects: 0, heapCollects: 0, loopMax: 0 };
const started = Date.now();
const elapsed = () => (Date.now() - started) / 1000;

function everySecond() {
  for (const [id, isFiltered] of [[plain, false], [filtered, true]]) {
    const p = profiling.collect(id);
    totals.collects++;
    if (p === null) { problem(`collect(${id}) gave null`); continue; }
    for (const x of checkCpuProfile(p, true)) problem(`collect(${id}): ${x}`);
    const n = p.stacktraces.length;
    if (isFiltered) {
      totals.filteredSamples += n;
      for (const s of p.stacktraces) {
        if (!s.traceId || !followed.has(s.traceId.toString('hex'))) problem('filtered profile: sample of a trace not followed');
      }
    } else {
      totals.plainSamples += n;
      totals.withIds += p.stacktraces.filter((s) => s.traceId).length;
    }
  }
  const m = metrics.collect();
  for (const x of checkMetrics(m)) problem(`metrics: ${x}`);
  totals.loopMax = Math.max(totals.loopMax, m.eventLoopLag.max);
  metrics.reset();
}

function everyFiveSeconds() {
  const h = profiling.collectHeapProfile();
  totals.heapCollects++;
  if (h === null) { problem('collectHeapProfile gave null'); return; }
  for (const x of checkHeapProfile(h)) problem(`heap: ${x}`);
  totals.heapSamples += h.samples.length;
}

async function main() {
  console.log(`soak: ${SECONDS} s, ${CONCURRENCY} concurrent requests, two CPU profilers at 1 ms (one filtered), ` +
    'metrics every 1 s, heap profile every 5 s');
  console.log('soak: memory is RSS, the V8 heap in use, and VmSize/VmRSS from /proc/self/status ' +
    '(the public API exposes no arena figure; arena chunks are C-heap memory inside VmSize/VmRSS)');
  memoryLine('start', 0);
  const until = started + SECONDS * 1000;
  let baseline = null;
  let maxAfter = 0;
  let middleShown = false;
  let ticks = 0;
  const timer = setInterval(() => {
    ticks++;
    everySecond();
    if (ticks % 5 === 0) everyFiveSeconds();
    const t = elapsed();
    const rss = process.memoryUsage().rss;
    if (baseline === null && t >= WARMUP) baseline = memoryLine('warm', t);
    else if (baseline !== null) maxAfter = Math.max(maxAfter, rss);
    if (!middleShown && t >= SECONDS / 2) { middleShown = true; memoryLine('middle', t); }
    if (ticks % 30 === 0) {
      console.log(`       t=${String(Math.round(t)).padStart(4)} s  requests ${requests}  samples ${totals.plainSamples} ` +
        `(${totals.withIds} with ids), filtered ${totals.filteredSamples}, heap samples ${totals.heapSamples}`);
    }
  }, 1000);
  await Promise.all(Array.from({ length: CONCURRENCY }, () => client(until)));
  clearInterval(timer);
  everySecond();
  everyFiveSeconds();
  const endRss = memoryLine('end', elapsed());
  if (baseline !== null) maxAfter = Math.max(maxAfter, endRss);
  profiling.stop(plain);
  profiling.stop(filtered);
  profiling.stopMemoryProfiling();

  console.log(`soak: ${requests} requests, ${totals.collects} CPU collects (${totals.plainSamples} samples, ${totals.withIds} with ids; ` +
    `filtered ${totals.filteredSamples}), ${totals.heapCollects} heap collects (${totals.heapSamples} samples), ` +
    `largest loop busy time ${(totals.loopMax / 1e6).toFixed(1)} ms`);
  if (totals.withIds === 0) problem('no sample carried trace ids');
  if (totals.filteredSamples === 0) problem('the filtered profiler kept nothing');
  for (const p of problems) console.log(`soak: problem: ${p}`);
  let pass = problems.length === 0;
  if (baseline === null) {
    console.log('soak: FAIL: the run ended before the warm-up');
    pass = false;
  } else {
    const growth = (maxAfter / baseline - 1) * 100;
    const ok = growth <= 10;
    console.log(`soak: RSS after ${Math.round(WARMUP)} s: ${MiB(baseline)} MiB, largest later: ${MiB(maxAfter)} MiB ` +
      `(${growth >= 0 ? '+' : ''}${growth.toFixed(1)} %, bound +10 %): ${ok ? 'within' : 'OVER'}`);
    pass = pass && ok;
  }
  console.log(`soak: ${pass ? 'PASS' : 'FAIL'}`);
  process.exitCode = pass ? 0 : 1;
}

main();
