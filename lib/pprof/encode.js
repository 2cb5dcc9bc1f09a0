'use strict';

// pprof profiles as gzipped protobuf, the `.pb.gz` files `go tool pprof`
// and continuous-profiling back ends read.

const zlib = require('node:zlib');
const { promisify } = require('node:util');
const { Profile, StringTable, emptyTableToken } = require('pprof-format');

const gzip = promisify(zlib.gzip);

// Work per encoding step of `encode`: location ids, values and labels.
const ENCODE_STEP = 100000;
const yieldToLoop = () => new Promise((resolve) => setImmediate(resolve));

// Encodes a repeated field's elements in steps of about ENCODE_STEP, each
// as a Profile holding only those elements; protobuf appends repeated fields
// that come in several parts, so the parts concatenate into one profile.
async function encodeInSteps(parts, field, elements, weight) {
  const empty = new StringTable(emptyTableToken);
  for (let from = 0; from < elements.length;) {
    let to = from;
    for (let work = 0; to < elements.length && work < ENCODE_STEP; to++) work += weight(elements[to]);
    parts.push(new Profile({ [field]: elements.slice(from, to), stringTable: empty }).encode());
    from = to;
    await yieldToLoop();
  }
}

async function encode(profile) {
  if (profile === null || typeof profile !== 'object' || !Array.isArray(profile.sample)
      || !Array.isArray(profile.location) || !Array.isArray(profile.function)) {
    throw new TypeError('encode: profile must be a pprof-format Profile');
  }
  const parts = [new Profile({ ...profile, sample: [], location: [], function: [] }).encode()];
  await yieldToLoop();
  await encodeInSteps(parts, 'sample', profile.sample, (s) => 4 + s.locationId.length + s.value.length + 4 * s.label.length);
  await encodeInSteps(parts, 'location', profile.location, (l) => 4 + 4 * l.line.length);
  await encodeInSteps(parts, 'function', profile.function, () => 6);
  const whole = Buffer.concat(parts);
  parts.length = 0;
  return gzip(whole);
}

function encodeSync(profile) {
  return zlib.gzipSync(profile.encode());
}

module.exports = { encode, encodeSync };
