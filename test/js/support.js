'use strict';

// What the JavaScript tests share: child processes run with their deadlines
// stretched by the time scale, a busy loop, and identifiers built from
// numbers.  Functions whose names a test looks for in a profile stay in that
// test's file: moved here they would be other frames of another script.

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { timeScale, emulator } = require('./time_scale');

// child_process options as the tests give them: `timeout` in milliseconds
// as on a native host (stretched here by the time scale), output as text.
function childOptions({ timeout, ...options }) {
  return { encoding: 'utf8', ...options, ...(timeout === undefined ? {} : { timeout: timeout * timeScale }) };
}

// Runs a command to its end: spawnSync's result.
function runSync(command, args, options = {}) {
  return spawnSync(command, args, childOptions(options));
}

// Runs a command without blocking this thread; resolves with
// { status, signal, stdout, stderr } once it has closed (the streams that
// are not piped stay empty).  Past its deadline it is killed with SIGKILL.
function runAsync(command, args, options = {}) {
  const { timeout, encoding, ...spawnOptions } = childOptions(options);
  return new Promise((resolve) => {
    const child = spawn(command, args, spawnOptions);
    const out = { stdout: '', stderr: '' };
    for (const name of ['stdout', 'stderr']) {
      if (!child[name]) continue;
      child[name].setEncoding(encoding);
      child[name].on('data', (chunk) => {
        out[name] += chunk;
      });
    }
    const timer = timeout === undefined ? null : setTimeout(() => child.kill('SIGKILL'), timeout);
    child.on('error', (error) => {
      clearTimeout(timer);
      resolve({ status: null, signal: null, ...out, error });
    });
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, ...out });
    });
  });
}

// Runs the JavaScript `source` in a fresh node: given with -e, or with
// `file` ('.js', '.mjs') written to a temporary file of that ending and
// run from there.  `flags` go before the script, `args` after it; the
// other options are runSync's.
function runNode(source, { flags = [], args = [], file, ...options } = {}) {
  if (file === undefined) return runSync(process.execPath, [...flags, '-e', source, ...args], options);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'spanprof-child-'));
  try {
    const script = path.join(dir, `child${file}`);
    fs.writeFileSync(script, source);
    return runSync(process.execPath, [...flags, script, ...args], options);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The child ended by itself, with `status`.
function assertExited(res, what = 'child', status = 0) {
  assert.equal(res.signal, null, `${what}: killed by ${res.signal}\n${res.stderr}`);
  assert.equal(res.status, status, `${what}: exit ${res.status}\n${res.stderr}`);
}

// What a child that reports as JSON reported last (its last line), once it
// has exited with status 0.
function lastJson(res, what) {
  assertExited(res, what);
  return JSON.parse(res.stdout.trim().split('\n').pop());
}

// runNode, then lastJson; `what` names the child in the messages.
function nodeResult(source, { what, ...options } = {}) {
  return lastJson(runNode(source, options), what);
}

// `go tool pprof`: the reason to skip where there is no go (CI has one and
// never skips), and a run of it with its temporary files in `dir` (and, if
// given, in the working directory `cwd`) that must succeed.
let goSkipped;
function goSkip() {
  if (goSkipped === undefined) {
    const hasGo = !runSync('go', ['version']).error;
    goSkipped = hasGo || process.env.CI ? false : 'go is not installed (Debian: apt-get install golang-go); CI runs these';
  }
  return goSkipped;
}
function goPprof(dir, args, cwd) {
  const res = runSync('go', ['tool', 'pprof', ...args], {
    cwd,
    env: { ...process.env, PPROF_TMPDIR: dir, GOTOOLCHAIN: 'local', GOFLAGS: '' },
  });
  assert.ifError(res.error);
  assert.equal(res.status, 0, res.stderr);
  return res;
}

// The rows of `go tool pprof -top`: flat value and function name, in the
// listed order.
function goTopRows(output) {
  const rows = [];
  for (const line of output.split('\n')) {
    const m = /^\s*([\d.]+)\w*\s+[\d.]+%\s+[\d.]+%\s+[\d.]+\w*\s+[\d.]+%\s+(.+)$/.exec(line);
    if (m) rows.push({ flat: Number(m[1]), name: m[2].trim() });
  }
  return rows;
}

const now = () => process.hrtime.bigint();

// Keeps the thread busy for `ms` milliseconds (fractions too) of monotonic
// time.  It refers to nothing outside itself, so a child's script takes it
// as source: `${spin}` declares the same function there.
function spin(ms) {
  const end = process.hrtime.bigint() + BigInt(Math.round(ms * 1e6));
  let x = 0;
  while (process.hrtime.bigint() < end) x += Math.sqrt(x + 1);
  return x;
}

// Identifiers as tracers hand them in: the number `n` in lowercase hex,
// padded on the left with `pad` to 32 characters (trace) or 16 (span).
const traceIdOf = (n, pad = '0') => n.toString(16).padStart(32, pad);
const spanIdOf = (n, pad = '0') => n.toString(16).padStart(16, pad);

module.exports = {
  goTopRows,
  timeScale,
  emulator,
  runSync,
  runAsync,
  runNode,
  assertExited,
  lastJson,
  nodeResult,
  goSkip,
  goPprof,
  now,
  spin,
  traceIdOf,
  spanIdOf,
};
