'use strict';

// SpanLabelProcessor: an OpenTelemetry span processor that remembers, for each
// span the tracer provider records, the span's name and its local root (the
// span of the trace that began in this process, such as the HTTP server span),
// so that a CPU profile's traced samples can be labelled with more than their
// ids: cpuProfileToPprof(profile, { spanLabels: processor }) asks it for the
// labels of each (trace id, span id) pair through labelsFor.
//
// onStart and onEnd run for every span, so they do little: onStart makes one
// small record and puts it in a Map under the span id; onEnd looks it up,
// keeps the span's final name and, for a local root with chosen attributes,
// their values, and drops the reference to the span. Running spans are read
// live when asked, since their names and attributes can still change.
//
// Memory: records live in two generations, `current` and `previous`. A span's
// record is in the generation it started in, or ended in (onEnd moves it into
// `current`). When `current` has held half of maxSpans records, or has been
// the current one for windowMilliseconds, it becomes `previous` and the old
// `previous` goes, apart from its spans that are still running, which move to
// the new `current` while there is room. So the processor keeps at most about
// maxSpans records, and an ended span stays for at least windowMilliseconds
// (unless maxSpans pushes it out first) and at most twice that (counted at the
// next span end or conversion). A conversion that used a record (labelsFor)
// forgets it when it is done (conversionDone), once its span has ended.

const DEFAULT_MAX_SPANS = 100_000;
const DEFAULT_WINDOW_MILLISECONDS = 120_000;

// The key under which @opentelemetry/api keeps a context's span: the API makes
// its keys with Symbol.for, so this is the same key whatever copy of the API
// the application has.
const SPAN_KEY = Symbol.for('OpenTelemetry Context Key SPAN');

class SpanRecord {
  constructor(traceId, spanId, span, root) {
    this.traceId = traceId;
    this.spanId = spanId;
    // the span while it runs; null once it has ended
    this.span = span;
    // the span's name when it ended
    this.name = '';
    // the record of the local root span (this record for a local root)
    this.root = root === null ? this : root;
    // a local root's chosen attribute values as they were when it ended
    this.values = undefined;
    // looked up by the conversion running now
    this.used = false;
  }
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

// Whether the span's parent is in another process: the SDK's span carries
// its parent's span context (SDK 2) or only its id (SDK 1, where the parent
// span is read from the context the span started in).
function parentOf(span, parentContext) {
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
  if (options === undefined || options === null) return { attributes: [], maxSpans: DEFAULT_MAX_SPANS, windowMs: DEFAULT_WINDOW_MILLISECONDS };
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
  if (!Number.isSafeInteger(max) || max < 2) {
    throw new TypeError('SpanLabelProcessor: maxSpans must be an integer of at least 2');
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
    this._half = Math.ceil(maxSpans / 2);
    this._windowMs = windowMs;
    this._current = new Map();
    this._previous = new Map();
    this._since = Date.now(); // when `current` became the current generation
    this._used = 0; // records looked up since the last conversionDone
    this._down = false;
  }

  _find(spanId) {
    const rec = this._current.get(spanId);
    return rec !== undefined ? rec : this._previous.get(spanId);
  }

  // `current` becomes `previous`; the records of the old `previous` go, but
  // for running spans, which move to the new `current` while it has room.
  _rotate(now) {
    const old = this._previous;
    this._previous = this._current;
    const next = new Map();
    // at most a quarter of maxSpans, so that the next rotation is at least as
    // many starts away (spans that never end must not make every start rotate)
    const room = this._half >> 1;
    for (const rec of old.values()) {
      if (next.size >= room) break;
      if (rec.span !== null) next.set(rec.spanId, rec);
    }
    this._current = next;
    this._since = now;
  }

  _maybeRotate(now) {
    if (now - this._since < this._windowMs) return;
    this._rotate(now);
    // nothing for two windows: what `previous` holds is that old too
    if (now - this._since >= this._windowMs) this._rotate(now);
  }

  onStart(span, parentContext) {
    if (this._down) return;
    try {
      const sc = span.spanContext();
      const traceId = sc.traceId;
      const spanId = sc.spanId;
      if (typeof traceId !== 'string' || typeof spanId !== 'string') return;
      let root = null;
      const parentId = parentOf(span, parentContext);
      if (parentId !== '') {
        const parent = this._find(parentId);
        if (parent !== undefined && parent.traceId === traceId) root = parent.root;
      }
      const current = this._current;
      current.set(spanId, new SpanRecord(traceId, spanId, span, root));
      if (current.size >= this._half) this._rotate(Date.now());
    } catch {
      // a span that can't be read gets no labels; the application goes on
    }
  }

  onEnd(span) {
    if (this._down) return;
    try {
      const sc = span.spanContext();
      const spanId = sc.spanId;
      let rec = this._current.get(spanId);
      if (rec === undefined) {
        rec = this._previous.get(spanId);
        if (rec === undefined || rec.span === null || rec.traceId !== sc.traceId) return;
        // it ended now: it stays for a window from now
        this._previous.delete(spanId);
        this._current.set(spanId, rec);
      } else if (rec.span === null || rec.traceId !== sc.traceId) {
        return;
      }
      rec.name = text(span.name);
      rec.span = null;
      const keys = this._keys;
      if (rec.root === rec && keys.length > 0) {
        const attributes = span.attributes;
        if (attributes !== null && typeof attributes === 'object') {
          const values = new Array(keys.length);
          for (let i = 0; i < keys.length; i++) values[i] = attributes[keys[i]];
          rec.values = values;
        }
      }
      const now = Date.now();
      if (this._current.size >= this._half) this._rotate(now);
      else if (now - this._since >= this._windowMs) this._maybeRotate(now);
    } catch {
      // as in onStart
    }
  }

  /**
   * The labels of the span with these ids: `span_name`, `trace_endpoint` (the
   * name of its local root span) and the chosen attributes of the local root,
   * or undefined for a span this processor has not seen or no longer keeps.
   */
  labelsFor(traceId, spanId) {
    if (typeof traceId !== 'string' || typeof spanId !== 'string') return undefined;
    const rec = this._find(spanId);
    if (rec === undefined || rec.traceId !== traceId) return undefined;
    if (!rec.used) {
      rec.used = true;
      this._used++;
    }
    const root = rec.root;
    const labels = {};
    const keys = this._keys;
    if (keys.length > 0) {
      let values = root.values;
      const live = root.span;
      if (live !== null) {
        try {
          const attributes = live.attributes;
          values = attributes !== null && typeof attributes === 'object' ? keys.map((k) => attributes[k]) : undefined;
        } catch {
          values = undefined;
        }
      }
      if (values !== undefined) {
        for (let i = 0; i < keys.length; i++) {
          const value = labelValue(values[i]);
          if (value !== '') labels[keys[i]] = value;
        }
      }
    }
    const name = nameOf(rec);
    if (name !== '') labels.span_name = name;
    const endpoint = nameOf(root);
    if (endpoint !== '') labels.trace_endpoint = endpoint;
    return labels;
  }

  /** Forgets the ended spans the conversion that has just finished looked up. */
  conversionDone() {
    if (this._used > 0) {
      // A walk over what is kept rather than a list of the records looked up,
      // which would grow without bound for a caller that never says it is done.
      for (const map of [this._current, this._previous]) {
        for (const rec of map.values()) {
          if (!rec.used) continue;
          rec.used = false;
          if (rec.span === null) map.delete(rec.spanId);
        }
      }
      this._used = 0;
    }
    this._maybeRotate(Date.now());
  }

  /** The number of spans whose labels are kept now (running and ended). */
  get size() {
    return this._current.size + this._previous.size;
  }

  forceFlush() {
    return Promise.resolve();
  }

  shutdown() {
    this._down = true;
    this._current = new Map();
    this._previous = new Map();
    this._used = 0;
    return Promise.resolve();
  }
}

// The name of a running span as it is now, of an ended one as it ended.
function nameOf(rec) {
  const span = rec.span;
  if (span === null) return rec.name;
  try {
    return text(span.name);
  } catch {
    return '';
  }
}

module.exports = { SpanLabelProcessor };
