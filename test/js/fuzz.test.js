'use strict';

// A short seeded run of the fuzz driver (scripts/ci/fuzz.js): random call
// sequences with hostile arguments in child processes, each checked against
// the documented results and required to exit normally.  `npm run fuzz`
// runs it for longer with a fresh seed.

const test = require('node:test');
const assert = require('node:assert');
const os = require('node:os');
const path = require('node:path');
const { emulator, runSync } = require('./support');

const DRIVER = path.resolve(__dirname, '..', '..', 'scripts', 'ci', 'fuzz.js');

// Under an emulator each sampling signal costs about a hundred times what it
// does natively, and the profilers the fuzz leaves running at its shortest
// intervals (the host's 1 us floor for hostile values) can starve the
// JavaScript thread for many minutes: the run is made natively only.
const skip = emulator ? `not under ${emulator}: its sampling signals starve the emulated thread` : false;

test('a short fuzz run: every child exits normally and every result keeps to the contract', { skip }, () => {
  // Eight children take every load order: six main-thread runs, one with a
  // Worker loading the module first and one with a Worker loading it after.
  // No more at a time than there are processors: a child's profilers at the
  // host's 1 us floor take much of a processor each for their sampling, and
  // four children on two processors once held one past its two minutes.
  const jobs = Math.min(4, os.availableParallelism());
  const run = runSync(process.execPath,
    [DRIVER, '--seed', '20261221', '--children', '8', '--steps', '150', '--jobs', String(jobs)],
    { env: { ...process.env, FUZZ_TIME: '' } });
  assert.strictEqual(run.signal, null, run.stderr);
  assert.strictEqual(run.status, 0, run.stdout + run.stderr);
  assert.match(run.stdout, /8 children \(.*worker-first 1.*\), .*, 0 failed/);
});
