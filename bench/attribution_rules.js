'use strict';

// Which ids the host's own samples ("(program)", "(garbage collector)")
// should keep, measured on a traced HTTP service (real OpenTelemetry SDK
// tracer, spanprof/otel, the client in another process) at light and heavy
// load, 1 ms sampling, requests that allocate enough to collect garbage.
//
// The bridge's enterContext/exitContext calls are recorded with their times,
// so each sample's covering span is reconstructed apart from the add-on, as
// the add-on would give it without a rule for host samples; the rules below
// are then applied to the same samples:
//   none         host samples keep what covers them
//   after-js     kept when the sample before, past other host samples, is
//                JavaScript under the same span
//   after-js-1   kept only when the sample right before is JavaScript under
//                the same span (a run of host samples keeps only its first)
//   after-js-2i  after-js, with no gap of more than 2 intervals between
//                two samples from that JavaScript sample to this one (a wait
//                the host did not sample shows as one): the add-on's rule
//   after-js-10  after-js-2i with gaps of up to 10 ms allowed: what a floor
//                above the delays a loaded machine gives the sampler thread
//                would cost where waits are short
//   never        host samples carry no ids
// Per rule: host samples with ids; of them "stale": neither the JavaScript
// sample before nor the one after (within 2 intervals) ran under that span;
// and "lost": host samples without ids between two JavaScript samples of one
// span within 2 intervals (the span's own GC or compilation).  The line
// "add-on agrees" is the share of host samples whose ids the add-on gave as
// after-js-2i reconstructs them (edges within the clocks' error aside).  Each
// load is judged twice: as sampled, and with its (idle) samples left out, as
// where the host does not sample the wait.
//
//   node bench/attribution_rules.js [durationMs]

const http = require('node:http');
const { spawn } = require('node:child_process');

const api = require('@opentelemetry/api');
const { AsyncLocalStorageContextManager } = require('@opentelemetry/context-async-hooks');
const { BasicTracerProvider } = require('@opentelemetry/sdk-trace-base');

const { profiling } = require('..');

const DURATION = Number(process.argv[2]) || 3000;
const INTERVAL_NS = 1000000n;

api.context.setGlobalContextManager(new AsyncLocalStorageContextManager().enable());
const tracer = new BasicTracerProvider().getTracer('rules');

// The bridge's calls, with their times (taken before the call, as the add-on
// reads its clock first thing).
const events = [];
const { trackOpenTelemetry } = require('../lib/otel.js');
// The bridge takes the two functions when tracking starts.
function trackRecorded() {
  const { enterContext, exitContext } = profiling;
  profiling.enterContext = (key, traceId, spanId) => {
    events.push([process.hrtime.bigint(), 1, key, traceId]);
    enterContext(key, traceId, spanId);
  };
  profiling.exitContext = (key) => {
    events.push([process.hrtime.bigint(), 0, key]);
    exitContext(key);
  };
  try {
    return trackOpenTelemetry();
  } finally {
    profiling.enterContext = enterContext;
    profiling.exitContext = exitContext;
  }
}

function requestWork() {
  let keep = [];
  for (let i = 0; i < 3000; i++) keep.push({ i, s: `item ${i}` });
  keep = keep.filter((x) => x.i % 3).map((x) => x.s.length);
  return keep.length;
}

// Activation windows from the recorded calls: [start, end, traceId].
function windowsOf(cut) {
  const open = new Map();
  const out = [];
  for (const [t, enter, key, traceId] of events) {
    if (enter) {
      if (!open.has(key)) open.set(key, []);
      open.get(key).push([t, traceId]);
    } else {
      const stack = open.get(key);
      if (stack && stack.length) {
        const [start, trace] = stack.pop();
        out.push([start, t, trace]);
      }
    }
  }
  for (const stack of open.values()) for (const [start, trace] of stack) out.push([start, cut, trace]);
  out.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  return out;
}

function classify(sample) {
  const f = sample.stacktrace;
  if (f.length === 1 && f[0][0] === 'unknown' || f.length === 1 && f[0][0] === '') {
    if (f[0][1] === '(idle)') return 'idle';
    if (f[0][1] === '(program)' || f[0][1] === '(garbage collector)') return 'host';
  }
  return 'js';
}

const RULES = {
  none: () => true,
  'after-js': (s, i, seq) => { let j = i - 1; while (j >= 0 && seq[j].kind === 'host') j--; return j >= 0 && seq[j].kind === 'js' && seq[j].trace === s.trace; },
  'after-js-1': (s, i, seq) => i > 0 && seq[i - 1].kind === 'js' && seq[i - 1].trace === s.trace,
  'after-js-2i': (s, i, seq) => {
    let j = i - 1;
    while (j >= 0 && seq[j].kind === 'host' && seq[j + 1].t - seq[j].t <= 2n * INTERVAL_NS) j--;
    return j >= 0 && seq[j].kind === 'js' && seq[j].trace === s.trace && seq[j + 1].t - seq[j].t <= 2n * INTERVAL_NS;
  },
  'after-js-10': (s, i, seq) => {
    const gap = 10n * INTERVAL_NS;
    let j = i - 1;
    while (j >= 0 && seq[j].kind === 'host' && seq[j + 1].t - seq[j].t <= gap) j--;
    return j >= 0 && seq[j].kind === 'js' && seq[j].trace === s.trace && seq[j + 1].t - seq[j].t <= gap;
  },
  never: () => false,
};

async function runLoad(load) {
  events.length = 0;
  const server = http.createServer((req, res) => {
    tracer.startActiveSpan('GET /', async (span) => {
      requestWork();
      await new Promise((resolve) => setImmediate(resolve));
      requestWork();
      res.end('ok');
      span.end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const client = `
    const http = require('node:http');
    const agent = new http.Agent({ keepAlive: true });
    const get = () => new Promise((resolve, reject) => http.get(
      { host: '127.0.0.1', port: ${server.address().port}, agent },
      (res) => { res.resume(); res.on('end', resolve); }).on('error', reject));
    const end = Date.now() + ${DURATION};
    const one = async () => { while (Date.now() < end) { await get(); if (${load.pauseMs}) await new Promise((r) => setTimeout(r, ${load.pauseMs})); } };
    Promise.all(Array.from({ length: ${load.concurrency} }, one)).then(() => agent.destroy());`;
  const origin = process.hrtime.bigint();
  const id = profiling.start({ name: 'rules', samplingIntervalMicroseconds: 1000 });
  const stop = trackRecorded();
  const child = spawn(process.execPath, ['-e', client], { stdio: 'ignore' });
  await new Promise((resolve) => child.on('exit', resolve));
  const cut = process.hrtime.bigint();
  const profile = profiling.stop(id);
  stop();
  server.close();

  const windows = windowsOf(cut);
  const start = BigInt(profile.startTimeNanos);
  // Covering trace of each sample: the latest-started window holding t.
  let w = 0;
  const active = [];
  const seq = profile.stacktraces.map((s) => {
    const t = BigInt(s.timestamp) - start + origin;
    while (w < windows.length && windows[w][0] <= t) active.push(windows[w++]);
    let trace;
    for (let k = active.length - 1; k >= 0; k--) {
      if (active[k][1] >= t) { trace = active[k][2]; break; }
    }
    return { t, kind: classify(s), trace, given: s.traceId ? s.traceId.toString('hex') : undefined };
  });
  const idle = seq.filter((s) => s.kind === 'idle');
  return { samples: seq.length, idle: idle.length, idleGiven: idle.filter((s) => s.given).length,
    sampled: rulesOn(seq), unsampled: rulesOn(seq.filter((s) => s.kind !== 'idle')) };
}

// The rules on one sequence of samples.
function rulesOn(seq) {
  const near = (i, dir, trace) => {
    for (let j = i + dir; j >= 0 && j < seq.length && (seq[j].t > seq[i].t ? seq[j].t - seq[i].t : seq[i].t - seq[j].t) <= 2n * INTERVAL_NS; j += dir) {
      if (seq[j].kind === 'js') return seq[j].trace === trace;
      if (seq[j].kind === 'idle') return false;
    }
    return false;
  };

  const rows = {};
  let agree = 0;
  let hostCovered = 0;
  const host = seq.map((s, i) => [s, i]).filter(([s]) => s.kind === 'host');
  for (const [name, keep] of Object.entries(RULES)) {
    let withIds = 0;
    let stale = 0;
    let lost = 0;
    for (const [s, i] of host) {
      const kept = s.trace !== undefined && keep(s, i, seq);
      const inside = s.trace !== undefined && near(i, -1, s.trace) && near(i, 1, s.trace);
      if (kept) {
        withIds++;
        if (!near(i, -1, s.trace) && !near(i, 1, s.trace)) stale++;
      } else if (inside) {
        lost++;
      }
      if (name === 'after-js-2i') {
        if (s.trace !== undefined) hostCovered++;
        if ((kept ? s.trace : undefined) === s.given) agree++;
      }
    }
    rows[name] = { withIds, stale, lost };
  }
  return { host: host.length, hostCovered, agree, rows };
}

async function main() {
  console.log(`node ${process.version}; traced HTTP service, ${DURATION} ms per load, 1 ms sampling`);
  for (const load of [
    { name: 'light: 1 connection, 20 ms pauses', concurrency: 1, pauseMs: 20 },
    { name: 'moderate: 1 connection, 4 ms pauses', concurrency: 1, pauseMs: 4 },
    { name: 'heavy: 8 connections back to back', concurrency: 8, pauseMs: 0 },
  ]) {
    const r = await runLoad(load);
    console.log('');
    console.log(`${load.name}: ${r.samples} samples, ${r.idle} idle (${r.idleGiven} with ids from the add-on)`);
    for (const [what, q] of [['as sampled', r.sampled], ['the (idle) samples left out, as where the wait is not sampled', r.unsampled]]) {
      console.log(`  ${what}: ${q.host} host samples (${q.hostCovered} under an activation)`);
      console.log('  ' + 'rule'.padEnd(14) + 'with ids'.padStart(10) + 'stale'.padStart(8) + 'lost'.padStart(8));
      for (const [name, row] of Object.entries(q.rows)) {
        console.log('  ' + name.padEnd(14) + String(row.withIds).padStart(10) + String(row.stale).padStart(8) + String(row.lost).padStart(8));
      }
      if (what === 'as sampled') console.log(`  add-on agrees with after-js-2i on ${q.agree} of ${q.host} host samples`);
    }
  }
}
main();
