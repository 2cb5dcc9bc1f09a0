'use strict';

// pprof profiles as gzipped protobuf, the `.pb.gz` files `go tool pprof`
// and continuous-profiling back ends read.

const zlib = require('node:zlib');
const { Profile, StringTable, emptyTableToken } = require('pprof-format');
const { encodeStringRange } = require('./strings');

// Work per encoding step of `encode`: location ids, values and labels, or
// string characters.
const ENCODE_STEP = 100000;
const STRING_STEP = 400000;
const yieldToLoop = () => new Promise((resolve) => setImmediate(resolve));

// Encodes a repeated field's elements in steps of about ENCODE_STEP, each
// as a Profile holding only those elements; protobuf appends repeated fields
// that come in several parts, so the parts concatenate into one profile.
async function encodeInSteps(write, field, elements, weight) {
  const empty = new StringTable(emptyTableToken);
  for (let from = 0; from < elements.length;) {
    let to = from;
    for (let work = 0; to < elements.length && work < ENCODE_STEP; to++) work += weight(elements[to]);
    await write(new Profile({ [field]: elements.slice(from, to), stringTable: empty }).encode());
    from = to;
  }
}

// The string table in steps of about STRING_STEP characters, in order (a
// string's index is its place among all the entries of the file).
async function encodeStringsInSteps(write, strings) {
  for (let from = 0; from < strings.length;) {
    let to = from;
    for (let work = 0; to < strings.length && work < STRING_STEP; to++) work += 8 + strings[to].length;
    await write(encodeStringRange(strings, from, to));
    from = to;
  }
}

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
  await encodeInSteps(out.write, 'sample', profile.sample, (s) => 4 + s.locationId.length + s.value.length + 4 * s.label.length);
  await encodeInSteps(out.write, 'location', profile.location, (l) => 4 + 4 * l.line.length);
  await encodeInSteps(out.write, 'function', profile.function, () => 6);
  await encodeStringsInSteps(out.write, profile.stringTable.strings);
  return out.end();
}

function encodeSync(profile) {
  return zlib.gzipSync(profile.encode());
}

module.exports = { encode, encodeSync };
