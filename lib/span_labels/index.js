'use strict';

// SpanLabelProcessor: an OpenTelemetry span processor that remembers, for each
// span the tracer provider records, the span's name and its local root (the
// span of the trace that began in this process, such as the HTTP server span),
// so that a CPU profile's traced samples can be labelled with more than their
// ids: cpuProfileToPprof(profile, { spanLabels: processor }) asks it for the
// labels of each (trace id, span id) pair through labelsFor.
//
// onStart and onEnd run for every span, so they make no object and keep no
// new one alive: each span takes one slot of a ring of parallel arrays (its
// span id as two 32-bit words and the last eight digits of its trace id as a
// third, in typed arrays; a reference to the span while it runs and to its
// name once it has ended; its root's slot), found by span id through an
// open-addressing table of slot numbers in an Int32Array. Records kept in
// objects and Maps, or references to the id strings, made every span's
// record survive the young generation, which cost more than the rest of the
// span's life. The end time is the span's own (`endTime`), since a clock read
// per span costs more than all the rest.
//
// Memory: the ring has at most maxSpans slots (it starts small and doubles
// while it fills up), so that many spans are kept at most, the newest. A slot
// goes when
// - a conversion looked it up (labelsFor) and its span had ended by the time
//   the conversion was done (conversionDone);
// - its span ended more than windowMilliseconds ago (checked at every span
//   end and conversion, from the oldest slot on);
// - the ring is full and a new span needs the slot: the oldest goes, unless
//   its span still runs, which is passed over (a few at a time).
// A running span's name and its root's attributes are read from the span
// itself when asked, since they can change until it ends.

const DEFAULT_MAX_SPANS = 100_000;
const DEFAULT_WINDOW_MILLISECONDS = 120_000;
const FIRST_CAPACITY = 1024;
// running spans passed over in a full ring before the oldest goes anyway
const MAX_PASSED_OVER = 8;

// The key under which @opentelemetry/api keeps a context's span: the API makes
// its keys with Symbol.for, so this is the same key whatever copy of the API
// the application has.
const SPAN_KEY = Symbol.for('OpenTelemetry Context Key SPAN');

// Eight hex digits of `s` from `at`, as a signed 32-bit word: '0'-'9' have
// their value in the low four bits, 'a'-'f' and 'A'-'F' theirs less 9 and
// bit 6 set. Other characters give some word (such an id matches nothing).
function hexWord(s, at) {
  let v = 0;
  for (let i = at; i < at + 8; i++) {
    const c = s.charCodeAt(i);
    v = (v << 4) | ((c & 15) + (((c >> 6) & 1) * 9));
  }
  return v;
}

const isSpanId = (s) => typeof s === 'string' && s.length === 16;
const isTraceId = (s) => typeof s === 'string' && s.length === 32;

// A span's end time in ms since 1970: the SDK's [seconds, nanoseconds].
function endTimeOf(span) {
  const t = span.endTime;
  if (Array.isArray(t) && t.length === 2) {
    const ms = t[0] * 1000 + t[1] / 1e6;
    if (ms > 0) return ms;
  }
  return Date.now();
}
const text = (value) => (typeof value === 'string' ? value : '');

// An attribute value as a label value: strings as they are, numbers, booleans
// and bigints in their usual form, arrays of those joined with commas.
function labelValue(value) {
  switch (typeof value) {
    case 'string':
      return value;
    case 'number':
    case 'boolean':
    case 'bigint':
      return String(value);
    case 'object':
      if (Array.isArray(value)) {
        return value.filter((v) => v !== null && v !== undefined).map(String).join(',');
      }
      return '';
    default:
      return '';
  }
}

// The id of the span's parent when the parent is in this process, else ''.
// The SDK's span carries its parent's span context (SDK 2) or only its id
// (SDK 1, where the parent span is read from the context the span started in).
function localParentId(span, parentContext) {
  const parent = span.parentSpanContext;
  if (parent !== undefined && parent !== null) return parent.isRemote === true ? '' : text(parent.spanId);
  const parentId = span.parentSpanId;
  if (typeof parentId !== 'string' || parentId.length === 0) return '';
  if (parentContext !== null && typeof parentContext === 'object' && typeof parentContext.getValue === 'function') {
    const parentSpan = parentContext.getValue(SPAN_KEY);
    if (parentSpan !== undefined && parentSpan !== null && typeof parentSpan.spanContext === 'function') {
      const sc = parentSpan.spanContext();
      if (sc !== null && typeof sc === 'object' && sc.isRemote === true) return '';
    }
  }
  return parentId;
}

function checkOptions(options) {
  if (options === undefined || options === null) {
    return { attributes: [], maxSpans: DEFAULT_MAX_SPANS, windowMs: DEFAULT_WINDOW_MILLISECONDS };
  }
  if (typeof options !== 'object') throw new TypeError('SpanLabelProcessor: options must be an object');
  const { attributes, maxSpans, windowMilliseconds } = options;
  let keys = [];
  if (attributes !== undefined) {
    if (!Array.isArray(attributes) || !attributes.every((a) => typeof a === 'string' && a.length > 0)) {
      throw new TypeError('SpanLabelProcessor: attributes must be an array of attribute names (non-empty strings)');
    }
    keys = [...new Set(attributes)];
  }
  const max = maxSpans === undefined ? DEFAULT_MAX_SPANS : maxSpans;
  if (!Number.isSafeInteger(max) || max < 2 || max > 0x4000000) {
    throw new TypeError('SpanLabelProcessor: maxSpans must be an integer from 2 to 67108864');
  }
  const windowMs = windowMilliseconds === undefined ? DEFAULT_WINDOW_MILLISECONDS : windowMilliseconds;
  if (typeof windowMs !== 'number' || !(windowMs > 0) || windowMs === Infinity) {
    throw new TypeError('SpanLabelProcessor: windowMilliseconds must be a positive, finite number');
  }
  return { attributes: keys, maxSpans: max, windowMs };
}

class SpanLabelProcessor {
  constructor(options) {
    const { attributes, maxSpans, windowMs } = checkOptions(options);
    this._keys = attributes;
    this._max = maxSpans;
    this._windowMs = windowMs;
    this._head = 0; // the slot the next span takes, when free: the oldest
    this._front = 0; // the oldest slot the age check has not passed yet
    this._pending = 0; // slots from _front up to _head
    this._count = 0; // slots in use
    this._serial = 0; // the last serial given to a span
    this._used = 0; // slots looked up since the last conversionDone
    this._down = false;
    this._allocate(Math.min(FIRST_CAPACITY, maxSpans));
  }

  _allocate(capacity) {
    this._cap = capacity;
    this._hi = new Int32Array(capacity); // span id, first and last eight digits
    this._lo = new Int32Array(capacity);
    this._serials = new Uint32Array(capacity); // the span's serial; 0: the slot is free
    this._root = new Int32Array(capacity); // the local root's slot
    this._rootSerial = new Uint32Array(capacity); // and its serial, to tell it is still there
    this._trace = new Int32Array(capacity); // the trace id's last eight digits
    this._endedAt = new Float64Array(capacity); // Date.now() at the span's end
    this._usedFlags = new Uint8Array(capacity);
    this._spans = new Array(capacity).fill(null); // the span while it runs
    this._names = new Array(capacity).fill(null); // its name once it has ended
    // per chosen attribute, its value at a local root's end (also copied into
    // its spans that ended after it): one array per attribute rather than one
    // per span, which would outlive the young generation
    this._values = this._keys.map(() => new Array(capacity).fill(undefined));
    this._endpoints = new Array(capacity).fill(null); // the root's name when this span ended
    let size = 4;
    while (size < capacity * 2) size *= 2;
    this._table = new Int32Array(size); // slot + 1 by span id; 0: empty
    this._shift = 32 - Math.log2(size);
  }

  _hash(hi, lo) {
    return Math.imul(lo ^ Math.imul(hi, 0x27d4eb2d), 0x9e3779b1) >>> this._shift;
  }

  _find(hi, lo) {
    const table = this._table;
    const mask = table.length - 1;
    for (let j = this._hash(hi, lo); ; j = (j + 1) & mask) {
      const entry = table[j];
      if (entry === 0) return -1;
      const s = entry - 1;
      if (this._lo[s] === lo && this._hi[s] === hi) return s;
    }
  }

  _index(s) {
    const table = this._table;
    const mask = table.length - 1;
    let j = this._hash(this._hi[s], this._lo[s]);
    while (table[j] !== 0) j = (j + 1) & mask;
    table[j] = s + 1;
  }

  // Removes slot s from the table, moving later entries of its probe run
  // back so that every entry stays reachable from its home position.
  _unindex(s) {
    const table = this._table;
    const mask = table.length - 1;
    let j = this._hash(this._hi[s], this._lo[s]);
    while (table[j] !== s + 1) {
      if (table[j] === 0) return;
      j = (j + 1) & mask;
    }
    table[j] = 0;
    for (let k = (j + 1) & mask; table[k] !== 0; k = (k + 1) & mask) {
      const t = table[k] - 1;
      const home = this._hash(this._hi[t], this._lo[t]);
      // the entry at k may fill the hole at j when j lies between its home and k
      if (((k - home) & mask) >= ((k - j) & mask)) {
        table[j] = table[k];
        table[k] = 0;
        j = k;
      }
    }
  }

  _free(s) {
    if (this._serials[s] === 0) return;
    this._unindex(s);
    this._serials[s] = 0;
    this._usedFlags[s] = 0;
    this._spans[s] = null;
    this._names[s] = null;
    for (const values of this._values) values[s] = undefined;
    this._endpoints[s] = null;
    this._count--;
  }

  // Twice the slots (up to maxSpans), the old ones in age order from 0.
  _grow() {
    const old = {
      cap: this._cap, hi: this._hi, lo: this._lo, serials: this._serials, root: this._root,
      rootSerial: this._rootSerial, trace: this._trace, endedAt: this._endedAt, usedFlags: this._usedFlags,
      spans: this._spans, names: this._names, values: this._values, endpoints: this._endpoints,
    };
    const head = this._head;
    const at = (s) => (s - head + old.cap) % old.cap;
    this._allocate(Math.min(old.cap * 2, this._max));
    for (let s = 0; s < old.cap; s++) {
      if (old.serials[s] === 0) continue;
      const n = at(s);
      this._hi[n] = old.hi[s];
      this._lo[n] = old.lo[s];
      this._serials[n] = old.serials[s];
      this._root[n] = at(old.root[s]);
      this._rootSerial[n] = old.rootSerial[s];
      this._endedAt[n] = old.endedAt[s];
      this._usedFlags[n] = old.usedFlags[s];
      this._trace[n] = old.trace[s];
      this._spans[n] = old.spans[s];
      this._names[n] = old.names[s];
      for (let k = 0; k < this._values.length; k++) this._values[k][n] = old.values[k][s];
      this._endpoints[n] = old.endpoints[s];
      this._index(n);
    }
    this._front = this._pending === old.cap ? 0 : at(this._front);
    this._head = old.cap;
  }

  // The slot for a new span: the oldest, when free; else more room while the
  // ring may grow; else the oldest whose span has ended (or the oldest).
  _take() {
    let s = this._head;
    if (this._serials[s] !== 0) {
      if (this._cap < this._max) {
        this._grow();
        s = this._head;
      } else {
        for (let k = 0; k < MAX_PASSED_OVER && this._spans[s] !== null; k++) s = (s + 1) % this._cap;
        this._free(s);
      }
    }
    const next = (s + 1) % this._cap;
    const advanced = (next - this._head + this._cap) % this._cap || this._cap;
    this._head = next;
    this._pending += advanced;
    if (this._pending >= this._cap) {
      // the age check has been lapped: it goes on from the oldest slot
      this._pending = this._cap;
      this._front = next;
    }
    return s;
  }

  // Frees, from the oldest slot on, those whose span ended before the window;
  // passes over free slots and running spans, stops at the first span that
  // ended within it.
  _expire(now) {
    const limit = now - this._windowMs;
    while (this._pending > 0) {
      const s = this._front;
      if (this._serials[s] !== 0 && this._spans[s] === null) {
        if (this._endedAt[s] >= limit) return;
        this._free(s);
      }
      this._front = (s + 1) % this._cap;
      this._pending--;
    }
  }

  onStart(span, parentContext) {
    if (this._down) return;
    try {
      const sc = span.spanContext();
      const traceId = sc.traceId;
      const spanId = sc.spanId;
      if (!isTraceId(traceId) || !isSpanId(spanId)) return;
      const trace = hexWord(traceId, 24);
      const hi = hexWord(spanId, 0);
      const lo = hexWord(spanId, 8);
      // A span with a parent in this process has its parent's root; when the
      // parent is not kept (any more), the root is not known: its serial 0
      // matches no slot.
      let rootSlot = -1;
      let rootSerial = 0;
      const parentId = localParentId(span, parentContext);
      if (parentId !== '') {
        const p = isSpanId(parentId) ? this._find(hexWord(parentId, 0), hexWord(parentId, 8)) : -1;
        if (p >= 0 && this._trace[p] === trace) {
          rootSlot = this._root[p];
          rootSerial = this._rootSerial[p];
        } else {
          rootSlot = -2;
        }
      }
      // the same span again (the processor added twice), or another with its id
      const seen = this._find(hi, lo);
      if (seen >= 0) {
        if (this._spans[seen] === span) return;
        this._free(seen);
      }
      const s = this._take();
      let serial = (this._serial + 1) >>> 0;
      if (serial === 0) serial = 1;
      this._serial = serial;
      this._hi[s] = hi;
      this._lo[s] = lo;
      this._serials[s] = serial;
      if (rootSlot < 0) {
        this._root[s] = s;
        this._rootSerial[s] = rootSlot === -1 ? serial : 0;
      } else {
        this._root[s] = rootSlot;
        this._rootSerial[s] = rootSerial;
      }
      this._endedAt[s] = 0;
      this._trace[s] = trace;
      this._spans[s] = span;
      this._index(s);
      this._count++;
    } catch {
      // a span that can't be read gets no labels; the application goes on
    }
  }

  onEnd(span) {
    if (this._down) return;
    try {
      const sc = span.spanContext();
      const spanId = sc.spanId;
      const traceId = sc.traceId;
      if (!isSpanId(spanId) || !isTraceId(traceId)) return;
      const s = this._find(hexWord(spanId, 0), hexWord(spanId, 8));
      if (s < 0 || this._spans[s] === null || this._trace[s] !== hexWord(traceId, 24)) return;
      const now = endTimeOf(span);
      this._names[s] = text(span.name);
      this._spans[s] = null;
      this._endedAt[s] = now;
      const r = this._root[s];
      const keys = this._keys;
      if (r === s && this._rootSerial[s] === this._serials[s]) {
        if (keys.length > 0) {
          const attributes = span.attributes;
          if (attributes !== null && typeof attributes === 'object') {
            for (let k = 0; k < keys.length; k++) this._values[k][s] = attributes[keys[k]];
          }
        }
      } else if (this._serials[r] === this._rootSerial[s]) {
        // what is known of the root now, for when its slot has gone
        this._endpoints[s] = this._nameOf(r);
        if (this._spans[r] === null) {
          for (let k = 0; k < keys.length; k++) this._values[k][s] = this._values[k][r];
        }
      }
      if (this._pending > 0) this._expire(now);
    } catch {
      // as in onStart
    }
  }

  _nameOf(s) {
    const span = this._spans[s];
    if (span === null) return this._names[s];
    try {
      return text(span.name);
    } catch {
      return '';
    }
  }

  /**
   * The labels of the span with these ids: `span_name`, `trace_endpoint` (the
   * name of its local root span) and the chosen attributes of the local root,
   * or undefined for a span this processor has not seen or no longer keeps.
   */
  labelsFor(traceId, spanId) {
    if (!isTraceId(traceId) || !isSpanId(spanId)) return undefined;
    const s = this._find(hexWord(spanId, 0), hexWord(spanId, 8));
    if (s < 0 || this._trace[s] !== hexWord(traceId, 24)) return undefined;
    if (this._usedFlags[s] === 0) {
      this._usedFlags[s] = 1;
      this._used++;
    }
    const r = this._root[s];
    const rootHere = this._serials[r] === this._rootSerial[s];
    const labels = {};
    const keys = this._keys;
    if (keys.length > 0) {
      let values;
      const live = rootHere ? this._spans[r] : null;
      if (live !== null) {
        try {
          const attributes = live.attributes;
          values = attributes !== null && typeof attributes === 'object' ? keys.map((k) => attributes[k]) : [];
        } catch {
          values = [];
        }
      } else {
        const at = rootHere ? r : s;
        values = this._values.map((v) => v[at]);
      }
      for (let i = 0; i < keys.length; i++) {
        const value = labelValue(values[i]);
        if (value !== '') labels[keys[i]] = value;
      }
    }
    const name = this._nameOf(s);
    if (name !== '') labels.span_name = name;
    const endpoint = rootHere ? this._nameOf(r) : text(this._endpoints[s]);
    if (endpoint !== '') labels.trace_endpoint = endpoint;
    return labels;
  }

  /**
   * Forgets the ended spans looked up since the last call, and those that
   * ended before the window.
   */
  conversionDone() {
    if (this._used > 0) {
      const flags = this._usedFlags;
      for (let s = 0; s < this._cap; s++) {
        if (flags[s] === 0) continue;
        flags[s] = 0;
        if (this._spans[s] === null) this._free(s);
      }
      this._used = 0;
    }
    this._expire(Date.now());
  }

  /** The number of spans kept now, running and ended. */
  get size() {
    return this._count;
  }

  forceFlush() {
    return Promise.resolve();
  }

  shutdown() {
    this._down = true;
    this._head = this._front = this._pending = this._count = this._used = 0;
    this._allocate(2);
    return Promise.resolve();
  }
}

module.exports = { SpanLabelProcessor };
