'use strict';

// pprof profiles as gzipped protobuf, the `.pb.gz` files `go tool pprof`
// and continuous-profiling back ends read.

const zlib = require('node:zlib');
const { Profile, StringTable, emptyTableToken } = require('pprof-format');
const { encodeStringRange, encodeSampleRange } = require('./protobuf');

// `encode` works in steps and lets the event loop run between them. A step's
// size is measured in work (location ids, values and labels of samples,
// characters of strings) and follows the time the steps take, so that a
// step takes about STEP_MS whatever the machine's speed.
const STEP_MS = 8;
const MIN_WORK = 1000;
const MAX_WORK = 1000000;
const yieldToLoop = () => new Promise((resolve) => setImmediate(resolve));

class Pace {
  constructor() {
    this.work = 2000;
  }

  // Runs a step of `work`, and sizes the next after the time it took.
  step(work, run) {
    const t0 = process.hrtime.bigint();
    const result = run();
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    const next = (work * STEP_MS) / Math.max(ms, 0.05);
    this.work = Math.round(Math.min(MAX_WORK, Math.max(MIN_WORK, Math.min(next, 2 * this.work))));
    return result;
  }
}

// Encodes elements[from, to) in steps, each part by `encodeRange`; protobuf
// appends repeated fields that come in several parts, so the parts
// concatenate into one profile (the string table's in order: a string's
// index is its place among all the entries of the file).
async function encodeInSteps(write, pace, elements, weight, encodeRange) {
  for (let from = 0; from < elements.length;) {
    let to = from;
    let work = 0;
    while (to < elements.length && work < pace.work) work += weight(elements[to++]);
    const part = pace.step(work, () => encodeRange(elements, from, to));
    await write(part);
    from = to;
  }
}

// A repeated field's elements[from, to) as a Profile holding only those.
const profilePart = (field) => {
  const empty = new StringTable(emptyTableToken);
  return (elements, from, to) => new Profile({ [field]: elements.slice(from, to), stringTable: empty }).encode();
};

// A gzip stream that the parts of the file are written into as they are
// encoded, so that neither the whole protobuf nor its parts are kept; each
// write lets the event loop run, and waits while gzip is more than a few
// MiB behind.
function gzipWriter() {
  const gzip = zlib.createGzip({ writableHighWaterMark: 4 * 1024 * 1024 });
  const chunks = [];
  gzip.on('data', (chunk) => chunks.push(chunk));
  const ended = new Promise((resolve, reject) => {
    gzip.on('end', resolve);
    gzip.on('error', reject);
  });
  return {
    async write(part) {
      if (!gzip.write(part)) await new Promise((resolve) => gzip.once('drain', resolve));
      else await yieldToLoop();
    },
    async end() {
      gzip.end();
      await ended;
      return chunks.length === 1 ? chunks[0] : Buffer.concat(chunks);
    },
  };
}

async function encode(profile) {
  if (profile === null || typeof profile !== 'object' || !Array.isArray(profile.sample)
      || !Array.isArray(profile.location) || !Array.isArray(profile.function)
      || profile.stringTable === null || typeof profile.stringTable !== 'object' || !Array.isArray(profile.stringTable.strings)) {
    throw new TypeError('encode: profile must be a pprof-format Profile');
  }
  const out = gzipWriter();
  const empty = new StringTable(emptyTableToken);
  await out.write(new Profile({ ...profile, sample: [], location: [], function: [], stringTable: empty }).encode());
  await encodeInSteps(out.write, new Pace(), profile.sample, (s) => 4 + s.locationId.length + s.value.length + 4 * s.label.length, encodeSampleRange);
  await encodeInSteps(out.write, new Pace(), profile.location, (l) => 4 + 4 * l.line.length, profilePart('location'));
  await encodeInSteps(out.write, new Pace(), profile.function, () => 6, profilePart('function'));
  await encodeInSteps(out.write, new Pace(), profile.stringTable.strings, (s) => 8 + s.length, encodeStringRange);
  return out.end();
}

function encodeSync(profile) {
  return zlib.gzipSync(profile.encode());
}

module.exports = { encode, encodeSync };
