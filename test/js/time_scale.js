'use strict';

// How much slower than native this run's host is: 1 natively, more under an
// emulator (SPANPROF_TEST_TIME_SCALE, set by the scripts that run the suite
// emulated).  Tests multiply their waits, deadlines and work durations by
// it; their assertions stay the same.  SPANPROF_TEST_EMULATOR names the
// emulator, if any (scripts/ci/test-js-arm64.sh: qemu-aarch64).

const raw = process.env.SPANPROF_TEST_TIME_SCALE;
const value = raw === undefined || raw === '' ? 1 : Number(raw);
if (!Number.isFinite(value) || value < 1) {
  throw new Error(`SPANPROF_TEST_TIME_SCALE must be a number >= 1 (got ${JSON.stringify(raw)})`);
}

module.exports = { timeScale: value, emulator: process.env.SPANPROF_TEST_EMULATOR || null };
