'use strict';

// What the pprof files say against the process's own clocks, in one run:
//
// - CPU alone on a core: a busy loop for 2 s under a CPU profiler at 1 ms;
//   the CPU time of the file against the process's CPU time;
// - wall sharing a core: the same loop for 2 s of wall time on a core that a
//   second busy process shares; the wall time of the file against the time
//   that passed;
// - a waiting loop: 25 ms of work every 250 ms for 2 s, alone on a core; the
//   file's CPU against the process's, and its (idle) wall time against the
//   time the loop waited;
// - the event loop's busy time against the work done (bench/loop_truth.js,
//   when this tree has it).
//
// Side by side: spanprof's file, the file the conversion before sample times
// made of the same profile ("before", bench/old_pprof.js), and
// @datadog/pprof's wall profiler with CPU time, each profiler in a child
// process of its own pinned to one core (`taskset`, when there is one).
//
//   npm run bench:truth [-- --rounds=3 --ms=2000 --core=<n>]
//
// On a shared machine, "alone" holds only as far as other processes leave
// the core alone: the process's CPU time against the time that passed shows
// how far it did.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { spawn, spawnSync } = require('node:child_process');

const arg = (name, fallback) => {
  const found = process.argv.find((a) => a.startsWith(`--${name}=`));
  return found ? found.slice(name.length + 3) : fallback;
};
const ROUNDS = Number(arg('rounds', 3));
const MS = Number(arg('ms', 2000));
const INTERVAL_US = 1000;

// The core that was idlest over a short look at /proc/stat (the last one
// where there is no /proc): on a shared machine "alone on a core" holds only
// as far as the others leave it alone, which the figures show (the process's
// CPU time against the time that passed).
function idlestCore() {
  const idle = () => {
    try {
      return fs.readFileSync('/proc/stat', 'utf8').split('\n')
        .map((line) => /^cpu(\d+) +(\d+) +(\d+) +(\d+) +(\d+)/.exec(line)).filter(Boolean)
        .map((m) => [Number(m[1]), Number(m[5])]);
    } catch {
      return [];
    }
  };
  const before = new Map(idle());
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 500);
  let best = os.cpus().length - 1;
  let most = -1;
  for (const [cpu, ticks] of idle()) {
    const d = ticks - (before.get(cpu) || 0);
    if (d > most) [best, most] = [cpu, d];
  }
  return best;
}
let core = 0; // the core the children run on, set by main

// ---------- in a child: one profiler, one run ----------

let sink = 0;
// Busy until `ms` of wall time have passed.
function truthBusyLoop(ms) {
  const end = process.hrtime.bigint() + BigInt(ms) * 1000000n;
  let x = sink;
  while (process.hrtime.bigint() < end) {
    for (let i = 0; i < 1000; i++) x = (x * 31 + i) | 0;
  }
  sink = x;
}

// 25 ms of work every 250 ms until `ms` have passed; the time it worked and
// the time it waited.
async function truthWaitingLoop(ms) {
  const end = Date.now() + ms;
  let worked = 0;
  let waited = 0;
  while (Date.now() + 250 <= end) {
    const next = Date.now() + 250;
    const t0 = process.hrtime.bigint();
    truthBusyLoop(25);
    const t1 = process.hrtime.bigint();
    await new Promise((resolve) => setTimeout(resolve, next - Date.now()));
    worked += Number(t1 - t0) / 1e6;
    waited += Number(process.hrtime.bigint() - t1) / 1e6;
  }
  return { worked, waited };
}

// The totals of a pprof profile's `cpu` and `wall` sample types, and the
// wall time of its (idle) samples, in ms.
function totals(profile) {
  const str = (i) => profile.stringTable.strings[Number(i)];
  const index = (type) => profile.sampleType.findIndex((t) => str(t.type) === type);
  const functions = new Map(profile.function.map((f) => [Number(f.id), str(f.name)]));
  const leaf = new Map(profile.location.map((l) => [Number(l.id), functions.get(Number(l.line[0] && l.line[0].functionId))]));
  const sum = (i, keep = () => true) => (i < 0 ? NaN
    : profile.sample.reduce((total, s) => total + (keep(s) ? Number(s.value[i]) : 0), 0) / 1e6);
  const wall = index('wall');
  return { cpu: sum(index('cpu')), wall: sum(wall), idle: sum(wall, (s) => s.locationId.length > 0 && leaf.get(Number(s.locationId[0])) === '(idle)') };
}

async function child(profiler, workload) {
  truthBusyLoop(100); // warm-up
  const work = workload === 'waiting' ? () => truthWaitingLoop(MS) : async () => { truthBusyLoop(MS); return {}; };
  const measure = async (run) => {
    const c0 = process.cpuUsage();
    const t0 = process.hrtime.bigint();
    const { loop, ...got } = await run();
    const elapsed = Number(process.hrtime.bigint() - t0) / 1e6;
    const c = process.cpuUsage(c0);
    return { ...got, process: { cpu: (c.user + c.system) / 1000, wall: elapsed, work: loop.worked, idle: loop.waited } };
  };
  if (profiler === 'pprof') {
    const pprof = require('@datadog/pprof');
    return measure(async () => {
      pprof.time.start({ intervalMicros: INTERVAL_US, durationMillis: 3600000, withContexts: true, collectCpuTime: true });
      const loop = await work();
      return { loop, pprof: totals(pprof.time.stop()) };
    });
  }
  const { profiling } = require('..');
  let profile;
  const got = await measure(async () => {
    const id = profiling.start({ name: 'truth', samplingIntervalMicroseconds: INTERVAL_US });
    const loop = await work();
    profile = profiling.stop(id);
    return { loop };
  });
  const { Profile } = require('pprof-format');
  const { cpuProfileToPprof, encodeSync } = require('../lib/pprof');
  const { loadPprofAt, BEFORE } = require('./old_pprof');
  const fileOf = (lib) => Profile.decode(zlib.gunzipSync(lib.encodeSync(lib.cpuProfileToPprof(profile, { samplingIntervalMicroseconds: INTERVAL_US }))));
  return { ...got, spanprof: totals(fileOf({ cpuProfileToPprof, encodeSync })), before: totals(fileOf(loadPprofAt(BEFORE))) };
}

// ---------- the run ----------

const hasTaskset = !spawnSync('taskset', ['-c', '0', 'true']).error;
const pinned = (args) => (hasTaskset ? ['taskset', ['-c', String(core), process.execPath, ...args]] : [process.execPath, args]);

function runChild(profiler, workload = 'busy') {
  const [command, args] = pinned([__filename, `--child=${profiler},${workload}`, `--ms=${MS}`]);
  const run = spawnSync(command, args, { encoding: 'utf8', timeout: MS + 60000 });
  if (run.status !== 0) throw new Error(`${profiler} child failed: ${run.stderr}`);
  return JSON.parse(run.stdout);
}

// A second busy process on the same core, for the length of one child's run.
function competitor() {
  const [command, args] = pinned(['-e', `const end = Date.now() + ${MS + 5000}; let x = 0; while (Date.now() < end) x = (x * 31 + 1) | 0;`]);
  return spawn(command, args, { stdio: 'ignore' });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const fmt = (x, digits = 0) => (Number.isFinite(x) ? x.toFixed(digits) : '-');

function table(title, rounds, rows) {
  const columns = [['spanprof', 'spanprof'], ['before', 'spanprof before'], ['pprof', '@datadog/pprof']];
  console.log(`\n${title}`);
  const out = [];
  // Each row: its label, the file's figure and the process's figure.
  for (const [label, measure, against = measure] of rows) {
    const row = { measure: label, process: fmt(median(rounds.map((r) => r.process[against]))) };
    for (const [key, name] of columns) {
      const values = rounds.filter((r) => r[key]).map((r) => r[key][measure]);
      const ratios = rounds.filter((r) => r[key]).map((r) => r[key][measure] / r.process[against]);
      row[name] = values.length === 0 ? '-'
        : `${fmt(median(values))} (${fmt(median(ratios), 3)}; ${fmt(Math.min(...ratios), 3)}-${fmt(Math.max(...ratios), 3)})`;
    }
    out.push(row);
  }
  console.table(out);
}

async function main() {
  const childArg = arg('child', undefined);
  if (childArg !== undefined) {
    process.stdout.write(JSON.stringify(await child(...childArg.split(','))));
    return;
  }
  let pprofAvailable = true;
  try {
    require.resolve('@datadog/pprof');
  } catch {
    pprofAvailable = false;
  }
  core = Number(arg('core', idlestCore()));
  console.log(`Node ${process.version}, ${os.cpus().length} cores, ${hasTaskset ? `every child on core ${core} (the idlest at the start)` : 'no taskset: children not pinned'}; `
    + `a ${MS} ms busy loop under a CPU profiler at ${INTERVAL_US} us, ${ROUNDS} rounds. Figures in ms, medians; `
    + 'in brackets the ratio to the process\'s own figure (median; lowest-highest)'
    + (pprofAvailable ? '' : '; @datadog/pprof not installed: its column is left out'));
  const profilers = pprofAvailable ? ['spanprof', 'pprof'] : ['spanprof'];

  const alone = [];
  const shared = [];
  const waiting = [];
  for (let r = 0; r < ROUNDS; r++) {
    for (const profiler of profilers) alone.push(runChild(profiler));
    for (const profiler of profilers) waiting.push(runChild(profiler, 'waiting'));
    for (const profiler of profilers) {
      const other = competitor();
      await new Promise((resolve) => setTimeout(resolve, 200));
      try {
        shared.push(runChild(profiler));
      } finally {
        other.kill();
      }
    }
  }
  const merge = (runs) => {
    // One row per round: spanprof's run (with "before") beside pprof's, each
    // against its own process.
    const rounds = [];
    for (let r = 0; r < ROUNDS; r++) {
      const [a, b] = runs.slice(r * profilers.length, (r + 1) * profilers.length);
      rounds.push({ process: a.process, spanprof: a.spanprof, before: a.before });
      if (b) rounds.push({ process: b.process, pprof: b.pprof });
    }
    return rounds;
  };
  table(`CPU alone on a core: the file's CPU against the process's CPU time (target: within 3 %)`, merge(alone),
    [['CPU', 'cpu'], ['wall', 'wall']]);
  table(`Wall sharing a core with a busy process: the file's wall against the time that passed (target: within 5 %)`, merge(shared),
    [['wall', 'wall'], ['CPU', 'cpu']]);
  table('A waiting loop (25 ms of work every 250 ms): the file\'s CPU against the process\'s (all its threads) and against '
    + 'the loop\'s work; its (idle) wall against the time the loop waited',
  merge(waiting), [['CPU', 'cpu'], ['CPU against the work', 'cpu', 'work'], ['(idle) wall', 'idle'], ['wall', 'wall']]);

  // The loop's busy time while a profiler runs: bench/loop_truth.js prints
  // its own table.
  const loopTruth = path.join(__dirname, 'loop_truth.js');
  console.log('\nEvent-loop busy time against the work done:');
  if (fs.existsSync(loopTruth)) await require(loopTruth).run();
  else console.log('  bench/loop_truth.js is not in this tree: skipped');
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
