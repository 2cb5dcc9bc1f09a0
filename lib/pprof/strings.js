'use strict';

// The string table of the conversions' profiles. pprof-format's StringTable
// encodes every string as it is added (a Uint8Array each); a profile whose
// samples each carry their own trace and span ids adds two strings per
// sample, and those arrays then cost more than the rest of the conversion.
// This table only keeps the strings and encodes them when the profile is
// encoded, and `encode` (encode.js) writes them in slices.

const { StringTable, emptyTableToken } = require('pprof-format');
const { measureStrings, writeStrings } = require('./protobuf');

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

module.exports = { newStringTable, appendString };
