'use strict';

// The slots SpanLabelProcessor keeps its spans in: parallel arrays, one
// element per slot (the span id as two 32-bit words and the trace id's last
// eight digits, in typed arrays; the span's name, its local root's slot and
// serial, what is known of the root, the chosen attribute values), and an
// index by span id: an open-addressing table of slot numbers in an
// Int32Array. The slots start few and double up to the most.
//
// Every slot in use is on one of two queues, linked through `prev` and
// `next`: the running spans in the order they started, the ended ones in the
// order they ended. Free slots are chained through `next`. A new record takes
// a free slot; with none left and no room to grow, the oldest ended record
// goes. Running records are kept to at most `maxRunning` (a quarter of the
// slots): past that the one that started first goes, so that spans which
// never end hold at most that share and the rest stays for ended ones.
// Records never move: a slot number stays valid for as long as its serial
// says it holds the same span.

const FIRST_CAPACITY = 1024;

const FREE = 0;
const RUNNING = 1;
const ENDED = 2;

class SpanRing {
  // valueCount: the arrays of values per slot (one per chosen attribute);
  // maxSlots: the most slots.
  constructor(valueCount, maxSlots) {
    this.valueCount = valueCount;
    this.max = maxSlots;
    this.maxRunning = Math.max(1, Math.floor(maxSlots / 4));
    this.count = 0; // slots in use
    this.running = 0; // of them, running spans
    this.runHead = -1; // the running span that started first
    this.runTail = -1;
    this.endHead = -1; // the span that ended first
    this.endTail = -1;
    this.freeHead = -1;
    // the first ended record not stamped with its end time yet: it and those
    // after it in the ended queue, whose end times read as Infinity
    this.unstamped = -1;
    this.limit = -Infinity; // what ended before it goes (expire)
    this.cap = 0;
    this.allocate(Math.min(FIRST_CAPACITY, maxSlots));
  }

  // Room for `capacity` slots, those in use kept where they are; the new ones
  // go onto the free chain.
  allocate(capacity) {
    const old = this.cap;
    const typed = (Type, array) => {
      const grown = new Type(capacity);
      if (array !== undefined) grown.set(array);
      return grown;
    };
    const refs = (array) => {
      const grown = new Array(capacity).fill(null);
      for (let s = 0; s < old; s++) grown[s] = array[s];
      return grown;
    };
    this.hi = typed(Int32Array, this.hi); // span id, first and last eight digits
    this.lo = typed(Int32Array, this.lo);
    this.trace = typed(Int32Array, this.trace); // the trace id's last eight digits
    this.serials = typed(Uint32Array, this.serials); // the span's serial; 0: the slot is free
    this.root = typed(Int32Array, this.root); // the local root's slot
    this.rootSerial = typed(Uint32Array, this.rootSerial); // and its serial; 0: not known
    this.endedAt = typed(Float64Array, this.endedAt); // the processor's clock at (or after) the span's end
    this.state = typed(Uint8Array, this.state); // FREE, RUNNING or ENDED
    this.usedFlags = typed(Uint8Array, this.usedFlags);
    this.prev = typed(Int32Array, this.prev); // the queue's links
    this.next = typed(Int32Array, this.next);
    // the span's name (cut), as last read
    this.names = old === 0 ? new Array(capacity).fill(null) : refs(this.names);
    // the name of its local root when last read, for when the root's slot has gone
    this.endpoints = old === 0 ? new Array(capacity).fill(null) : refs(this.endpoints);
    // per chosen attribute, a local root's value as last read (cut), also
    // copied into its spans: one array per attribute rather than one per
    // span, which would outlive the young generation
    const values = [];
    for (let k = 0; k < this.valueCount; k++) {
      values.push(old === 0 ? new Array(capacity).fill(undefined) : refs(this.values[k]));
    }
    this.values = values;
    for (let s = capacity - 1; s >= old; s--) {
      this.next[s] = this.freeHead;
      this.freeHead = s;
    }
    this.cap = capacity;
    let size = 4;
    while (size < capacity * 2) size *= 2;
    this.table = new Int32Array(size); // slot + 1 by span id; 0: empty
    this.shift = 32 - Math.log2(size);
    for (let s = 0; s < old; s++) if (this.serials[s] !== 0) this.index(s);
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

  // Slot s at the end of the queue of its state.
  append(s) {
    const tail = this.state[s] === RUNNING ? this.runTail : this.endTail;
    this.prev[s] = tail;
    this.next[s] = -1;
    if (this.state[s] === RUNNING) {
      if (tail >= 0) this.next[tail] = s;
      else this.runHead = s;
      this.runTail = s;
    } else {
      if (tail >= 0) this.next[tail] = s;
      else this.endHead = s;
      this.endTail = s;
    }
  }

  // Slot s out of the queue of its state.
  unlink(s) {
    const p = this.prev[s];
    const n = this.next[s];
    const running = this.state[s] === RUNNING;
    if (p >= 0) this.next[p] = n;
    else if (running) this.runHead = n;
    else this.endHead = n;
    if (n >= 0) this.prev[n] = p;
    else if (running) this.runTail = p;
    else this.endTail = p;
  }

  // A free slot for a new record, indexed under this id and queued as running
  // or ended (`ended`); the caller fills in the rest. Makes room first: the
  // running span that started first goes when the running ones are at their
  // share, the oldest ended record when no slot is free and the slots are at
  // their most.
  take(hi, lo, serial, ended) {
    if (!ended && this.running >= this.maxRunning) this.free(this.runHead);
    if (this.freeHead < 0) {
      if (this.cap < this.max) this.allocate(Math.min(this.cap * 2, this.max));
      else this.free(this.endHead >= 0 ? this.endHead : this.runHead);
    }
    const s = this.freeHead;
    this.freeHead = this.next[s];
    this.hi[s] = hi;
    this.lo[s] = lo;
    this.serials[s] = serial;
    this.state[s] = ended ? ENDED : RUNNING;
    if (!ended) this.running++;
    this.append(s);
    if (ended) this.endUnstamped(s);
    this.index(s);
    this.count++;
    return s;
  }

  // The running span in slot s has ended.
  end(s) {
    this.unlink(s);
    this.running--;
    this.state[s] = ENDED;
    this.append(s);
    this.endUnstamped(s);
  }

  endUnstamped(s) {
    this.endedAt[s] = Infinity;
    if (this.unstamped < 0) this.unstamped = s;
  }

  // The records that ended since the last stamp have ended by `at`.
  stamp(at) {
    for (let s = this.unstamped; s >= 0; s = this.next[s]) this.endedAt[s] = at;
    this.unstamped = -1;
  }

  free(s) {
    if (this.serials[s] === 0) return;
    if (s === this.unstamped) this.unstamped = this.next[s];
    this.unindex(s);
    this.unlink(s);
    if (this.state[s] === RUNNING) this.running--;
    this.serials[s] = 0;
    this.state[s] = FREE;
    this.usedFlags[s] = 0;
    this.names[s] = null;
    this.endpoints[s] = null;
    for (let k = 0; k < this.valueCount; k++) this.values[k][s] = undefined;
    this.next[s] = this.freeHead;
    this.freeHead = s;
    this.count--;
  }

  // Frees the records of the spans that ended before `limit`: they are queued
  // in the order they ended, stamped from a clock that never goes back. (The
  // limit is a field rather than an argument, which would be a number on the
  // heap at every call.)
  expire() {
    const limit = this.limit;
    while (this.endHead >= 0 && this.endedAt[this.endHead] < limit) this.free(this.endHead);
  }
}

module.exports = { SpanRing, FREE, RUNNING, ENDED };
