'use strict';

// A pprof profile encoded and gzipped in slices of a few milliseconds each,
// with the event loop running between them, for code that runs beside a
// service (continuous profiles, the pull endpoint). Protobuf merges repeated
// fields that come in several parts, so the profile is encoded as its scalar
// fields and string table, then its samples, locations and functions a run
// at a time, each run a Profile of its own; the parts concatenate into one
// profile. The run length adapts to what a run took. gzip runs in the
// thread pool.

const zlib = require('node:zlib');
const { promisify } = require('node:util');
const { Profile, StringTable, emptyTableToken } = require('pprof-format');

const gzip = promisify(zlib.gzip);
const SLICE_MS = 3;
const FIRST_RUN = 64;

const yieldToLoop = () => new Promise((resolve) => setImmediate(resolve));

async function encodeInSlices(profile) {
  if (profile === null || typeof profile !== 'object' || !Array.isArray(profile.sample)
      || !Array.isArray(profile.location) || !Array.isArray(profile.function)) {
    throw new TypeError('the profile must be a pprof-format Profile');
  }
  const parts = [new Profile({ ...profile, sample: [], location: [], function: [] }).encode()];
  const empty = new StringTable(emptyTableToken);
  let sliceStart = performance.now();
  for (const field of ['sample', 'location', 'function']) {
    const elements = profile[field];
    let run = FIRST_RUN;
    for (let from = 0; from < elements.length;) {
      if (performance.now() - sliceStart > SLICE_MS) {
        await yieldToLoop();
        sliceStart = performance.now();
      }
      const started = performance.now();
      const to = Math.min(elements.length, from + run);
      parts.push(new Profile({ [field]: elements.slice(from, to), stringTable: empty }).encode());
      from = to;
      const took = performance.now() - started;
      if (took < SLICE_MS / 4) run *= 2;
      else if (took > SLICE_MS / 2 && run > 16) run = Math.ceil(run / 2);
    }
  }
  const whole = Buffer.concat(parts);
  parts.length = 0;
  await yieldToLoop();
  return gzip(whole);
}

module.exports = { encodeInSlices };
