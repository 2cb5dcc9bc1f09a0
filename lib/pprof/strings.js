'use strict';

// The string table of the conversions' profiles. pprof-format's StringTable
// encodes every string as it is added (a Uint8Array each); a profile whose
// samples each carry their own trace and span ids adds two strings per
// sample, and those arrays then cost more than the rest of the conversion.
// This table only keeps the strings and encodes them when the profile is
// encoded, and `encode` (encode.js) writes them in slices.

const { StringTable, emptyTableToken } = require('pprof-format');

// pprof's Profile.string_table.
const STRING_TABLE_FIELD = 6;
const LENGTH_DELIMITED = 2;

function varintLength(value) {
  let length = 1;
  while (value >= 128) {
    value = Math.floor(value / 128);
    length += 1;
  }
  return length;
}

function writeVarint(buffer, offset, value) {
  while (value >= 128) {
    buffer[offset++] = (value % 128) | 128;
    value = Math.floor(value / 128);
  }
  buffer[offset++] = value;
  return offset;
}

function asBuffer(bytes) {
  return Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength);
}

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

// Whether pprof-format encodes a string table through the two methods the
// table below replaces; if a version of it no longer does, the conversions
// use its own StringTable.
const hooks = typeof StringTable.prototype._measure === 'function'
  && typeof StringTable.prototype._encodeToBuffer === 'function';

class DeferredStringTable extends StringTable {
  constructor() {
    super(emptyTableToken);
    this.strings = [];
    this.positions = new Map();
    this.dedup('');
  }

  dedup(value) {
    if (typeof value === 'number') return value;
    let position = this.positions.get(value);
    if (position === undefined) {
      position = this.strings.push(value) - 1;
      this.positions.set(value, position);
    }
    return position;
  }

  // Adds a string that the caller keeps apart from others itself (the ids
  // of the samples): no lookup, and the same text may be in the table twice.
  append(value) {
    return this.strings.push(value) - 1;
  }

  _measure(field) {
    return measureStrings(this.strings, 0, this.strings.length, field);
  }

  _encodeToBuffer(buffer, offset, field) {
    return writeStrings(buffer, offset, this.strings, 0, this.strings.length, field);
  }
}

const newStringTable = () => (hooks ? new DeferredStringTable() : new StringTable());

// Adds an id's text to the table: appended where the table allows it.
const appendString = (table, value) => (table instanceof DeferredStringTable ? table.append(value) : table.dedup(value));

module.exports = { newStringTable, appendString, encodeStringRange };
