'use strict';

// SpanLabelProcessor: an OpenTelemetry span processor that remembers, for each
// span the tracer provider records, the span's name and its local root (the
// span of the trace that began in this process, such as the HTTP server span),
// so that a CPU profile's traced samples can be labelled with more than their
// ids: cpuProfileToPprof(profile, { spanLabels: processor }) asks it for the
// labels of each (trace id, span id) pair through labelsFor.
//
// onStart and onEnd run for every span, so they make no object and keep no
// new one alive: each span takes one slot of a ring of parallel arrays, found
// by span id through an open-addressing table of slot numbers (SpanRing, in
// span_ring.js). Records kept in objects and Maps, or references to the id
// strings, made every span's record survive the young generation, which cost
// more than the rest of the span's life. The end time is the span's own (`endTime`), since a clock read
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

const { SpanRing } = require('./span_ring');

const DEFAULT_MAX_SPANS = 100_000;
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
    this._windowMs = windowMs;
    this._serial = 0; // the last serial given to a span
    this._used = 0; // slots looked up since the last conversionDone
    this._down = false;
    this._ring = new SpanRing(attributes.length, maxSpans);
  }

  onStart(span, parentContext) {
    if (this._down) return;
    const ring = this._ring;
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
        const p = isSpanId(parentId) ? ring.find(hexWord(parentId, 0), hexWord(parentId, 8)) : -1;
        if (p >= 0 && ring.trace[p] === trace) {
          rootSlot = ring.root[p];
          rootSerial = ring.rootSerial[p];
        } else {
          rootSlot = -2;
        }
      }
      // the same span again (the processor added twice), or another with its id
      const seen = ring.find(hi, lo);
      if (seen >= 0) {
        if (ring.spans[seen] === span) return;
        ring.free(seen);
      }
      const s = ring.take();
      let serial = (this._serial + 1) >>> 0;
      if (serial === 0) serial = 1;
      this._serial = serial;
      ring.hi[s] = hi;
      ring.lo[s] = lo;
      ring.serials[s] = serial;
      if (rootSlot < 0) {
        ring.root[s] = s;
        ring.rootSerial[s] = rootSlot === -1 ? serial : 0;
      } else {
        ring.root[s] = rootSlot;
        ring.rootSerial[s] = rootSerial;
      }
      ring.endedAt[s] = 0;
      ring.trace[s] = trace;
      ring.spans[s] = span;
      ring.index(s);
      ring.count++;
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
      const ring = this._ring;
      const s = ring.find(hexWord(spanId, 0), hexWord(spanId, 8));
      if (s < 0 || ring.spans[s] === null || ring.trace[s] !== hexWord(traceId, 24)) return;
      const now = endTimeOf(span);
      ring.names[s] = text(span.name);
      ring.spans[s] = null;
      ring.endedAt[s] = now;
      const r = ring.root[s];
      const keys = this._keys;
      if (r === s && ring.rootSerial[s] === ring.serials[s]) {
        if (keys.length > 0) {
          const attributes = span.attributes;
          if (attributes !== null && typeof attributes === 'object') {
            for (let k = 0; k < keys.length; k++) ring.values[k][s] = attributes[keys[k]];
          }
        }
      } else if (ring.serials[r] === ring.rootSerial[s]) {
        // what is known of the root now, for when its slot has gone
        ring.endpoints[s] = this._nameOf(r);
        if (ring.spans[r] === null) {
          for (let k = 0; k < keys.length; k++) ring.values[k][s] = ring.values[k][r];
        }
      }
      if (ring.pending > 0) ring.expire(now - this._windowMs);
    } catch {
      // as in onStart
    }
  }

  _nameOf(s) {
    const span = this._ring.spans[s];
    if (span === null) return this._ring.names[s];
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
    const ring = this._ring;
    const s = ring.find(hexWord(spanId, 0), hexWord(spanId, 8));
    if (s < 0 || ring.trace[s] !== hexWord(traceId, 24)) return undefined;
    if (ring.usedFlags[s] === 0) {
      ring.usedFlags[s] = 1;
      this._used++;
    }
    const r = ring.root[s];
    const rootHere = ring.serials[r] === ring.rootSerial[s];
    const labels = {};
    const keys = this._keys;
    if (keys.length > 0) {
      let values;
      const live = rootHere ? ring.spans[r] : null;
      if (live !== null) {
        try {
          const attributes = live.attributes;
          values = attributes !== null && typeof attributes === 'object' ? keys.map((k) => attributes[k]) : [];
        } catch {
          values = [];
        }
      } else {
        const at = rootHere ? r : s;
        values = ring.values.map((v) => v[at]);
      }
      for (let i = 0; i < keys.length; i++) {
        const value = labelValue(values[i]);
        if (value !== '') labels[keys[i]] = value;
      }
    }
    const name = this._nameOf(s);
    if (name !== '') labels.span_name = name;
    const endpoint = rootHere ? this._nameOf(r) : text(ring.endpoints[s]);
    if (endpoint !== '') labels.trace_endpoint = endpoint;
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
        if (ring.spans[s] === null) ring.free(s);
      }
      this._used = 0;
    }
    ring.expire(Date.now() - this._windowMs);
  }

  /** The number of spans kept now, running and ended. */
  get size() {
    return this._ring.count;
  }

  forceFlush() {
    return Promise.resolve();
  }

  shutdown() {
    this._down = true;
    this._used = 0;
    this._ring.clear();
    return Promise.resolve();
  }
}

module.exports = { SpanLabelProcessor };
