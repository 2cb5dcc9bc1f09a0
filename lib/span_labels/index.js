'use strict';

// SpanLabelProcessor: an OpenTelemetry span processor that remembers, for each
// span the tracer provider records, the span's name and its local root (the
// span of the trace that began in this process, such as the HTTP server span),
// so that a CPU profile's traced samples can be labelled with more than their
// ids: cpuProfileToPprof(profile, { spanLabels: processor }) asks it for the
// labels of each (trace id, span id) pair through labelsFor.
//
// onStart and onEnd run for every span, so they make no object and keep no
// new one alive: each span takes one slot of parallel arrays, found by span
// id through an open-addressing table of slot numbers (SpanRing, in
// span_ring.js). Records kept in objects and Maps, or references to the id
// strings, made every span's record survive the young generation, which cost
// more than the rest of the span's life.
//
// What is kept of a span is bounded whatever the span holds: never the span
// object, only its name and, for a local root, the chosen attributes, read at
// its start and again at its end, each cut at
// MAX_LABEL_LENGTH (a longer string is copied, so that the cut does not keep
// the whole string alive). A value that throws when read costs that value
// only.
//
// Memory: at most maxSpans slots (they start few and double while they fill
// up), a quarter of them at most for running spans. A slot goes when
// - a conversion looked it up (labelsFor) and its span had ended by the time
//   the conversion was done (conversionDone);
// - its span ended more than windowMilliseconds ago (checked at every span
//   end and conversion, from the span that ended first on), on the
//   processor's own monotonic clock (performance.now). Reading it costs a
//   number on the heap, so it is read when the spans' own end times have
//   moved by a millisecond or more (either way), every READ_EVERY_ENDS span
//   ends and at each conversion, and a span that ended is stamped with the
//   first reading at or after its end. A span's own end time (an explicit
//   end(t), a wall clock stepped back) so decides when the clock is read,
//   never how long a record is kept;
// - a new span needs it: the running span that started first goes when the
//   running ones hold their quarter, the ended span that ended first when
//   every slot is taken.
// A span the processor does not keep when it ends (one that started before
// the processor was added, or a running span pushed out) is recorded then.
//
// One processor may serve several tracer providers: shutdown() (which each
// provider's shutdown calls) changes nothing, so shutting one provider down
// leaves the labels of the others' spans.

const { performance } = require('node:perf_hooks');
const { SpanRing, RUNNING, ENDED } = require('./span_ring');

const DEFAULT_MAX_SPANS = 100_000;
// span ends between two readings of the clock at most
const READ_EVERY_ENDS = 256;
const DEFAULT_WINDOW_MILLISECONDS = 120_000;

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

const text = (value) => (typeof value === 'string' ? value : '');


// Names and attribute values are kept up to this many UTF-16 code units.
const MAX_LABEL_LENGTH = 256;

const isHighSurrogate = (c) => c >= 0xd800 && c <= 0xdbff;

// The first MAX_LABEL_LENGTH units of `s` (MAX_LABEL_LENGTH - 1 when that
// would split a surrogate pair), copied into a string of their own: a slice
// of a longer string may keep all of it alive.
function cutText(s) {
  const n = isHighSurrogate(s.charCodeAt(MAX_LABEL_LENGTH - 1)) ? MAX_LABEL_LENGTH - 1 : MAX_LABEL_LENGTH;
  return Buffer.from(s.slice(0, n), 'utf16le').toString('utf16le');
}

// An array attribute as text: its strings, numbers, booleans and bigints in
// their usual form, joined with commas (other elements, null and undefined
// are left out), no longer than needed for the cut; past the first
// 4 * MAX_LABEL_LENGTH elements none is looked at.
function joined(array) {
  const parts = [];
  let length = 0;
  const n = Math.min(array.length, 4 * MAX_LABEL_LENGTH);
  for (let i = 0; i < n && length <= MAX_LABEL_LENGTH; i++) {
    const v = array[i];
    let t;
    switch (typeof v) {
      case 'string':
        t = v.length > MAX_LABEL_LENGTH ? v.slice(0, MAX_LABEL_LENGTH + 1) : v;
        break;
      case 'number':
      case 'boolean':
      case 'bigint':
        t = String(v);
        break;
      default:
        continue;
    }
    parts.push(t);
    length += t.length + 1;
  }
  return parts.join(',');
}

// A kept attribute value as a label value: strings as they are, numbers and
// booleans in their usual form.
function labelValue(value) {
  switch (typeof value) {
    case 'string':
      return value;
    case 'number':
    case 'boolean':
      return String(value);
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
    this._windowMs = windowMs;
    this._serial = 0; // the last serial given to a span
    this._used = 0; // slots looked up since the last conversionDone
    this._clock = performance.now(); // the last reading of the clock
    // the end time of the span that ended at that reading (seconds, nanoseconds)
    this._spanSeconds = -1;
    this._spanNanos = 0;
    this._endsSinceReading = 0;
    // per kept string (0: names, 1 + k: the k-th attribute), the last cut, so
    // that a long string shared by many spans is shared by their records too
    this._cuts = new Array(attributes.length + 1).fill('');
    this._ring = new SpanRing(attributes.length, maxSpans);
  }

  onStart(span, parentContext) {
    try {
      const sc = span.spanContext();
      const traceId = sc.traceId;
      const spanId = sc.spanId;
      if (!isTraceId(traceId) || !isSpanId(spanId)) return;
      const ring = this._ring;
      const trace = hexWord(traceId, 24);
      const hi = hexWord(spanId, 0);
      const lo = hexWord(spanId, 8);
      // the same span again (the processor added twice), or another with its id
      const seen = ring.find(hi, lo);
      if (seen >= 0) {
        if (ring.state[seen] === RUNNING && ring.trace[seen] === trace) return;
        ring.free(seen);
      }
      this._add(span, parentContext, trace, hi, lo, false);
    } catch {
      // a span that can't be read gets no labels; the application goes on
    }
  }

  onEnd(span) {
    try {
      const sc = span.spanContext();
      const spanId = sc.spanId;
      const traceId = sc.traceId;
      if (!isSpanId(spanId) || !isTraceId(traceId)) return;
      const ring = this._ring;
      const trace = hexWord(traceId, 24);
      const hi = hexWord(spanId, 0);
      const lo = hexWord(spanId, 8);
      let s = ring.find(hi, lo);
      if (s >= 0 && ring.trace[s] !== trace) {
        ring.free(s);
        s = -1;
      }
      if (s >= 0 && ring.state[s] === ENDED) return; // the processor added twice
      if (s < 0) {
        this._add(span, undefined, trace, hi, lo, true);
      } else {
        ring.names[s] = this._nameOf(span, ring.names[s]);
        if (this._rootOf(s) === s) this._readValues(s, span);
        else this._copyRoot(s);
        ring.end(s);
      }
      // its own end time, the SDK's [seconds, nanoseconds], compared as the
      // two integers: a sum in milliseconds would be one more number on the
      // heap. When it throws, the record waits for the next reading.
      const t = span.endTime;
      let read = ++this._endsSinceReading >= READ_EVERY_ENDS;
      if (!read) {
        if (Array.isArray(t) && t.length === 2) {
          const seconds = t[0];
          const nanos = t[1];
          read = seconds !== this._spanSeconds || nanos - this._spanNanos >= 1e6 || this._spanNanos - nanos >= 1e6;
        } else {
          read = true;
        }
      }
      if (read) this._readClock(t);
      ring.expire();
    } catch {
      // as in onStart
    }
  }

  // Reads the clock and stamps the spans that ended since the last reading;
  // `endTime`: that of the span that ended at this reading, if any.
  _readClock(endTime) {
    this._clock = performance.now();
    if (Array.isArray(endTime) && endTime.length === 2) {
      this._spanSeconds = endTime[0];
      this._spanNanos = endTime[1];
    }
    this._endsSinceReading = 0;
    this._ring.stamp(this._clock);
    this._ring.limit = this._clock - this._windowMs;
  }

  // A record for this span, running or `ended` (not stamped yet). Its root is
  // its parent's when the parent is in this process and kept; when the parent
  // is in this process but not kept, the root is not known (serial 0 matches
  // no slot).
  _add(span, parentContext, trace, hi, lo, ended) {
    const ring = this._ring;
    let rootSlot = -1;
    let rootSerial = 0;
    const parentId = localParentId(span, parentContext);
    if (parentId !== '') {
      const p = isSpanId(parentId) ? ring.find(hexWord(parentId, 0), hexWord(parentId, 8)) : -1;
      if (p >= 0 && ring.trace[p] === trace) {
        rootSlot = ring.root[p];
        rootSerial = ring.rootSerial[p];
      } else {
        rootSlot = -2;
      }
    }
    let serial = (this._serial + 1) >>> 0;
    if (serial === 0) serial = 1;
    this._serial = serial;
    const s = ring.take(hi, lo, serial, ended);
    ring.trace[s] = trace;
    if (rootSlot < 0) {
      ring.root[s] = s;
      ring.rootSerial[s] = rootSlot === -1 ? serial : 0;
    } else {
      ring.root[s] = rootSlot;
      ring.rootSerial[s] = rootSerial;
    }
    ring.names[s] = this._nameOf(span, '');
    if (rootSlot === -1) this._readValues(s, span);
    else this._copyRoot(s);
  }

  // The slot of the local root of the span in slot s, while it is kept; else -1.
  _rootOf(s) {
    const ring = this._ring;
    const r = ring.root[s];
    const serial = ring.rootSerial[s];
    return serial !== 0 && ring.serials[r] === serial ? r : -1;
  }

  // What is known of its root now, into the record of the span in slot s, for
  // when the root's slot has gone.
  _copyRoot(s) {
    const r = this._rootOf(s);
    if (r < 0) return;
    const ring = this._ring;
    ring.endpoints[s] = ring.names[r];
    for (let k = 0; k < this._keys.length; k++) ring.values[k][s] = ring.values[k][r];
  }

  // The span's name as kept, or `otherwise` when it has none that can be read.
  _nameOf(span, otherwise) {
    try {
      const name = span.name;
      return typeof name === 'string' ? this._keep(name, 0) : otherwise;
    } catch {
      return otherwise;
    }
  }

  // The chosen attributes of the span into slot s, each on its own: one that
  // can't be read is left out.
  _readValues(s, span) {
    const keys = this._keys;
    if (keys.length === 0) return;
    let attributes;
    try {
      attributes = span.attributes;
    } catch {
      return;
    }
    if (attributes === null || typeof attributes !== 'object') return;
    const values = this._ring.values;
    for (let k = 0; k < keys.length; k++) {
      let value;
      try {
        value = this._valueOf(attributes[keys[k]], k + 1);
      } catch {
        value = undefined;
      }
      values[k][s] = value;
    }
  }

  // An attribute value as kept: a string (cut), a number or a boolean, or
  // undefined for what gives no label.
  _valueOf(value, key) {
    switch (typeof value) {
      case 'string':
        return this._keep(value, key);
      case 'number':
      case 'boolean':
        return value;
      case 'bigint':
        return this._keep(String(value), key);
      case 'object':
        return Array.isArray(value) ? this._keep(joined(value), key) : undefined;
      default:
        return undefined;
    }
  }

  // `s` as kept: itself when short enough, else its cut, the one made last
  // for this key when `s` begins the same.
  _keep(s, key) {
    if (s.length <= MAX_LABEL_LENGTH) return s;
    const last = this._cuts[key];
    if (last.length > 0 && s.startsWith(last) &&
        (last.length === MAX_LABEL_LENGTH || isHighSurrogate(s.charCodeAt(MAX_LABEL_LENGTH - 1)))) {
      return last;
    }
    const cut = cutText(s);
    this._cuts[key] = cut;
    return cut;
  }

  /**
   * The labels of the span with these ids: `span_name`, `trace_endpoint` (the
   * name of its local root span) and the chosen attributes of the local root,
   * or undefined for a span this processor has not seen or no longer keeps.
   */
  labelsFor(traceId, spanId) {
    if (!isTraceId(traceId) || !isSpanId(spanId)) return undefined;
    const ring = this._ring;
    const s = ring.find(hexWord(spanId, 0), hexWord(spanId, 8));
    if (s < 0 || ring.trace[s] !== hexWord(traceId, 24)) return undefined;
    if (ring.usedFlags[s] === 0) {
      ring.usedFlags[s] = 1;
      this._used++;
    }
    const r = this._rootOf(s);
    const labels = {};
    const keys = this._keys;
    const at = r >= 0 ? r : s;
    for (let k = 0; k < keys.length; k++) {
      const value = labelValue(ring.values[k][at]);
      if (value !== '') labels[keys[k]] = value;
    }
    const name = ring.names[s];
    if (typeof name === 'string' && name !== '') labels.span_name = name;
    const endpoint = r >= 0 ? ring.names[r] : ring.endpoints[s];
    if (typeof endpoint === 'string' && endpoint !== '') labels.trace_endpoint = endpoint;
    return labels;
  }

  /**
   * Forgets the ended spans looked up since the last call, and those that
   * ended before the window.
   */
  conversionDone() {
    const ring = this._ring;
    if (this._used > 0) {
      const flags = ring.usedFlags;
      for (let s = 0; s < ring.cap; s++) {
        if (flags[s] === 0) continue;
        flags[s] = 0;
        if (ring.state[s] === ENDED) ring.free(s);
      }
      this._used = 0;
    }
    this._readClock(undefined);
    ring.expire();
  }

  /** The number of spans kept now, running and ended. */
  get size() {
    return this._ring.count;
  }

  forceFlush() {
    return Promise.resolve();
  }

  // Every provider the processor is in calls this at its own shutdown; the
  // others go on, so nothing changes.
  shutdown() {
    return Promise.resolve();
  }
}

module.exports = { SpanLabelProcessor };
