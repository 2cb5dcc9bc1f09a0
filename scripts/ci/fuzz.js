#!/usr/bin/env node
'use strict';

// Fuzz driver for the JavaScript surface: spawns child processes
// (test/fuzz/child.js), each running a seeded random sequence of calls with
// hostile arguments, and fails when a child reports a broken result or ends
// in any way but a normal exit.
//
//   node scripts/ci/fuzz.js [--seed N] [--time SECONDS] [--children N] [--steps N] [--jobs N] [--modes a,b]
//                        [--child-timeout SECONDS]
//
// --time bounds the run by wall time (children are started until it is
// up); without it, --children bounds it (default 24).  The same --seed gives
// the same child seeds and call sequences.  Environment: FUZZ_SEED,
// FUZZ_TIME, FUZZ_CHILDREN, FUZZ_STEPS, FUZZ_JOBS, FUZZ_MODES, FUZZ_CHILD_TIMEOUT.

const path = require('node:path');
const os = require('node:os');
const { spawn } = require('node:child_process');

const CHILD = path.join(__dirname, '..', '..', 'test', 'fuzz', 'child.js');
const MODES = ['main', 'main', 'main', 'main', 'main', 'main', 'worker-first', 'worker-after'];

function option(name, env, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  if (i > 0 && i + 1 < process.argv.length) return process.argv[i + 1];
  return process.env[env] !== undefined && process.env[env] !== '' ? process.env[env] : fallback;
}

const seed = Number(option('seed', 'FUZZ_SEED', String(Math.floor(Math.random() * 2 ** 32)))) >>> 0;
const timeLimit = Number(option('time', 'FUZZ_TIME', '0'));
const maxChildren = Number(option('children', 'FUZZ_CHILDREN', timeLimit > 0 ? 'Infinity' : '24'));
const steps = Number(option('steps', 'FUZZ_STEPS', '300'));
const jobs = Math.max(1, Number(option('jobs', 'FUZZ_JOBS', String(Math.min(8, os.availableParallelism ? os.availableParallelism() : os.cpus().length)))));
// A child that runs longer than this is taken for hung and fails.  Under the
// sanitizers (SPANPROF_SANITIZED, set by test:sanitize-addon) everything runs
// several times slower, and under an emulator by SPANPROF_TEST_TIME_SCALE.
const { timeScale } = require('../../test/js/time_scale');
const childTimeoutMs = 1000 * Number(option('child-timeout', 'FUZZ_CHILD_TIMEOUT',
                                            String((process.env.SPANPROF_SANITIZED ? 900 : 120) * timeScale)));
const modes = option('modes', 'FUZZ_MODES', '').split(',').filter(Boolean);
const modeList = modes.length ? MODES.filter((m) => modes.includes(m)).concat(modes.filter((m) => !MODES.includes(m))) : MODES;

// Child seeds from one mulberry32 stream.
let state = seed || 1;
function next32() {
  state = (state + 0x6d2b79f5) >>> 0;
  let t = state;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return (t ^ (t >>> 14)) >>> 0;
}

const replayCommand = (c) =>
  `node --expose-gc ${path.relative(process.cwd(), CHILD)} --seed ${c.seed} --steps ${steps} --mode ${c.mode}`;

function runChild(c) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['--expose-gc', CHILD, '--seed', String(c.seed), '--steps', String(steps), '--mode', c.mode],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { if (err.length < 1 << 16) err += d; });
    const t0 = Date.now();
    const timer = setTimeout(() => { c.timedOut = true; child.kill('SIGKILL'); }, childTimeoutMs);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      let summary = null;
      try { summary = JSON.parse(out.trim().split('\n').pop()); } catch { /* no summary: reported below */ }
      resolve({ ...c, code, signal, summary, stderr: err, seconds: (Date.now() - t0) / 1000 });
    });
  });
}

async function main() {
  const started = Date.now();
  const deadline = timeLimit > 0 ? started + timeLimit * 1000 : Infinity;
  console.log(`fuzz: seed ${seed}, ${timeLimit > 0 ? `${timeLimit} s` : `${maxChildren} children`}, ${steps} steps per child, ` +
    `${jobs} at a time, modes ${[...new Set(modeList)].join('/')}`);
  let launched = 0;
  let calls = 0;
  const failures = [];
  let slowest = null;
  const byMode = {};
  async function lane() {
    while (launched < maxChildren && Date.now() < deadline) {
      // Modes in turn, so that any eight children take every load order.
      const index = launched++;
      const c = { index, seed: next32(), mode: modeList[index % modeList.length] };
      const r = await runChild(c);
      byMode[r.mode] = (byMode[r.mode] || 0) + 1;
      if (!slowest || r.seconds > slowest.seconds) slowest = r;
      if (r.summary) calls += r.summary.calls;
      const abnormal = r.signal !== null || r.code !== 0 || !r.summary || r.summary.violations.length > 0;
      if (abnormal) {
        failures.push(r);
        const how = r.timedOut ? 'timed out' : r.signal ? `killed by ${r.signal}` : `exit code ${r.code}`;
        console.log(`FAIL child ${r.index} (seed ${r.seed}, mode ${r.mode}): ${how}`);
        for (const v of (r.summary && r.summary.violations) || []) console.log(`  - ${v}`);
        if (r.stderr.trim()) console.log(`  stderr: ${r.stderr.trim().split('\n').slice(0, 12).join('\n          ')}`);
        console.log(`  replay: ${replayCommand(r)}`);
      }
    }
  }
  await Promise.all(Array.from({ length: jobs }, lane));
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  const modesRun = Object.entries(byMode).map(([m, n]) => `${m} ${n}`).join(', ');
  console.log(`fuzz: seed ${seed}: ${launched} children (${modesRun}), ${calls} calls, ${failures.length} failed, ${seconds} s` +
    (slowest ? ` (slowest child ${slowest.seconds.toFixed(1)} s, seed ${slowest.seed})` : ''));
  if (failures.length) {
    console.log(`fuzz: replay the run with: node scripts/ci/fuzz.js --seed ${seed}${timeLimit > 0 ? '' : ` --children ${maxChildren}`} --steps ${steps}`);
    process.exitCode = 1;
  }
}

main();
