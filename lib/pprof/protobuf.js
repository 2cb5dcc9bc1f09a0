'use strict';

// The parts of a pprof file that this package writes itself rather than
// through pprof-format: the string table, and the samples of `encode`.
// pprof-format allocates for every number it measures and writes, which for
// a profile of a million samples is tens of millions of arrays, and their
// garbage collections in the middle of `encode`. The bytes are the ones
// pprof-format writes.

const MAX_SAFE = Number.MAX_SAFE_INTEGER;
const LENGTH_DELIMITED = 2;
const STRING_TABLE_FIELD = 6; // Profile.string_table
const SAMPLE_FIELD = 2; // Profile.sample

// An int64 field's value as pprof-format reads it (a number or a bigint;
// fractions cut off; negative values as 64-bit two's complement), when it is
// not a safe non-negative integer.
const unsigned = (value) => BigInt.asUintN(64, typeof value === 'bigint' ? value : BigInt(Number.isFinite(value) ? Math.trunc(value) : 0));

function varintLength(value) {
  if (typeof value !== 'number' || value < 0 || value > MAX_SAFE || !Number.isInteger(value)) {
    let u = unsigned(value);
    let length = 1;
    while (u >= 128n) {
      u >>= 7n;
      length += 1;
    }
    return length;
  }
  let length = 1;
  while (value >= 128) {
    value = Math.floor(value / 128);
    length += 1;
  }
  return length;
}

function writeVarint(buffer, offset, value) {
  if (typeof value !== 'number' || value < 0 || value > MAX_SAFE || !Number.isInteger(value)) {
    let u = unsigned(value);
    while (u >= 128n) {
      buffer[offset++] = Number(u & 127n) | 128;
      u >>= 7n;
    }
    buffer[offset++] = Number(u);
    return offset;
  }
  while (value >= 128) {
    buffer[offset++] = (value % 128) | 128;
    value = Math.floor(value / 128);
  }
  buffer[offset++] = value;
  return offset;
}

const asBuffer = (bytes) => (Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength));

// ---------- strings ----------

// The encoded size of strings[from, to) as repeated string field `field`.
function measureStrings(strings, from, to, field) {
  const tag = varintLength(field * 8 + LENGTH_DELIMITED);
  let total = 0;
  for (let i = from; i < to; i++) {
    const length = Buffer.byteLength(strings[i], 'utf8');
    total += tag + varintLength(length) + length;
  }
  return total;
}

// Writes strings[from, to) as repeated string field `field` at `offset`.
function writeStrings(bytes, offset, strings, from, to, field) {
  const buffer = asBuffer(bytes);
  const tag = field * 8 + LENGTH_DELIMITED;
  for (let i = from; i < to; i++) {
    const s = strings[i];
    const length = Buffer.byteLength(s, 'utf8');
    offset = writeVarint(buffer, offset, tag);
    offset = writeVarint(buffer, offset, length);
    if (length > 0) offset += buffer.write(s, offset, length, 'utf8');
  }
  return offset;
}

// strings[from, to) as pprof string_table entries, a Buffer of their own.
function encodeStringRange(strings, from, to) {
  const buffer = Buffer.allocUnsafe(measureStrings(strings, from, to, STRING_TABLE_FIELD));
  writeStrings(buffer, 0, strings, from, to, STRING_TABLE_FIELD);
  return buffer;
}

// ---------- samples ----------

// A Sample is location_id (1) and value (2), packed, and label (3), each a
// Label of key (1), str (2), num (3) and num_unit (4), left out when 0.

function packedLength(values) {
  let total = 0;
  for (let i = 0; i < values.length; i++) total += varintLength(values[i]);
  return total;
}

const isZero = (value) => value === 0 || value === 0n || !value;
const fieldLength = (value) => (isZero(value) ? 0 : 1 + varintLength(value));

function labelLength(label) {
  return fieldLength(label.key) + fieldLength(label.str) + fieldLength(label.num) + fieldLength(label.numUnit);
}

function sampleLength(sample) {
  const locations = packedLength(sample.locationId);
  const values = packedLength(sample.value);
  let total = (sample.locationId.length > 0 ? 1 + varintLength(locations) + locations : 0)
    + (sample.value.length > 0 ? 1 + varintLength(values) + values : 0);
  for (const label of sample.label) {
    const length = labelLength(label);
    total += 1 + varintLength(length) + length;
  }
  return total;
}

function writePacked(buffer, offset, field, values) {
  if (values.length === 0) return offset;
  buffer[offset++] = field * 8 + LENGTH_DELIMITED;
  offset = writeVarint(buffer, offset, packedLength(values));
  for (let i = 0; i < values.length; i++) offset = writeVarint(buffer, offset, values[i]);
  return offset;
}

function writeField(buffer, offset, field, value) {
  if (isZero(value)) return offset;
  buffer[offset++] = field * 8;
  return writeVarint(buffer, offset, value);
}

// samples[from, to) as Profile.sample entries, a Buffer of their own.
function encodeSampleRange(samples, from, to) {
  const lengths = new Array(to - from);
  let total = 0;
  for (let i = from; i < to; i++) {
    const length = sampleLength(samples[i]);
    lengths[i - from] = length;
    total += 1 + varintLength(length) + length;
  }
  const buffer = Buffer.allocUnsafe(total);
  let offset = 0;
  for (let i = from; i < to; i++) {
    const sample = samples[i];
    buffer[offset++] = SAMPLE_FIELD * 8 + LENGTH_DELIMITED;
    offset = writeVarint(buffer, offset, lengths[i - from]);
    offset = writePacked(buffer, offset, 1, sample.locationId);
    offset = writePacked(buffer, offset, 2, sample.value);
    for (const label of sample.label) {
      buffer[offset++] = 3 * 8 + LENGTH_DELIMITED;
      offset = writeVarint(buffer, offset, labelLength(label));
      offset = writeField(buffer, offset, 1, label.key);
      offset = writeField(buffer, offset, 2, label.str);
      offset = writeField(buffer, offset, 3, label.num);
      offset = writeField(buffer, offset, 4, label.numUnit);
    }
  }
  return buffer;
}

module.exports = { measureStrings, writeStrings, encodeStringRange, encodeSampleRange };
