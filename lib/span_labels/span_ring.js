'use strict';

// The slots SpanLabelProcessor keeps its spans in: a ring of parallel arrays,
// one element per slot (the span id as two 32-bit words and the trace id's
// last eight digits, in typed arrays; the span while it runs, its name once it
// has ended; its local root's slot and serial; the chosen attribute values),
// and an index by span id: an open-addressing table of slot numbers in an
// Int32Array. The ring starts small and doubles up to its most slots; the
// slot after the newest is the oldest, the next one taken.

const FIRST_CAPACITY = 1024;
// running spans passed over in a full ring before the oldest goes anyway
const MAX_PASSED_OVER = 8;

class SpanRing {
  // valueCount: the arrays of values per slot (one per chosen attribute);
  // maxSlots: the most slots the ring grows to.
  constructor(valueCount, maxSlots) {
    this.valueCount = valueCount;
    this.max = maxSlots;
    this.head = 0; // the slot the next span takes, when free: the oldest
    this.front = 0; // the oldest slot the age check has not passed yet
    this.pending = 0; // slots from front up to head
    this.count = 0; // slots in use
    this.allocate(Math.min(FIRST_CAPACITY, maxSlots));
  }

  allocate(capacity) {
    this.cap = capacity;
    this.hi = new Int32Array(capacity); // span id, first and last eight digits
    this.lo = new Int32Array(capacity);
    this.serials = new Uint32Array(capacity); // the span's serial; 0: the slot is free
    this.root = new Int32Array(capacity); // the local root's slot
    this.rootSerial = new Uint32Array(capacity); // and its serial, to tell it is still there
    this.trace = new Int32Array(capacity); // the trace id's last eight digits
    this.endedAt = new Float64Array(capacity); // Date.now() at the span's end
    this.usedFlags = new Uint8Array(capacity);
    this.spans = new Array(capacity).fill(null); // the span while it runs
    this.names = new Array(capacity).fill(null); // its name once it has ended
    // per chosen attribute, its value at a local root's end (also copied into
    // its spans that ended after it): one array per attribute rather than one
    // per span, which would outlive the young generation
    this.values = [];
    for (let k = 0; k < this.valueCount; k++) this.values.push(new Array(capacity).fill(undefined));
    this.endpoints = new Array(capacity).fill(null); // the root's name when this span ended
    let size = 4;
    while (size < capacity * 2) size *= 2;
    this.table = new Int32Array(size); // slot + 1 by span id; 0: empty
    this.shift = 32 - Math.log2(size);
  }

  hash(hi, lo) {
    return Math.imul(lo ^ Math.imul(hi, 0x27d4eb2d), 0x9e3779b1) >>> this.shift;
  }

  // The slot of the span with this id, or -1.
  find(hi, lo) {
    const table = this.table;
    const mask = table.length - 1;
    for (let j = this.hash(hi, lo); ; j = (j + 1) & mask) {
      const entry = table[j];
      if (entry === 0) return -1;
      const s = entry - 1;
      if (this.lo[s] === lo && this.hi[s] === hi) return s;
    }
  }

  index(s) {
    const table = this.table;
    const mask = table.length - 1;
    let j = this.hash(this.hi[s], this.lo[s]);
    while (table[j] !== 0) j = (j + 1) & mask;
    table[j] = s + 1;
  }

  // Removes slot s from the table, moving later entries of its probe run
  // back so that every entry stays reachable from its home position.
  unindex(s) {
    const table = this.table;
    const mask = table.length - 1;
    let j = this.hash(this.hi[s], this.lo[s]);
    while (table[j] !== s + 1) {
      if (table[j] === 0) return;
      j = (j + 1) & mask;
    }
    table[j] = 0;
    for (let k = (j + 1) & mask; table[k] !== 0; k = (k + 1) & mask) {
      const t = table[k] - 1;
      const home = this.hash(this.hi[t], this.lo[t]);
      // the entry at k may fill the hole at j when j lies between its home and k
      if (((k - home) & mask) >= ((k - j) & mask)) {
        table[j] = table[k];
        table[k] = 0;
        j = k;
      }
    }
  }

  free(s) {
    if (this.serials[s] === 0) return;
    this.unindex(s);
    this.serials[s] = 0;
    this.usedFlags[s] = 0;
    this.spans[s] = null;
    this.names[s] = null;
    for (const values of this.values) values[s] = undefined;
    this.endpoints[s] = null;
    this.count--;
  }

  // Twice the slots (up to the most), the old ones in age order from 0.
  grow() {
    const old = {
      cap: this.cap, hi: this.hi, lo: this.lo, serials: this.serials, root: this.root,
      rootSerial: this.rootSerial, trace: this.trace, endedAt: this.endedAt, usedFlags: this.usedFlags,
      spans: this.spans, names: this.names, values: this.values, endpoints: this.endpoints,
    };
    const head = this.head;
    const at = (s) => (s - head + old.cap) % old.cap;
    this.allocate(Math.min(old.cap * 2, this.max));
    for (let s = 0; s < old.cap; s++) {
      if (old.serials[s] === 0) continue;
      const n = at(s);
      this.hi[n] = old.hi[s];
      this.lo[n] = old.lo[s];
      this.serials[n] = old.serials[s];
      this.root[n] = at(old.root[s]);
      this.rootSerial[n] = old.rootSerial[s];
      this.endedAt[n] = old.endedAt[s];
      this.usedFlags[n] = old.usedFlags[s];
      this.trace[n] = old.trace[s];
      this.spans[n] = old.spans[s];
      this.names[n] = old.names[s];
      for (let k = 0; k < this.values.length; k++) this.values[k][n] = old.values[k][s];
      this.endpoints[n] = old.endpoints[s];
      this.index(n);
    }
    this.front = this.pending === old.cap ? 0 : at(this.front);
    this.head = old.cap;
  }

  // The slot for a new span: the oldest, when free; else more room while the
  // ring may grow; else the oldest whose span has ended (or the oldest).
  take() {
    let s = this.head;
    if (this.serials[s] !== 0) {
      if (this.cap < this.max) {
        this.grow();
        s = this.head;
      } else {
        for (let k = 0; k < MAX_PASSED_OVER && this.spans[s] !== null; k++) s = (s + 1) % this.cap;
        this.free(s);
      }
    }
    const next = (s + 1) % this.cap;
    const advanced = (next - this.head + this.cap) % this.cap || this.cap;
    this.head = next;
    this.pending += advanced;
    if (this.pending >= this.cap) {
      // the age check has been lapped: it goes on from the oldest slot
      this.pending = this.cap;
      this.front = next;
    }
    return s;
  }

  // Frees, from the oldest slot on, those whose span ended before `limit`;
  // passes over free slots and running spans, stops at the first span that
  // ended at or after it.
  expire(limit) {
    while (this.pending > 0) {
      const s = this.front;
      if (this.serials[s] !== 0 && this.spans[s] === null) {
        if (this.endedAt[s] >= limit) return;
        this.free(s);
      }
      this.front = (s + 1) % this.cap;
      this.pending--;
    }
  }

  // Forgets every slot, down to two.
  clear() {
    this.head = this.front = this.pending = this.count = 0;
    this.allocate(2);
  }
}

module.exports = { SpanRing };
